// The operator's controls through the real window and dialogs, down to the driver and a
// station port on pseudo-terminals.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "driver/driver.h"
#include "platform/manual_loop.h"
#include "platform/serial_device.h"
#include "station/packet_port.h"
#include "station/pty.h"
#include "support/fakes.h"
#include "support/temp_dir.h"
#include "ui/driver_wiring.h"
#include "ui/main_window.h"
#include "ui/message_dialog.h"
#include "ui/password_dialog.h"
#include "ui/qt_driver_view.h"

namespace rodirazid {
namespace {

using testing::TempDir;

class WindowDriverTest : public ::testing::Test {
 protected:
  TempDir dir;
  ManualClock clock;
  ManualLoop loop{clock};
  MainWindow window;
  QtDriverView view{window, clock};
  PasswordDialog password{&window};
  MessageDialog message{&window};
  testing::FakeRecordLink link;
  DriverState state;
  TermiosSerialDevice device;
  std::unique_ptr<PacketSerialPort> port;
  std::unique_ptr<Driver> driver;
  bool ended = false;
  QStringList messagesShown;
  QString typedPassword;  // what the operator types when the password dialog shows
  QTimer operatorAtTheKeyboard;

  void StartDriver(const std::string& ini) {
    testing::WriteText(dir / "rodirazid.ini", ini);
    state.StartDir = dir.path();
    port = std::make_unique<PacketSerialPort>(device, clock, loop, dir / "rodirazid.ini");
    driver = std::make_unique<Driver>(state, clock, loop, view,
                                      Driver::Parts{*port, link, {}, {}, {}}, dir / "error.txt", 7);
    ConnectDriver(window, nullptr, *driver, [this] { ended = true; });
    driver->Start();
    window.show();
    view.AttachDialogs(password, message);
    // Answers whichever dialog shows: notes the message and presses OK, or types the
    // password and presses OK.
    QObject::connect(&operatorAtTheKeyboard, &QTimer::timeout, [this] {
      if (message.isVisible()) {
        messagesShown << message.label()->text();
        QTest::mouseClick(message.okButton(), Qt::LeftButton);
      } else if (password.isVisible()) {
        password.field()->selectAll();
        QTest::keyClicks(password.field(), typedPassword);
        QTest::mouseClick(password.okButton(), Qt::LeftButton);
      }
    });
    operatorAtTheKeyboard.start(1);
  }

  std::string Ports(const std::string& com3, const std::string& com5) {
    std::string text = "[Ports]\r\n";
    for (int n = 1; n <= 32; ++n) {
      std::string path = dir / ("none" + std::to_string(n));
      if (n == 3) path = com3;
      if (n == 5) path = com5;
      text += "COM" + std::to_string(n) + "=" + path + "\r\n";
    }
    return text;
  }
};

TEST_F(WindowDriverTest, PasswordShownInTheWindowStopsThePortAndCloses) {
  StartDriver("");
  const QString shown = window.passwordLabel()->text();
  ASSERT_EQ(shown.size(), 5);

  typedPassword = "1";  // a wrong one first
  window.close();
  EXPECT_EQ(messagesShown, QStringList{"Не правильный пароль."});
  EXPECT_FALSE(ended);

  typedPassword = shown;
  QTest::mouseClick(window.startStopButton(), Qt::LeftButton);
  EXPECT_EQ(window.startStopButton()->text(), "Запустить");
  EXPECT_TRUE(window.portList()->isEnabled());
  EXPECT_TRUE(window.rescanButton()->isEnabled());

  window.close();
  EXPECT_TRUE(ended);
  // Each action is a line of the log (and of standard error).
  const QString log = window.statusLog()->toPlainText();
  EXPECT_TRUE(log.contains("Неправильный пароль: программа не закрыта."));
  EXPECT_TRUE(log.contains("Порт станции остановлен оператором."));
  EXPECT_TRUE(log.contains("Программа закрывается оператором."));
}

TEST_F(WindowDriverTest, BusyPortIsRefusedAndTheRescanOffersTheFreeOnes) {
  testing::Pty com3, com5;
  TermiosSerialDevice other;
  ASSERT_FALSE(other.Open(com3.path));
  StartDriver(Ports(com3.path, com5.path));
  typedPassword = window.passwordLabel()->text();
  QTest::mouseClick(window.startStopButton(), Qt::LeftButton);  // stop first
  ASSERT_EQ(window.startStopButton()->text(), "Запустить");

  // The scan lists the free port with its device and chooses nothing; the operator picks.
  QTest::mouseClick(window.rescanButton(), Qt::LeftButton);
  ASSERT_EQ(window.portList()->count(), 1);
  EXPECT_EQ(window.portList()->itemText(0), QString::fromStdString("COM5 — " + com5.path));
  EXPECT_EQ(window.portList()->currentIndex(), -1);
  window.portList()->setFocus();
  QTest::keyClick(window.portList(), Qt::Key_Down);
  ASSERT_EQ(window.PortListText(), "COM5");

  // COM5 is taken by another program after the scan; the start says so and rescans.
  TermiosSerialDevice late;
  ASSERT_FALSE(late.Open(com5.path));
  QTest::mouseClick(window.startStopButton(), Qt::LeftButton);
  EXPECT_EQ(messagesShown, QStringList{"Порт уже занят!"});
  EXPECT_EQ(window.portList()->count(), 0);
  EXPECT_EQ(window.startStopButton()->text(), "Запустить");

  // Free again: the next scan finds it and it is still the operator's choice.
  late.Close();
  QTest::mouseClick(window.rescanButton(), Qt::LeftButton);
  EXPECT_EQ(window.PortListText(), "COM5");
  QTest::mouseClick(window.startStopButton(), Qt::LeftButton);
  EXPECT_TRUE(port->IsConnected());
  EXPECT_EQ(window.startStopButton()->text(), "Остановить");
  EXPECT_FALSE(window.portList()->isEnabled());
  EXPECT_TRUE(window.statusLog()->toPlainText().contains(
      QString::fromStdString("Порт станции COM5 (" + com5.path + ") запущен оператором.")));
}

}  // namespace
}  // namespace rodirazid
