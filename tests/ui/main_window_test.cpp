#include "ui/main_window.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QToolButton>

#include "ui/tray_icon.h"

namespace rodirazid {
namespace {

class MainWindowTest : public ::testing::Test {
 protected:
  MainWindowTest() {
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  MainWindow window;
};

TEST_F(MainWindowTest, StartsOnTheStatusPageWithThePortControlsLocked) {
  EXPECT_EQ(window.windowTitle(), "Драйвер Lumtra");
  EXPECT_EQ(window.size(), QSize(447, 331));
  EXPECT_EQ(window.pages()->currentWidget()->objectName(), "Default");
  EXPECT_TRUE(window.statusPageButton()->isChecked());
  EXPECT_FALSE(window.setupPageButton()->isChecked());
  EXPECT_EQ(window.statusPageButton()->text(), "Состояние");
  EXPECT_EQ(window.setupPageButton()->text(), "Настройки");
  EXPECT_EQ(window.StartStopCaption(), "Остановить");
  EXPECT_TRUE(window.startStopButton()->isEnabled());
  EXPECT_FALSE(window.rescanButton()->isEnabled());
  EXPECT_EQ(window.rescanButton()->text(), "Сканировать заново");
  EXPECT_FALSE(window.portList()->isEnabled());
  EXPECT_EQ(window.portList()->count(), 0);
  // The controls carry the names the driver's wiring and scripts look for.
  for (const char* name :
       {"statusLog", "startTimeLabel", "passwordLabel", "activityGlyph", "csmGlyph", "serverGlyph",
        "healthLine", "stationRow", "csmRow", "serverRow", "countsRow", "alarmTable", "pages",
        "PortList", "StartStopButton", "RescanButton"}) {
    EXPECT_NE(window.findChild<QWidget*>(name), nullptr) << name;
  }
}

TEST_F(MainWindowTest, PageButtonsActAsTabs) {
  QTest::mouseClick(window.setupPageButton(), Qt::LeftButton);
  EXPECT_EQ(window.pages()->currentWidget()->objectName(), "setup");
  EXPECT_TRUE(window.setupPageButton()->isChecked());
  EXPECT_FALSE(window.statusPageButton()->isChecked());

  // Pressing the button that is down keeps it down and the page where it is.
  QTest::mouseClick(window.setupPageButton(), Qt::LeftButton);
  EXPECT_TRUE(window.setupPageButton()->isChecked());
  EXPECT_EQ(window.pages()->currentWidget()->objectName(), "setup");

  QTest::mouseClick(window.statusPageButton(), Qt::LeftButton);
  EXPECT_EQ(window.pages()->currentWidget()->objectName(), "Default");
  EXPECT_TRUE(window.statusPageButton()->isChecked());
  EXPECT_FALSE(window.setupPageButton()->isChecked());
}

TEST_F(MainWindowTest, ButtonsAndListEmitIntents) {
  QSignalSpy startStop(&window, &MainWindow::startStopPressed);
  QSignalSpy rescan(&window, &MainWindow::rescanPressed);
  QSignalSpy selected(&window, &MainWindow::portSelected);
  QTest::mouseClick(window.setupPageButton(), Qt::LeftButton);

  // Locked: the rescan button and the list do nothing.
  QTest::mouseClick(window.rescanButton(), Qt::LeftButton);
  EXPECT_EQ(rescan.count(), 0);

  QTest::mouseClick(window.startStopButton(), Qt::LeftButton);
  EXPECT_EQ(startStop.count(), 1);

  window.SetStartStopCaption("Запустить");
  window.SetPortControlsEnabled(true);
  EXPECT_EQ(window.StartStopCaption(), "Запустить");
  QTest::mouseClick(window.rescanButton(), Qt::LeftButton);
  EXPECT_EQ(rescan.count(), 1);

  // Filling the list selects the port chosen before, without reporting a selection of the
  // operator; each entry names its device.
  window.SetPortEntries({{"COM3", "/dev/ttyS2"}, {"COM5", "/dev/ttyUSB0"}}, "COM3");
  EXPECT_EQ(window.PortListText(), "COM3");
  EXPECT_EQ(window.portList()->currentText(), "COM3 — /dev/ttyS2");
  EXPECT_EQ(selected.count(), 0);

  window.portList()->setFocus();
  QTest::keyClick(window.portList(), Qt::Key_Down);
  ASSERT_EQ(selected.count(), 1);
  EXPECT_EQ(selected.at(0).at(0).toString(), "COM5");
  EXPECT_EQ(window.PortListText(), "COM5");
}

// A scan that does not find the chosen port leaves nothing selected: the list never names a
// port the operator did not pick.
TEST_F(MainWindowTest, TheListSelectsOnlyAListedChoice) {
  struct Case {
    std::vector<PortEntry> ports;
    QString selected;
    QString text;
    int index;
  } cases[] = {
      {{}, "", "", -1},
      {{{"COM1", "/dev/ttyS0"}, {"COM3", "/dev/ttyUSB0"}}, "", "", -1},
      {{{"COM1", "/dev/ttyS0"}, {"COM3", "/dev/ttyUSB0"}}, "COM3", "COM3", 1},
      {{{"COM1", "/dev/ttyS0"}}, "COM3", "", -1},
      {{}, "COM3", "", -1},
  };
  for (const Case& c : cases) {
    window.SetPortEntries(c.ports, c.selected);
    EXPECT_EQ(window.PortListText(), c.text) << c.selected.toStdString();
    EXPECT_EQ(window.portList()->currentIndex(), c.index) << c.selected.toStdString();
  }
}

TEST_F(MainWindowTest, LabelsAndStatusLog) {
  window.SetPasswordText("48213");
  window.SetStartTimeText("17.05.2024 13:45:30");
  EXPECT_EQ(window.passwordLabel()->text(), "48213");
  EXPECT_EQ(window.startTimeLabel()->text(), "17.05.2024 13:45:30");
  window.AppendStatusLine("10:00:01", "first");
  window.AppendStatusLine("10:00:02", "second");
  EXPECT_EQ(window.statusLog()->toPlainText(), "10:00:01 first\n10:00:02 second");
}

TEST_F(MainWindowTest, StatusLogKeepsTheNewestLinesOnly) {
  for (int i = 0; i < MainWindow::kStatusLogLines + 5; ++i) {
    window.AppendStatusLine("t", QString::number(i));
  }
  const QStringList lines = window.statusLog()->toPlainText().split('\n');
  ASSERT_EQ(lines.size(), MainWindow::kStatusLogLines);
  EXPECT_EQ(lines.front(), "t 5");
  EXPECT_EQ(lines.back(), "t " + QString::number(MainWindow::kStatusLogLines + 4));
}

TEST_F(MainWindowTest, RepeatsFoldIntoOneLineWithACountAndTheLatestTime) {
  window.AppendStatusLine("10:00:00", "Соединение...");
  window.AppendStatusLine("10:00:05", "Соединение...");
  window.AppendStatusLine("10:00:10", "Соединение...");
  window.AppendStatusLine("10:00:12", "Соединение установлено.");
  window.AppendStatusLine("10:00:20", "Соединение...");
  window.AppendStatusLine("10:00:25", "Соединение...");
  EXPECT_EQ(window.statusLog()->toPlainText(),
            "10:00:10 Соединение... (×3)\n"
            "10:00:12 Соединение установлено.\n"
            "10:00:25 Соединение... (×2)");
  // An hour of a server outage: one line, not 720.
  for (int i = 0; i < 720; ++i) window.AppendStatusLine("11:00:00", "Соединение...");
  EXPECT_EQ(window.statusLog()->blockCount(), 3);
  EXPECT_TRUE(window.statusLog()->toPlainText().endsWith("11:00:00 Соединение... (×722)"));
}

// Whether the whole newest line is inside the log's view, not scrolled off sideways.
bool NewestLineInView(QPlainTextEdit* log) {
  QTextCursor end(log->document());
  end.movePosition(QTextCursor::End);
  QTextCursor start = end;
  start.movePosition(QTextCursor::StartOfBlock);
  const QRect view = log->viewport()->rect();
  return view.contains(log->cursorRect(end)) && view.contains(log->cursorRect(start));
}

// Long lines as at a start with a missing spool folder and a CSM port that did not open.
const QString kLongLine = QStringLiteral(
    "Каталог буфера \"/var/spool/rodirazid\" не существует: пока нет связи с сервером, "
    "записи не сохраняются.");

TEST_F(MainWindowTest, StatusLogKeepsTheNewestLineInView) {
  StatusLog* log = window.statusLog();
  // Long lines from the start: the view stays at the left edge and shows the text.
  for (int i = 0; i < 3; ++i)
    window.AppendStatusLine("12.12.2026 10:00:0" + QString::number(i), kLongLine);
  QCoreApplication::processEvents();
  EXPECT_EQ(log->horizontalScrollBar()->value(), 0);
  EXPECT_TRUE(NewestLineInView(log));
  QTextCursor first(log->document());
  EXPECT_TRUE(log->viewport()->rect().contains(log->cursorRect(first)));

  // The log fills up past its height, so the scroll bar appears and lines rewrap.
  for (int i = 0; i < 12; ++i) {
    window.AppendStatusLine("12.12.2026 10:01:" + QString::number(10 + i),
                            i % 2 ? kLongLine : QStringLiteral("Доступ запрещен."));
    QCoreApplication::processEvents();
    EXPECT_TRUE(NewestLineInView(log)) << i;
  }
  EXPECT_TRUE(log->verticalScrollBar()->isVisible());

  // Lines added while the window is hidden in the notification area.
  window.hide();
  for (int i = 0; i < 20; ++i)
    window.AppendStatusLine("12.12.2026 10:02:" + QString::number(10 + i),
                            "hidden " + QString::number(i));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QCoreApplication::processEvents();
  EXPECT_TRUE(NewestLineInView(log));
  EXPECT_TRUE(log->toPlainText().endsWith("hidden 19"));
}

TEST_F(MainWindowTest, StatusLogLeavesTheViewAloneWhileTheOperatorReadsAbove) {
  StatusLog* log = window.statusLog();
  for (int i = 0; i < 30; ++i) window.AppendStatusLine("t", "line " + QString::number(i));
  QCoreApplication::processEvents();
  QScrollBar* bar = log->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 5);

  // The operator scrolls up (as the wheel or the bar does).
  bar->triggerAction(QAbstractSlider::SliderPageStepSub);
  const int reading = bar->value();
  EXPECT_FALSE(log->Following());
  window.AppendStatusLine("t", "new while reading");
  QCoreApplication::processEvents();
  EXPECT_EQ(bar->value(), reading);
  EXPECT_FALSE(NewestLineInView(log));

  // Back at the bottom, it follows again.
  bar->triggerAction(QAbstractSlider::SliderToMaximum);
  EXPECT_TRUE(log->Following());
  window.AppendStatusLine("t", "followed again");
  QCoreApplication::processEvents();
  EXPECT_TRUE(NewestLineInView(log));
}

TEST_F(MainWindowTest, CloseIsOnlyARequestUntilGranted) {
  QSignalSpy requested(&window, &MainWindow::closeRequested);
  window.close();
  EXPECT_EQ(requested.count(), 1);
  EXPECT_TRUE(window.isVisible());
  window.CloseForGood();
  EXPECT_EQ(requested.count(), 1);
  EXPECT_FALSE(window.isVisible());
}

TEST_F(MainWindowTest, MinimiseHidesAndRestoreShowsAgain) {
  window.SetHideOnMinimise(true);
  window.showMinimized();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, 5000));
  window.Restore();
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.isMinimized());
}

TEST_F(MainWindowTest, WithoutANotificationAreaMinimiseDoesNotHide) {
  // Without a notification area a hidden window could not be brought back.
  if (QSystemTrayIcon::isSystemTrayAvailable()) GTEST_SKIP() << "this desktop has a tray";
  MainWindow fresh;
  fresh.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&fresh));
  fresh.showMinimized();
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  EXPECT_TRUE(fresh.isVisible());
  EXPECT_TRUE(fresh.isMinimized());
}

TEST(TrayIcon, MenuAndIntents) {
  TrayIcon tray;
  tray.Show();  // no notification area offscreen; showing must still be harmless
  const auto actions = tray.menu()->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0]->text(), "Восстановить");
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[2]->text(), "Закрыть");
  EXPECT_EQ(tray.icon()->toolTip(), "Драйвер Lumtra");

  QSignalSpy restore(&tray, &TrayIcon::restoreRequested);
  QSignalSpy close(&tray, &TrayIcon::closeRequested);
  tray.restoreAction()->trigger();
  EXPECT_EQ(restore.count(), 1);
  EXPECT_EQ(close.count(), 0);
  tray.closeAction()->trigger();
  EXPECT_EQ(close.count(), 1);
  // A left click asks to show or hide the window; nothing else does.
  QSignalSpy toggle(&tray, &TrayIcon::toggleRequested);
  emit tray.icon()->activated(QSystemTrayIcon::Trigger);
  emit tray.icon()->activated(QSystemTrayIcon::DoubleClick);
  emit tray.icon()->activated(QSystemTrayIcon::MiddleClick);
  EXPECT_EQ(toggle.count(), 1);
  EXPECT_EQ(restore.count(), 1);
  EXPECT_EQ(close.count(), 1);

  tray.Notify("Сервер недоступен", "Нет связи с сервером 10 с.", true);
  EXPECT_EQ(tray.LastNotification(), "Сервер недоступен\nНет связи с сервером 10 с.");
}

TEST_F(MainWindowTest, ATrayClickHidesAndShowsTheWindow) {
  window.ToggleFromTray();
  EXPECT_FALSE(window.isVisible());
  window.ToggleFromTray();
  EXPECT_TRUE(window.isVisible());
  window.showMinimized();
  window.ToggleFromTray();  // minimised counts as hidden: it comes back
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.isMinimized());
}

}  // namespace
}  // namespace rodirazid
