#include <gtest/gtest.h>

#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <algorithm>

#include "ui/glyph.h"
#include "ui/main_window.h"
#include "ui/message_dialog.h"
#include "ui/password_dialog.h"
#include "ui/qt_driver_view.h"
#include "ui/status_row.h"
#include "ui/tray_icon.h"

namespace rodirazid {
namespace {

class DriverViewTest : public ::testing::Test {
 protected:
  ManualClock clock{EncodeDateTime({2024, 5, 17, 13, 45, 30, 0})};
  MainWindow window;
  QtDriverView view{window, clock};
};

TEST_F(DriverViewTest, GlyphRedrawsReachTheWindow) {
  view.DrawActivityGlyph(2, 3);
  EXPECT_EQ(window.activityGlyph(), DrawGlyph(QColor(255, 0, 0), 3));
  view.DrawServerGlyph(true, 16);
  EXPECT_EQ(window.serverGlyph(), DrawGlyph(QColor(0, 128, 0), 16));
  view.DrawServerGlyph(false, 0);
  EXPECT_EQ(window.serverGlyph().pixelColor(0, 8), QColor(255, 0, 0));
}

TEST_F(DriverViewTest, StatusLineGoesToTheLogAndToStandardError) {
  const QLocale locale = QLocale::system();
  const QString stamp = locale.toString(QDate(2024, 5, 17), QLocale::ShortFormat) + " " +
                        locale.toString(QDateTime(QDate(2024, 5, 17), QTime(13, 45, 30)),
                                        locale.timeFormat(QLocale::LongFormat)) +
                        " ";

  ::testing::internal::CaptureStderr();
  view.ShowStatus("Соединение установлено");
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
    clock.Advance(5000);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3);
  EXPECT_EQ(window.statusLog()->blockCount(), 1);
  // The folded line carries the latest time: 13:45:40.
  EXPECT_TRUE(window.statusLog()->toPlainText().endsWith("Станция молчит более 60 с. (×3)"));
  EXPECT_TRUE(window.statusLog()->toPlainText().contains(
      QLocale::system().toString(QDateTime(QDate(2024, 5, 17), QTime(13, 45, 40)),
                                 QLocale::system().timeFormat(QLocale::LongFormat))));
}

TEST_F(DriverViewTest, MessagesAskedForBeforeTheDialogsAreShownWhenTheyArrive) {
  view.ShowMessageText("Порт уже занят. Смените его.");
  view.ShowMessageText("second");
  EXPECT_EQ(view.AskPassword(), PasswordDialog::kCancelled);  // no dialog: nothing granted

  PasswordDialog password;
  MessageDialog message;
  QStringList shown;
  // Each time the message dialog shows, note its text and press OK.
  QTimer poll;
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

TEST(StatusRow, TextsForThePortStatesAndCounts) {
  const DateTime now = EncodeDateTime({2024, 5, 17, 13, 45, 30, 0});
  StatusFigures f;
  f.stationPort = "COM3";
  f.csmPort = "COM4";
  f.serverLinkUp = true;

  struct Case {
    StationPortState station;
    bool silent;
    CsmPortState csm;
    bool serverUp;
    const char* stationText;
    const char* csmText;
    bool warning;
  };
  const Case cases[] = {
      {StationPortState::kOpen, false, CsmPortState::kOpen, true,
       "Станция COM3: открыт · последнее сообщение 13:45:20",
       "ЦСМ COM4: открыт · последнее сообщение 13:45:29", false},
      {StationPortState::kClosed, false, CsmPortState::kOff, true,
       "Станция COM3: закрыт · последнее сообщение 13:45:20",
       "ЦСМ: выключен · последнее сообщение 13:45:29", true},
      {StationPortState::kRetrying, false, CsmPortState::kFailed, true,
       "Станция COM3: потерян, открывается снова · последнее сообщение 13:45:20",
       "ЦСМ COM4: не открывается, попытки идут · последнее сообщение 13:45:29", true},
      {StationPortState::kOpen, true, CsmPortState::kOpen, true,
       "Станция COM3: открыт, молчит · последнее сообщение 13:45:20",
       "ЦСМ COM4: открыт · последнее сообщение 13:45:29", true},
      {StationPortState::kOpen, false, CsmPortState::kOpen, false,
       "Станция COM3: открыт · последнее сообщение 13:45:20",
       "ЦСМ COM4: открыт · последнее сообщение 13:45:29", true},
  };
  f.lastStationMessage = now - 10.0 / 86400;
  f.lastCsmMessage = now - 1.0 / 86400;
  for (const Case& c : cases) {
    f.stationState = c.station;
    f.stationSilent = c.silent;
    f.csmState = c.csm;
    f.serverLinkUp = c.serverUp;
    const StatusRowTexts t = FormatStatusRow(f, now);
    EXPECT_EQ(t.station, c.stationText);
    EXPECT_EQ(t.csm, c.csmText);
    EXPECT_EQ(t.warning, c.warning) << c.stationText;
    EXPECT_EQ(t.csmWarning, c.csm == CsmPortState::kFailed);
  }

  // Nothing yet; a time of another day carries its date.
  StatusFigures fresh;
  StatusRowTexts t = FormatStatusRow(fresh, now);
  EXPECT_EQ(t.station, "Станция: порт не выбран · сообщений не было");
  EXPECT_EQ(t.csm, "ЦСМ: выключен");
  EXPECT_EQ(t.counts, "Записи: станция 0 · ЦСМ 0 · принято 0 · в буфер 0 · ждут 0");
  fresh.lastStationMessage = now - 1.0;
  EXPECT_EQ(FormatStatusRow(fresh, now).station,
            "Станция: порт не выбран · последнее сообщение " +
                QLocale::system().toString(QDate(2024, 5, 16), QLocale::ShortFormat) + " 13:45:30");

  f.stationRecords = 12;
  f.csmRecords = 3;
  f.acknowledged = 14;
  f.spooled = 5;
  f.spoolDepth = 2;
  t = FormatStatusRow(f, now);
  EXPECT_EQ(t.counts, "Записи: станция 12 · ЦСМ 3 · принято 14 · в буфер 5 · ждут 2");
  EXPECT_EQ(t.tooltip,
            "Драйвер Lumtra\nСервер: нет связи\n" + t.station + "\n" + t.csm + "\n" + t.counts);
}

TEST_F(DriverViewTest, FiguresReachTheStatusRowAndTheTrayIcon) {
  TrayIcon tray;
  QObject::connect(&window, &MainWindow::summaryChanged, &tray, &TrayIcon::SetSummary);
  StatusFigures f;
  f.stationPort = "COM3";
  f.stationState = StationPortState::kOpen;
  f.csmPort = "COM4";
  f.csmState = CsmPortState::kFailed;
  f.serverLinkUp = true;
  f.stationRecords = 7;
  view.ShowFigures(f);
  const StatusRowTexts t = FormatStatusRow(f, clock.Now());
  EXPECT_EQ(window.stationRow()->text(), t.station);
  EXPECT_EQ(window.csmRow()->text(), t.csm);
  EXPECT_EQ(window.countsRow()->text(), t.counts);
  EXPECT_EQ(tray.icon()->toolTip(), t.tooltip);
  EXPECT_FALSE(tray.Warning());
  // The failed CSM port reads differently from a switched-off one.
  EXPECT_NE(window.csmRow()->styleSheet(), "");

  f.serverLinkUp = false;
  view.ShowFigures(f);
  EXPECT_TRUE(tray.Warning());
  f.serverLinkUp = true;
  f.stationState = StationPortState::kClosed;
  view.ShowFigures(f);
  EXPECT_TRUE(tray.Warning());
  EXPECT_NE(window.stationRow()->styleSheet(), "");
}

}  // namespace
}  // namespace rodirazid
