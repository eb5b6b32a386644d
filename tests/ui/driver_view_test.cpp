/*
 * Tests the Qt side of the driver's view: QtDriverView drawing glyphs, writing status lines and
 * queued messages into MainWindow; FormatStatusRow turning StatusFigures into the status page's
 * texts; the window's layout holding the longest texts; and Qt's own strings appearing in Russian.
 * The fixture builds a ManualClock fixed at 13:45:30, a MainWindow, and a view bound to both, so
 * every expected time follows from that instant and from clock.Advance. Figures shown in the
 * window are checked against FormatStatusRow's own output for the same instant rather than
 * restated by hand.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <algorithm>
#include <memory>

#include "core/driver_state.h"
#include "ui/elided_label.h"
#include "ui/glyph.h"
#include "ui/main_window.h"
#include "ui/message_dialog.h"
#include "ui/password_dialog.h"
#include "ui/qt_driver_view.h"
#include "ui/qt_translations.h"
#include "ui/status_row.h"
#include "ui/tray_icon.h"

namespace rodirazid {
namespace {

class DriverViewTest : public ::testing::Test {
 protected:
  ManualClock clock{EncodeDateTime({2024, 5, 17, 13, 45, 30, 0})};
  // Declared before view because members are built in declaration order and view is constructed
  // with references to window and clock.
  MainWindow window;
  QtDriverView view{window, clock};
};

TEST_F(DriverViewTest, GlyphRedrawsReachTheWindow) {
  // The first argument is a CSM link value and the second the bar step; the glyph keeps step 3 but
  // is silver because no ShowFigures call has yet reported an open station port.
  view.DrawActivityGlyph(2, 3);
  // The station port is not open yet: silver, whatever the CSM's state.
  EXPECT_EQ(window.activityGlyph(), DrawGlyph(QColor(192, 192, 192), 3));
  view.DrawServerGlyph(true, 16);
  EXPECT_EQ(window.serverGlyph(), DrawGlyph(QColor(0, 128, 0), 16));
  view.DrawServerGlyph(false, 0);
  // Only one pixel is compared: column 0 of row 8 is frame at every step (see glyph_test), so it
  // shows the colour without fixing where the bars are.
  EXPECT_EQ(window.serverGlyph().pixelColor(0, 8), QColor(255, 0, 0));
}

TEST_F(DriverViewTest, StatusLineGoesToTheLogAndToStandardError) {
  const QLocale locale = QLocale::system();
  // The prefix the view puts before each status line is the locale's short date, the time in its
  // long time format, then a space; building it from QLocale::system() makes the expectation
  // follow whatever locale the machine runs.
  const QString stamp = locale.toString(QDate(2024, 5, 17), QLocale::ShortFormat) + " " +
                        locale.toString(QDateTime(QDate(2024, 5, 17), QTime(13, 45, 30)),
                                        locale.timeFormat(QLocale::LongFormat)) +
                        " ";

  ::testing::internal::CaptureStderr();
  view.ShowStatus("Соединение установлено");
  // The CR LF pair comes out as two spaces, so one status never spans two lines in the log or on
  // standard error.
  view.ShowStatus("two\r\nlines");
  const std::string err = ::testing::internal::GetCapturedStderr();

  const QString expected = stamp + "Соединение установлено\n" + stamp + "two  lines";
  EXPECT_EQ(window.statusLog()->toPlainText(), expected);
  EXPECT_EQ(err, (expected + "\n").toStdString());  // UTF-8, one line per status
}

TEST_F(DriverViewTest, RepeatsFoldInTheWindowButEveryLineGoesToStandardError) {
  ::testing::internal::CaptureStderr();
  // ("Соединение..." itself is written to standard error once per outage: JournalLines.)
  for (int i = 0; i < 3; ++i) {
    view.ShowStatus("Станция молчит более 60 с.");
    // Advances the clock by five seconds, so each repeat carries a later stamp; folding still
    // happens, so it ignores the differing stamps.
    clock.Advance(5000);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Standard error is not folded: three calls give three newline-terminated lines.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3);
  EXPECT_EQ(window.statusLog()->blockCount(), 1);
  // The folded line carries the latest time: 13:45:40.
  EXPECT_TRUE(window.statusLog()->toPlainText().endsWith("Станция молчит более 60 с. (×3)"));
  EXPECT_TRUE(window.statusLog()->toPlainText().contains(
      QLocale::system().toString(QDateTime(QDate(2024, 5, 17), QTime(13, 45, 40)),
                                 QLocale::system().timeFormat(QLocale::LongFormat))));
}

TEST_F(DriverViewTest, MessagesAskedForBeforeTheDialogsAreShownWhenTheyArrive) {
  // Both texts are held because no MessageDialog is attached yet; AttachDialogs later shows them
  // in the order they arrived.
  view.ShowMessageText("Порт уже занят. Смените его.");
  view.ShowMessageText("second");
  EXPECT_EQ(view.AskPassword(), PasswordDialog::kCancelled);  // no dialog: nothing granted

  PasswordDialog password;
  MessageDialog message;
  QStringList shown;
  // Each time the message dialog shows, note its text and press OK.
  QTimer poll;
  // shown is complete when AttachDialogs returns, so AttachDialogs must process events while each
  // message is up; this 1 ms timer fires inside that processing and presses OK for each.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (message.isVisible()) {
      shown << message.label()->text();
      QTest::mouseClick(message.okButton(), Qt::LeftButton);
    }
  });
  poll.start(1);
  view.AttachDialogs(password, message);
  EXPECT_EQ(shown, (QStringList{"Порт уже занят. Смените его.", "second"}));
}

TEST(StatusRow, TextsOfTheLinesCountsAndAlarms) {
  const DateTime now = EncodeDateTime({2024, 5, 17, 13, 45, 30, 0});
  // DateTime counts days, so seconds are divided by 86400; ago(10) formats as 13:45:20 and ago(1)
  // as 13:45:29.
  const auto ago = [now](double seconds) { return now - seconds / 86400; };
  // A time on another day is shown as its short date, a space, then the clock time; this holds
  // that prefix.
  const QString yesterday =
      QLocale::system().toString(QDate(2024, 5, 16), QLocale::ShortFormat) + " ";
  StatusFigures f;
  f.stationPort = "COM3";
  f.csmPort = "COM4";
  f.serverAddress = "127.0.0.1:12543";
  f.lastStationMessage = ago(10);
  f.lastCsmAlarm = ago(1);

  struct Station {
    StationPortState state;
    bool silent;
    const char* text;
  } stations[] = {
      {StationPortState::kOpen, false, "COM3: открыт · сообщение 13:45:20"},
      {StationPortState::kOpen, true, "COM3: открыт, молчит · сообщение 13:45:20"},
      {StationPortState::kClosed, false, "COM3: не открыт · сообщение 13:45:20"},
      {StationPortState::kRetrying, false, "COM3: потерян, открывается снова · сообщение 13:45:20"},
  };
  // Port name and last message time stay fixed across the cases, so only the state words change.
  for (const Station& c : stations) {
    f.stationState = c.state;
    f.stationSilent = c.silent;
    const StatusRowTexts t = FormatStatusRow(f, now);
    EXPECT_EQ(t.station, c.text);
    // The warning is expected for every state but open, and for an open port that is silent.
    EXPECT_EQ(t.stationWarning, c.state != StationPortState::kOpen || c.silent) << c.text;
  }

  struct Csm {
    CsmPortState state;
    std::uint8_t session;
    const char* text;
    bool warning;
  } csms[] = {
      {CsmPortState::kOpen, kCsmLinkRestored, "COM4: открыт, сеанс есть · тревога 13:45:29", false},
      {CsmPortState::kOpen, kCsmLinkOpened, "COM4: открыт, сеанса ещё нет · тревога 13:45:29",
       false},
      {CsmPortState::kOpen, kCsmLinkSuspended,
       "COM4: открыт, сеанс приостановлен · тревога 13:45:29", false},
      {CsmPortState::kOpen, kCsmLinkBroken, "COM4: открыт, сеанс прерван · тревога 13:45:29", true},
      {CsmPortState::kFailed, kCsmLinkBroken,
       "COM4: не открывается, попытки идут · тревога 13:45:29", true},
      {CsmPortState::kOff, kCsmLinkUnknown, "выключен · тревога 13:45:29", false},
  };
  // Of these cases only a broken session or a failed port warns, and an off port drops the port
  // name, showing the state word and the alarm time.
  for (const Csm& c : csms) {
    f.csmState = c.state;
    f.csmLinkState = c.session;
    const StatusRowTexts t = FormatStatusRow(f, now);
    EXPECT_EQ(t.csm, c.text);
    EXPECT_EQ(t.csmWarning, c.warning) << c.text;
  }

  // The server: since when, and the last valid reply when the link knows it.
  f.serverLinkUp = true;
  // 2730 s is 45 min 30 s, so the link has been up since 13:00:00.
  f.serverSince = ago(2730);
  f.lastValidReply = ago(1);
  StatusRowTexts t = FormatStatusRow(f, now);
  EXPECT_EQ(t.server, "127.0.0.1:12543: на связи с 13:00:00 · ответ 13:45:29");
  EXPECT_FALSE(t.serverWarning);
  f.serverLinkUp = false;
  // A change a whole day back prints yesterday's date before the time, and lastValidReply of 0
  // leaves the reply part out.
  f.serverSince = ago(86400);
  f.lastValidReply = 0;
  t = FormatStatusRow(f, now);
  EXPECT_EQ(t.server, "127.0.0.1:12543: нет связи с " + yesterday + "13:45:30");
  EXPECT_TRUE(t.serverWarning);

  // Nothing yet.
  StatusFigures fresh;
  // Default figures: no port names, no times, zero counts and no problems give the placeholder
  // texts and ok.
  t = FormatStatusRow(fresh, now);
  EXPECT_EQ(t.station, "порт не выбран · сообщений не было");
  EXPECT_EQ(t.csm, "выключен");
  EXPECT_EQ(t.server, "нет связи");
  EXPECT_EQ(
      t.counts,
      "Ждут отправки 0 · принято всего 0 (станция 0, ЦСМ 0) · доставлено 0 · ждали в буфере 0");
  EXPECT_EQ(t.health, "Всё в порядке");
  EXPECT_TRUE(t.ok);

  // Counts say what they count; lost records are told, and set the line apart.
  f.stationRecords = 12;
  f.csmRecords = 3;
  f.acknowledged = 14;
  f.spooled = 5;
  f.waiting = 2;
  t = FormatStatusRow(f, now);
  // The received total is stationRecords plus csmRecords, 12 + 3 = 15; waiting, acknowledged and
  // spooled are shown as given.
  EXPECT_EQ(t.counts,
            "Ждут отправки 2 · принято всего 15 (станция 12, ЦСМ 3) · доставлено 14 · ждали в "
            "буфере 5");
  EXPECT_FALSE(t.countsWarning);
  // Setting lost to 7 appends its count to the line and sets countsWarning.
  f.lost = 7;
  t = FormatStatusRow(f, now);
  EXPECT_TRUE(t.counts.endsWith(" · потеряно 7"));
  EXPECT_TRUE(t.countsWarning);

  // The health line: the worst problem, all of them in its tooltip; the tray's tooltip says it
  // all, the health line first.
  f.health.problems = {"Сервер недоступен 12 с", "Станция молчит 1 мин"};
  t = FormatStatusRow(f, now);
  // The first problem in the list is shown, followed by how many others there are: two problems
  // give one more.
  EXPECT_EQ(t.health, "Сервер недоступен 12 с (и ещё 1)");
  EXPECT_EQ(t.healthDetails, "Сервер недоступен 12 с\nСтанция молчит 1 мин");
  EXPECT_FALSE(t.ok);
  // Built from the other texts, so this check follows any change in their wording.
  EXPECT_EQ(t.tooltip, "Драйвер Lumtra\n" + t.health + "\nСтанция: " + t.station +
                           "\nЦСМ: " + t.csm + "\nСервер: " + t.server + "\n" + t.counts);

  // The last alarms: a time of another day carries its date; the state is a word.
  f.alarms = {{now, true, 190027, "0180", "номер кода 3", false},
              {ago(86400), false, 190123, "45", "элемент 200", true}};
  // In each alarm the first flag picks the source (true gives ЦСМ) and the last the state (true
  // gives доставлена); the alarm at now shows only its time, the one a day back adds yesterday's
  // date.
  t = FormatStatusRow(f, now);
  ASSERT_EQ(t.alarms.size(), 2);
  EXPECT_EQ(QStringList({t.alarms[0].time, t.alarms[0].source, t.alarms[0].object, t.alarms[0].code,
                         t.alarms[0].state}),
            QStringList({"13:45:30", "ЦСМ", "190027", "0180", "ждёт отправки"}));
  EXPECT_EQ(QStringList({t.alarms[1].time, t.alarms[1].source, t.alarms[1].state}),
            QStringList({yesterday + "13:45:30", "Станция", "доставлена"}));
}

TEST_F(DriverViewTest, FiguresReachTheWindowTheGlyphsAndTheTrayIcon) {
  TrayIcon tray;
  // The window passes its summary and notification requests on as signals; wiring them to the tray
  // is what lets the tray's tooltip and warning be checked here.
  QObject::connect(&window, &MainWindow::summaryChanged, &tray, &TrayIcon::SetSummary);
  QObject::connect(&window, &MainWindow::notificationRequested, &tray, &TrayIcon::Notify);
  StatusFigures f;
  f.stationPort = "COM3";
  f.stationDevice = "/dev/ttyUSB0";
  f.stationState = StationPortState::kOpen;
  f.csmPort = "COM4";
  f.csmState = CsmPortState::kFailed;
  f.serverLinkUp = true;
  f.stationRecords = 7;
  f.csmLinkState = kCsmLinkBroken;
  f.alarms = {{clock.Now(), false, 190123, "45", "элемент 200", false}};
  // Drawn at step 3 before any figures; after ShowFigures the glyph is expected in the station's
  // colour with the step kept.
  view.DrawActivityGlyph(kCsmLinkBroken, 3);
  view.ShowFigures(f);
  // Formatted at the same clock instant as the view uses, so the rows are checked for carrying
  // these texts, not for their wording.
  const StatusRowTexts t = FormatStatusRow(f, clock.Now());
  EXPECT_EQ(window.healthLine()->text(), "Всё в порядке");
  EXPECT_EQ(window.stationRow()->FullText(), t.station);
  EXPECT_TRUE(window.stationRow()->toolTip().contains("/dev/ttyUSB0"));
  EXPECT_EQ(window.csmRow()->FullText(), t.csm);
  EXPECT_EQ(window.serverRow()->FullText(), t.server);
  EXPECT_EQ(window.countsRow()->FullText(), t.counts);
  EXPECT_EQ(tray.icon()->toolTip(), t.tooltip);
  // The health list is still empty, so the tray is not in warning although the CSM port failed.
  EXPECT_FALSE(tray.Warning());
  ASSERT_EQ(window.alarmTable()->rowCount(), 1);
  // Column 2 holds the object number and column 4 the state word.
  EXPECT_EQ(window.alarmTable()->item(0, 2)->text(), "190123");
  EXPECT_EQ(window.alarmTable()->item(0, 4)->text(), "ждёт отправки");
  // The failed CSM port reads differently from a switched-off one.
  EXPECT_NE(window.csmRow()->styleSheet(), "");
  // The station glyph is the station's (open: green), the CSM glyph the session's (broken).
  EXPECT_EQ(window.activityGlyph(), DrawGlyph(QColor(0, 128, 0), 3));
  // Drawn from csmLinkState at step 0, as no DrawCsmGlyph call has set a step yet.
  EXPECT_EQ(window.csmGlyph(), DrawGlyph(QColor(255, 0, 0), 0));
  view.DrawCsmGlyph(kCsmLinkRestored, 5);
  EXPECT_EQ(window.csmGlyph(), DrawGlyph(QColor(0, 128, 0), 5));

  // The health line drives the tray's look; the station lost turns its glyph red.
  f.health.problems = {"Порт станции COM3 потерян 3 с — сообщения станции не принимаются"};
  // Retrying turns the station glyph red, and the new health problem becomes the health line and
  // puts the tray into warning.
  f.stationState = StationPortState::kRetrying;
  view.ShowFigures(f);
  EXPECT_TRUE(tray.Warning());
  EXPECT_EQ(window.healthLine()->text(), QString::fromStdString(f.health.problems[0]));
  EXPECT_EQ(window.activityGlyph(), DrawGlyph(QColor(255, 0, 0), 3));
  EXPECT_NE(window.stationRow()->styleSheet(), "");

  view.ShowNotification("Порт станции COM3 потерян", "Сообщения станции не принимаются.",
                        StatusLevel::kWarning);
  EXPECT_EQ(tray.LastNotification(),
            "Порт станции COM3 потерян\nСообщения станции не принимаются.");
}

// The longest texts the program makes, with counts of ten digits.
StatusFigures LongestFigures(DateTime now) {
  StatusFigures f;
  // One day back on the same clock time, so every time text also carries a date.
  const DateTime yesterday = now - 1.0;
  f.stationPort = "COM32";
  f.stationDevice = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  f.stationState = StationPortState::kRetrying;
  f.lastStationMessage = yesterday;
  f.csmPort = "COM31";
  f.csmState = CsmPortState::kOpen;
  f.csmLinkState = kCsmLinkSuspended;
  f.lastCsmAlarm = yesterday;
  f.serverAddress = "message-server.alarm-centre.example.org:65535";
  f.serverSince = yesterday;
  f.lastValidReply = yesterday;
  // Ten-digit values in every count widen the counts line as far as it goes.
  f.stationRecords = f.csmRecords = f.acknowledged = f.spooled = f.waiting = f.lost = 9999999999;
  f.health.problems = {
      "Порт станции COM32 потерян 23 ч 59 мин — сообщения станции не принимаются",
      "Сервер недоступен 23 ч 59 мин — ждут 9999999999 записей, старейшая 23 ч 59 мин",
      "Станция молчит 23 ч 59 мин"};
  for (int i = 0; i < 20; ++i) {
    // Written as -2147483647 - 1 because 2147483648 does not fit in int; the smallest int gives
    // the widest object number, minus sign included.
    f.alarms.push_back({yesterday, true, -2147483647 - 1, "02c0", "номер кода 65535", false});
  }
  return f;
}

// At the design's size and at the whole 800 × 600 screen, with the longest texts: every text
// of the status page lies inside the window and shows whole, or cut with "…" and whole in
// its tooltip.
TEST_F(DriverViewTest, NothingIsClippedAtAnySize) {
  // Fills the start time and password so those labels hold text while the layout is measured.
  view.SetStartTime(clock.Now());
  view.SetClosePassword("12345");
  for (const QSize size : {QSize(447, 331), QSize(800, 600)}) {
    SCOPED_TRACE(size.width());
    window.resize(size);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    view.ShowFigures(LongestFigures(clock.Now()));
    // Lets the layout react to the new figures before any size is read.
    QCoreApplication::processEvents();
    // The window must not grow to fit the texts; the page has to fit the size it was given.
    ASSERT_EQ(window.size(), size);
    for (QLabel* label : window.StatusTexts()) {
      SCOPED_TRACE(label->objectName().toStdString() + " " + label->text().toStdString());
      ASSERT_TRUE(label->isVisible());
      // The label's rectangle in window coordinates, so it can be compared with window.rect().
      const QRect inWindow(label->mapTo(&window, QPoint(0, 0)), label->size());
      EXPECT_TRUE(window.rect().contains(inWindow));
      const QFontMetrics metrics(label->font());
      const int room = label->contentsRect().width();
      // An ElidedLabel cuts its own text: when cut, the shown text must end in U+2026 and the
      // tooltip begin with the full text; when not, the full text must fit the contents width.
      if (auto* line = qobject_cast<ElidedLabel*>(label)) {
        if (line->Elided()) {
          EXPECT_TRUE(line->text().endsWith(QChar(0x2026)));
          EXPECT_TRUE(line->toolTip().startsWith(line->FullText()));
        } else {
          EXPECT_LE(metrics.horizontalAdvance(line->FullText()), room);
        }
        EXPECT_GE(label->height(), metrics.height());
      } else if (label->wordWrap()) {
        // A wrapping label passes if the height it needs at its width is no more than the height
        // it has.
        EXPECT_LE(label->heightForWidth(label->width()), label->height());
      } else {
        EXPECT_LE(metrics.horizontalAdvance(label->text()), room);
        EXPECT_GE(label->height(), metrics.height());
      }
    }
    // The table and the log keep room of their own.
    EXPECT_GE(window.alarmTable()->height(), window.alarmTable()->minimumHeight());
    EXPECT_GE(window.statusLog()->height(), window.statusLog()->minimumHeight());
  }
  // With the room of the whole screen, the links' lines show whole.
  EXPECT_FALSE(window.stationRow()->Elided());
  EXPECT_FALSE(window.csmRow()->Elided());
}

// Qt's own texts read Russian, like the program's: the log's context menu, standard buttons.
TEST(QtTranslations, ContextMenusAndStandardButtonsReadRussian) {
  // A null result means Qt's translation files could not be loaded; the test then stops instead of
  // checking English texts.
  QTranslator* translator = InstallQtTranslations(*QCoreApplication::instance());
  ASSERT_NE(translator, nullptr) << "Qt's translations are missing (qt6-translations-l10n)";
  QPlainTextEdit log;
  log.setPlainText("Соединение установлено.");
  // The menu from createStandardContextMenu belongs to the caller, hence the unique_ptr.
  std::unique_ptr<QMenu> menu(log.createStandardContextMenu());
  QStringList texts;
  for (const QAction* a : menu->actions()) texts << a->text();
  EXPECT_TRUE(texts.join('|').contains("Копировать")) << texts.join('|').toStdString();
  // The English word must be gone too, not merely joined by the Russian one.
  EXPECT_FALSE(texts.join('|').contains("Copy"));
  QDialogButtonBox buttons(QDialogButtonBox::Cancel);
  EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text(), "Отмена");
  // Removed and deleted so the translator does not stay installed on the shared application after
  // this test.
  QCoreApplication::removeTranslator(translator);
  delete translator;
}

}  // namespace
}  // namespace rodirazid
