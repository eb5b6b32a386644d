// The packet port over real pseudo-terminals, on the poll()-based main loop.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/poll_loop.h"
#include "pty.h"
#include "station/packet_port.h"
#include "station/station_decoder.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using namespace std::chrono_literals;
using testing::Pty;
using testing::TempDir;

const std::vector<std::uint8_t> kMessage = {0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x25, 0, 0};

class PtyPortTest : public ::testing::Test {
 protected:
  TempDir dir;
  SystemClock clock;
  PollLoop loop;
  TermiosSerialDevice device;
  PacketSerialPort port{device, clock, loop, dir / "rodirazid.ini"};
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<std::string> status;

  PtyPortTest() {
    port.SetPortName("\\\\.\\COM3");
    port.SetOnReceivePacket(
        [this](std::span<const std::uint8_t> p) { packets.emplace_back(p.begin(), p.end()); });
    port.SetOnStatus([this](const std::string& s) { status.push_back(s); });
  }

  void MapCom3(const std::string& path) {
    testing::WriteText(dir / "rodirazid.ini", "[Ports]\r\nCOM3=" + path + "\r\n");
  }
  bool WaitForPackets(std::size_t count) {
    return loop.RunUntil([&] { return packets.size() >= count; }, 10s);
  }
  bool WaitForStatus(std::size_t count) {
    return loop.RunUntil([&] { return status.size() >= count; }, 10s);
  }
};

TEST_F(PtyPortTest, BytesReachTheStationHandlerAsPackets) {
  Pty pty;
  MapCom3(pty.path);
  DriverState state;
  state.FirstNumber = 19;
  testing::FakeRecordLink link;
  testing::FakeView view;
  RecordOutbox outbox(clock, dir.path() + "/", dir / "error.txt");
  outbox.SetLink(&link);
  StationPacketHandler handler(state, clock, outbox, view, dir / "drvnerim.log");
  port.SetOnReceivePacket([&](std::span<const std::uint8_t> p) {
    packets.emplace_back(p.begin(), p.end());
    handler.HandlePacket(p);
  });

  ASSERT_TRUE(port.Connect());
  port.SetDtr(true);  // a pseudo-terminal has no DTR; that is no failure
  pty.Send(kMessage);
  ASSERT_TRUE(WaitForPackets(1));
  std::vector<std::uint8_t> two = kMessage;
  two.insert(two.end(), kMessage.begin(), kMessage.end());
  two[12 + 5] = 0x00;  // object 002... of the second message: 190002
  two[12 + 6] = 0x24;
  pty.Send(two);
  ASSERT_TRUE(WaitForPackets(2));

  EXPECT_EQ(packets[0], kMessage);
  EXPECT_EQ(packets[1], two);  // within one packet timeout: one packet
  const auto frames = link.frames();
  ASSERT_EQ(frames.size(), 3u);
  std::vector<std::int32_t> objects;
  for (const auto& f : frames) {
    objects.push_back(
        TEventRecord::Unpack(std::span<const std::uint8_t, 20>(f.payload.data(), 20)).ObjectNumber);
  }
  EXPECT_EQ(objects, (std::vector<std::int32_t>{190123, 190123, 190002}));
  EXPECT_EQ(testing::ReadBytes(dir / "drvnerim.log").size(), 36u);
}

TEST_F(PtyPortTest, ASecondOpenOfTheSameDeviceIsRefusedAsBusy) {
  Pty pty;
  MapCom3(pty.path);
  TermiosSerialDevice otherDevice;
  PacketSerialPort other(otherDevice, clock, loop, dir / "rodirazid.ini");
  other.SetPortName("\\\\.\\COM3");
  ASSERT_TRUE(port.Connect());
  EXPECT_FALSE(other.Connect());
  EXPECT_FALSE(other.IsConnected());
  port.Disconnect();
  EXPECT_TRUE(other.Connect());
}

TEST_F(PtyPortTest, ConnectPurgesWhatWaitedBefore) {
  Pty pty(/*keepSlave=*/true);  // keeps the terminal's input queue across the reopen
  MapCom3(pty.path);
  ASSERT_TRUE(port.Connect());
  pty.Send({0xEE, 0xEE, 0xEE, 0xEE, 0xEE});
  ASSERT_TRUE(testing::WaitForBytes(device.Fd(), 5, 10s));
  port.Disconnect();  // the five bytes stay in the terminal's queue
  ASSERT_TRUE(port.Connect());
  pty.Send(kMessage);
  ASSERT_TRUE(WaitForPackets(1));
  EXPECT_EQ(packets[0], kMessage);
}

TEST_F(PtyPortTest, ADeviceThatVanishesIsReopenedWhenItComesBack) {
  // The mapped name points at a link, as udev's stable names do; the link is re-pointed when
  // the device comes back.
  const std::string link = dir / "station-tty";
  MapCom3(link);
  auto pty = std::make_unique<Pty>();
  ASSERT_EQ(symlink(pty->path.c_str(), link.c_str()), 0);
  port.SetReopenInterval(200);
  ASSERT_TRUE(port.Connect());
  pty->Send(kMessage);
  ASSERT_TRUE(WaitForPackets(1));

  pty->Close();
  ASSERT_TRUE(WaitForStatus(1));
  EXPECT_EQ(status[0].rfind("Порт COM3 потерян: ", 0), 0u) << status[0];
  EXPECT_TRUE(port.IsConnected());
  EXPECT_FALSE(port.IsDeviceOpen());

  pty = std::make_unique<Pty>();
  const std::string fresh = dir / "station-tty.new";
  ASSERT_EQ(symlink(pty->path.c_str(), fresh.c_str()), 0);
  ASSERT_EQ(std::rename(fresh.c_str(), link.c_str()), 0);
  ASSERT_TRUE(WaitForStatus(2));
  EXPECT_EQ(status[1], "Порт COM3 снова доступен.");
  pty->Send(kMessage);
  ASSERT_TRUE(WaitForPackets(2));
  EXPECT_EQ(packets[1], kMessage);
  EXPECT_EQ(status.size(), 2u);
}

}  // namespace
}  // namespace rodirazid
