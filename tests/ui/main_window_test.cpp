#include "ui/main_window.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTest>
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
  for (const char* name : {"statusLog", "startTimeLabel", "passwordLabel", "activityGlyph",
                           "serverGlyph", "pages", "PortList", "StartStopButton", "RescanButton"}) {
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

  // Filling the list selects the first entry without reporting a selection of the operator.
  window.SetPortEntries({"COM3", "COM5"});
  EXPECT_EQ(window.PortListText(), "COM3");
  EXPECT_EQ(window.portList()->currentText(), "COM3");
  EXPECT_EQ(selected.count(), 0);

  window.portList()->setFocus();
  QTest::keyClick(window.portList(), Qt::Key_Down);
  ASSERT_EQ(selected.count(), 1);
  EXPECT_EQ(selected.at(0).at(0).toString(), "COM5");
  EXPECT_EQ(window.PortListText(), "COM5");
}

TEST_F(MainWindowTest, AnEmptyScanKeepsTheListText) {
  window.SetPortEntries({});
  EXPECT_EQ(window.PortListText(), "");
  window.SetPortEntries({"COM2"});
  window.SetPortEntries({});
  EXPECT_EQ(window.portList()->count(), 0);
  EXPECT_EQ(window.PortListText(), "COM2");
}

TEST_F(MainWindowTest, LabelsAndStatusLog) {
  window.SetPasswordText("48213");
  window.SetStartTimeText("17.05.2024 13:45:30");
  EXPECT_EQ(window.passwordLabel()->text(), "48213");
  EXPECT_EQ(window.startTimeLabel()->text(), "17.05.2024 13:45:30");
  window.AppendStatusLine("first");
  window.AppendStatusLine("second");
  EXPECT_EQ(window.statusLog()->toPlainText(), "first\nsecond");
}

TEST_F(MainWindowTest, StatusLogKeepsTheNewestLinesOnly) {
  for (int i = 0; i < MainWindow::kStatusLogLines + 5; ++i) {
    window.AppendStatusLine(QString::number(i));
  }
  const QStringList lines = window.statusLog()->toPlainText().split('\n');
  ASSERT_EQ(lines.size(), MainWindow::kStatusLogLines);
  EXPECT_EQ(lines.front(), "5");
  EXPECT_EQ(lines.back(), QString::number(MainWindow::kStatusLogLines + 4));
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
  // Offscreen there is no notification area: a hidden window could not be brought back.
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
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
  // Clicks on the icon itself ask for nothing.
  emit tray.icon()->activated(QSystemTrayIcon::Trigger);
  emit tray.icon()->activated(QSystemTrayIcon::DoubleClick);
  EXPECT_EQ(restore.count(), 1);
  EXPECT_EQ(close.count(), 1);
}

}  // namespace
}  // namespace rodirazid
