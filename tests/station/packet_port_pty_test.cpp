// The packet port over real pseudo-terminals, on the poll()-based main loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "platform/poll_loop.h"
#include "pty.h"
#include "station/packet_port.h"
#include "station/station_decoder.h"
#include "support/fakes.h"
#include "support/pulling_link.h"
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
  testing::FakeView view;
  RecordOutbox outbox(clock, dir.path() + "/", dir / "error.txt");
  testing::PullingLink link(outbox, clock);
  StationPacketHandler handler(state, clock, outbox, view, dir / "drvnerim.log");
  port.SetOnReceivePacket([&](std::span<const std::uint8_t> p, PacketEnd end) {
    packets.emplace_back(p.begin(), p.end());
    handler.HandlePacket(p, end);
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
  const auto frames = link.Pulled();
  ASSERT_EQ(frames.size(), 3u);
  std::vector<std::int32_t> objects;
  for (const auto& f : frames) {
    objects.push_back(
        TEventRecord::Unpack(std::span<const std::uint8_t, 20>(f.payload.data(), 20)).ObjectNumber);
  }
  EXPECT_EQ(objects, (std::vector<std::int32_t>{190123, 190123, 190002}));
  EXPECT_EQ(testing::ReadBytes(dir / "drvnerim.log").size(), 36u);
}

// The port and the station handler together, over a real pseudo-terminal: what reaches the
// server link.
class PtyStreamTest : public PtyPortTest {
 protected:
  DriverState state;
  testing::FakeView view;
  RecordOutbox outbox{clock, dir.path() + "/", dir / "error.txt"};
  testing::PullingLink link{outbox, clock};
  StationPacketHandler handler{state, clock, outbox, view, dir / "drvnerim.log"};
  Pty pty;

  PtyStreamTest() {
    state.FirstNumber = 19;
    port.SetOnReceivePacket([this](std::span<const std::uint8_t> p, PacketEnd end) {
      packets.emplace_back(p.begin(), p.end());
      handler.HandlePacket(p, end);
      recordsAtPacket.push_back(state.counters.stationRecords);
    });
    port.SetOnLineQuiet([this] { handler.HandleLineQuiet(); });
    MapCom3(pty.path);
  }

  // `count` messages with the object numbers 100, 101, ..., back to back.
  static std::vector<std::uint8_t> Messages(int count) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < count; ++i) {
      const int object = 100 + i;
      std::vector<std::uint8_t> m(12, 0);
      m[5] = static_cast<std::uint8_t>((object / 100) << 4 | (object / 10 % 10));
      m[6] = static_cast<std::uint8_t>((object % 10) << 4);
      bytes.insert(bytes.end(), m.begin(), m.end());
    }
    return bytes;
  }

  // Writes the bytes on the terminal a byte a millisecond, about the pace of a 9600 bit/s
  // line, from the main loop itself: a test process that is held up holds the writer up as
  // well, so that it never leaves a gap inside a message that the port would take for a
  // quiet line.
  void SendAtLinePace(std::vector<std::uint8_t> bytes) {
    auto next = std::make_shared<std::size_t>(0);
    writer = loop.StartTimer(1, [this, bytes = std::move(bytes), next] {
      pty.Send({bytes[(*next)++]});
      if (*next == bytes.size()) loop.KillTimer(writer);
    });
  }
  MainLoop::TimerId writer = 0;
  std::vector<std::size_t> recordsAtPacket;  // records made by the end of each packet

  std::vector<std::int32_t> Objects() {
    std::vector<std::int32_t> out;
    for (const auto& f : link.Pulled()) {
      out.push_back(TEventRecord::Unpack(std::span<const std::uint8_t, 20>(f.payload.data(), 20))
                        .ObjectNumber -
                    190000);
    }
    return out;
  }
  bool WaitForRecords(std::size_t count) {
    return loop.RunUntil([&] { return link.Pulled().size() >= count; }, 10s);
  }
  static std::vector<std::int32_t> Numbered(int count, int from = 100) {
    std::vector<std::int32_t> out;
    for (int i = 0; i < count; ++i) out.push_back(from + i);
    return out;
  }
};

// Messages back to back at full line speed: the packet clock cuts them anywhere, and every
// one of them arrives, in order.
TEST_F(PtyStreamTest, ABurstAtFullLineSpeedLosesNoMessage) {
  ASSERT_TRUE(port.Connect());
  SendAtLinePace(Messages(40));  // 480 bytes, half a second
  ASSERT_TRUE(WaitForRecords(40)) << link.Pulled().size();
  EXPECT_EQ(Objects(), Numbered(40));
  EXPECT_GT(packets.size(), 1u);
  EXPECT_TRUE(view.statusLines.empty());
  EXPECT_EQ(testing::ReadBytes(dir / "drvnerim.log"), Messages(40));
}

// The main loop held up while messages queue (a busy machine, a stopped process): the
// backlog comes as full packets and a remainder, and no message is lost.
TEST_F(PtyStreamTest, AStalledLoopLosesNoMessage) {
  ASSERT_TRUE(port.Connect());
  pty.Send(Messages(1));
  ASSERT_TRUE(WaitForRecords(1));
  auto backlog = Messages(31);
  backlog.erase(backlog.begin(), backlog.begin() + 12);
  pty.Send(backlog);  // the loop does not run meanwhile
  ASSERT_TRUE(testing::WaitForBytes(device.Fd(), 360, 10s));
  ASSERT_TRUE(WaitForRecords(31)) << link.Pulled().size();
  EXPECT_EQ(Objects(), Numbered(31));
  EXPECT_EQ(packets[1].size(), 256u);  // 360 bytes waited: 256, then the rest
  EXPECT_TRUE(view.statusLines.empty());
}

// A noise byte glued to a message on the line makes no record and is reported once; a lone
// message goes on with its own packet, before the line is quiet.
TEST_F(PtyStreamTest, NoiseGluedToAMessageMakesNoRecordAndTheNextMessageGoesOnAtOnce) {
  int quiet = 0;
  port.SetOnLineQuiet([this, &quiet] {
    ++quiet;
    handler.HandleLineQuiet();
  });
  ASSERT_TRUE(port.Connect());
  std::vector<std::uint8_t> glued = {0xFF};
  glued.insert(glued.end(), kMessage.begin(), kMessage.end());
  pty.Send(glued);
  ASSERT_TRUE(loop.RunUntil([&] { return !view.statusLines.empty(); }, 10s));
  EXPECT_NE(view.statusLines[0].find("(байтов: 13): FF 00"), std::string::npos)
      << view.statusLines[0];
  EXPECT_TRUE(link.Pulled().empty());

  pty.Send(kMessage);
  ASSERT_TRUE(WaitForRecords(1));
  ASSERT_EQ(recordsAtPacket.size(), 2u);
  EXPECT_EQ(recordsAtPacket[1], 1u);  // made at its packet, not at the quiet line after
  EXPECT_EQ(Objects(), std::vector<std::int32_t>{123});
  EXPECT_EQ(view.statusLines.size(), 1u);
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
