// One rule reopens every serial device the program lost or could not open: the station
// port's lost device, the CSM port that broke off or did not open, and the port of an
// unattended start. Each is driven here through its real code on the manual clock.
#include "platform/device_retry.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "csm/csm_pipeline.h"
#include "csm/fake_csm_device.h"
#include "driver/driver.h"
#include "driver/fake_ui.h"
#include "platform/manual_loop.h"
#include "station/fake_serial_device.h"
#include "station/packet_port.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using testing::FakeCsmDevice;
using testing::FakeRecordLink;
using testing::FakeSerialDevice;
using testing::FakeUi;
using testing::FakeView;
using testing::TempDir;
using testing::WriteText;

// A device user as the rule sees it. Lose() takes the device away (or starts without it);
// tries fail until ComeBack() puts it at `path`, under the same port name.
class User {
 public:
  virtual ~User() = default;
  virtual void Lose() = 0;
  virtual void ComeBack(const std::string& path) = 0;
  virtual int Tries() const = 0;             // opens tried since the loss
  virtual std::string LastPath() const = 0;  // the device the last try opened
  virtual std::vector<std::string> Lines() const = 0;

  std::string lostLine, backLine;

 protected:
  // [Ports] maps `port` to `path`, with `more` settings after it.
  void Map(const std::string& port, const std::string& path, const std::string& more = "") {
    WriteText(ini, "[Ports]\r\n" + port + "=" + path + "\r\n" + more);
  }

 public:
  TempDir dir;
  const std::string ini = dir / "rodirazid.ini";
  ManualClock clock;
  ManualLoop loop{clock};
};

// The station port loses its device while it runs.
class StationPortUser : public User {
 public:
  StationPortUser() {
    lostLine = "Порт COM3 потерян: устройство отключено. Попытка открыть его снова каждые 3 с.";
    backLine = "Порт COM3 снова доступен.";
    Map("COM3", dir / "station-a");
    port.SetOnStatus([this](const std::string& line) { lines.push_back(line); });
    port.SetPortName("\\\\.\\COM3");
    EXPECT_TRUE(port.Connect());
  }
  void Lose() override {
    device.gone = true;
    device.openError = std::make_error_code(std::errc::no_such_file_or_directory);
    loop.FireReadable(FakeSerialDevice::kFd);
  }
  void ComeBack(const std::string& path) override {
    Map("COM3", path);
    device.openError = {};
  }
  int Tries() const override { return static_cast<int>(device.opened.size()) - 1; }
  std::string LastPath() const override { return device.opened.back(); }
  std::vector<std::string> Lines() const override { return lines; }

  FakeSerialDevice device;
  PacketSerialPort port{device, clock, loop, ini};
  std::vector<std::string> lines;
};

// The CSM path, its port opened at start (or not: `openAtStart` false).
class CsmPortUser : public User {
 public:
  explicit CsmPortUser(bool openAtStart) : openAtStart_(openAtStart) {
    lostLine = openAtStart ? "Связь с ЦСМ по порту COM4 прервана: сообщения ЦСМ не принимаются. "
                             "Попытка открыть порт снова каждые 3 с."
                           : "Порт ЦСМ COM4 не открыт: сообщения ЦСМ не принимаются. Попытка "
                             "открыть его снова каждые 3 с.";
    backLine = "Порт ЦСМ COM4 снова открыт.";
    WriteText(dir / "csm.ini", "[CSM]\r\nEnable=1\r\nComPort=COM4\r\n");
    Map("COM4", dir / "csm-a");
    if (!openAtStart) return;
    csm.Start();
    loop.RunPending();
    EXPECT_EQ(csm.Port().second, CsmPortState::kOpen);
  }
  ~CsmPortUser() override { csm.Shutdown(); }

  void Lose() override {
    if (!openAtStart_) {
      line->failOpen = true;
      csm.Start();
      loop.RunPending();
    } else {
      line->failOpen = true;
      line->HangUp();  // the channel thread ends; its notice comes through the loop
      for (int i = 0; i < 1000 && view.statusLines.empty(); ++i) {
        loop.WaitAndRunPending(std::chrono::milliseconds(10));
      }
    }
    opensAtLoss_ = Opens();
    EXPECT_EQ(csm.Port().second, CsmPortState::kFailed);
  }
  void ComeBack(const std::string& path) override {
    Map("COM4", path);
    line->failOpen = false;
    line->PlugIn();
  }
  int Tries() const override { return Opens() - opensAtLoss_; }
  std::string LastPath() const override {
    std::lock_guard lock(line->mutex);
    return line->openedPath;
  }
  std::vector<std::string> Lines() const override { return view.statusLines; }

  int Opens() const {
    std::lock_guard lock(line->mutex);
    return line->opens;
  }

  std::shared_ptr<FakeCsmDevice::Shared> line = std::make_shared<FakeCsmDevice::Shared>();
  DriverState state;
  FakeView view;
  RecordOutbox outbox{clock, dir.path() + "/", dir / "error.txt"};
  CsmPipeline csm{clock,
                  loop,
                  view,
                  state,
                  outbox,
                  {dir / "csm.ini", dir / "rodirazid.que", ini, dir / "error.txt"},
                  [this] { return std::make_unique<FakeCsmDevice>(line); }};

 private:
  const bool openAtStart_;
  int opensAtLoss_ = 0;
};

// An unattended start whose station device is not there yet.
class UnattendedStartUser : public User {
 public:
  UnattendedStartUser() {
    lostLine = "Порт COM7 не открыт: устройства нет. Попытка открыть его снова каждые 3 с.";
    state.StartDir = dir.path();
  }
  ~UnattendedStartUser() override {
    if (driver) driver->EndProgram();
  }
  void Lose() override {
    Map("COM7", dir / "station-a", "[main]\r\nAutoStart=1\r\nComPort=COM7\r\n");
    device.openError = std::make_error_code(std::errc::no_such_file_or_directory);
    driver = std::make_unique<Driver>(state, clock, loop, ui, Driver::Parts{port, link, {}, {}, {}},
                                      dir / "error.txt", 1);
    driver->Start();
  }
  void ComeBack(const std::string& path) override {
    Map("COM7", path, "[main]\r\nAutoStart=1\r\nComPort=COM7\r\n");
    device.openError = {};
    backLine = "Автозапуск: порт станции COM7 (" + path + ") открыт.";
  }
  int Tries() const override { return static_cast<int>(device.opened.size()) - 1; }
  std::string LastPath() const override { return device.opened.back(); }
  std::vector<std::string> Lines() const override { return ui.statusLines; }

  FakeSerialDevice device;
  PacketSerialPort port{device, clock, loop, ini};
  FakeUi ui;
  FakeRecordLink link;
  DriverState state;
  std::unique_ptr<Driver> driver;
};

// Lost: told once. Tried every 3 s, saying nothing. Back at the next try after the device is
// there again, under the name resolved afresh: told once. Then no try any more.
TEST(DeviceRetry, EveryUserIsToldOnceEachWayAndTriedEveryThreeSeconds) {
  const std::vector<std::pair<const char*, std::function<std::unique_ptr<User>()>>> users = {
      {"station port", [] { return std::make_unique<StationPortUser>(); }},
      {"CSM port broken off", [] { return std::make_unique<CsmPortUser>(true); }},
      {"CSM port not opened", [] { return std::make_unique<CsmPortUser>(false); }},
      {"unattended start", [] { return std::make_unique<UnattendedStartUser>(); }},
  };
  for (const auto& [name, make] : users) {
    SCOPED_TRACE(name);
    const std::unique_ptr<User> u = make();
    u->Lose();
    ASSERT_EQ(u->Lines(), std::vector<std::string>{u->lostLine});
    EXPECT_EQ(u->Tries(), 0);
    u->loop.Advance(2999);
    EXPECT_EQ(u->Tries(), 0);
    u->loop.Advance(1);
    EXPECT_EQ(u->Tries(), 1);
    u->loop.Advance(3000);
    EXPECT_EQ(u->Tries(), 2);
    EXPECT_EQ(u->Lines().size(), 1u) << "a failed try said something";

    const std::string moved = u->dir / "device-b";  // [Ports] now names another device
    u->ComeBack(moved);
    u->loop.Advance(2999);
    EXPECT_EQ(u->Tries(), 2);
    u->loop.Advance(1);
    EXPECT_EQ(u->Tries(), 3);
    EXPECT_EQ(u->LastPath(), moved);
    EXPECT_EQ(u->Lines(), (std::vector<std::string>{u->lostLine, u->backLine}));
    u->loop.Advance(30000);
    EXPECT_EQ(u->Tries(), 3);
    EXPECT_EQ(u->Lines().size(), 2u);
  }
}

// The rule itself: a second loss while trying is not told again, and Stop ends the tries
// without a word.
TEST(DeviceRetry, BeginsOnceAndStopsQuietly) {
  ManualClock clock;
  ManualLoop loop(clock);
  int tries = 0, back = 0;
  DeviceRetry retry(
      loop, [&] { return ++tries == 3; }, [&] { ++back; });
  EXPECT_TRUE(retry.Begin());
  EXPECT_FALSE(retry.Begin());
  loop.Advance(9000);
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(back, 1);
  EXPECT_FALSE(retry.Running());
  EXPECT_TRUE(retry.Begin());
  retry.Stop();
  loop.Advance(9000);
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(back, 1);
}

}  // namespace
}  // namespace rodirazid
