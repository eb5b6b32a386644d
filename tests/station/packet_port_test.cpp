#include "station/packet_port.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>

#include "fake_serial_device.h"
#include "platform/manual_loop.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using testing::FakeSerialDevice;
using testing::TempDir;

struct Packet {
  std::uint32_t at;  // ms since Connect
  std::vector<std::uint8_t> bytes;
  PacketEnd end;
  bool operator==(const Packet&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Packet& p) {
  return os << "{" << p.at << " ms, " << p.bytes.size() << " bytes, "
            << (p.end == PacketEnd::kPause ? "pause" : "cut") << "}";
}

// Arrivals: ms since Connect -> number of bytes.
using Schedule = std::multimap<std::uint32_t, std::size_t>;

// A packet's time, size and end.
struct Shaped {
  std::uint32_t at;
  std::size_t size;
  PacketEnd end;
  bool operator==(const Shaped&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Shaped& p) {
  return os << "{" << p.at << ", " << p.size << ", "
            << (p.end == PacketEnd::kPause ? "pause" : "cut") << "}";
}
constexpr PacketEnd kPause = PacketEnd::kPause;
constexpr PacketEnd kCut = PacketEnd::kCut;

class PacketPortTest : public ::testing::Test {
 protected:
  TempDir dir;
  ManualClock clock;
  ManualLoop loop{clock};
  FakeSerialDevice device;
  PacketSerialPort port{device, clock, loop, dir / "rodirazid.ini"};
  std::vector<Packet> packets;
  std::vector<std::string> status;
  std::uint32_t connectTick = 0;
  std::uint32_t now = 0;  // ms since Connect
  std::uint8_t nextByte = 0;

  PacketPortTest() {
    port.SetOnReceivePacket([this](std::span<const std::uint8_t> p, PacketEnd end) {
      packets.push_back({clock.TickMs() - connectTick, {p.begin(), p.end()}, end});
    });
    port.SetOnStatus([this](const std::string& s) { status.push_back(s); });
  }

  void ConnectAt(std::uint32_t tick) {
    clock.SetTick(tick);
    connectTick = tick;
    now = 0;
    ASSERT_TRUE(port.Connect());
  }

  // Moves time on to `until` (ms since Connect) a millisecond at a time. Bytes due at t
  // arrive after the timers due at t. A watched device with bytes waiting, or gone, fires its
  // watch, as a level-triggered read watch on a real descriptor does.
  void PlayUntil(std::uint32_t until, const Schedule& arrivals = {}) {
    for (; now < until; ++now) {
      auto [from, to] = arrivals.equal_range(now);
      for (auto it = from; it != to; ++it) {
        device.Arrive(it->second, nextByte);
        nextByte = static_cast<std::uint8_t>(nextByte + it->second);
      }
      if ((device.Waiting() > 0 || device.gone) && loop.IsWatched(FakeSerialDevice::kFd)) {
        loop.FireReadable(FakeSerialDevice::kFd);
      }
      loop.Advance(1);
    }
  }

  bool Idle() const {
    return loop.ActiveTimerCount() == 0 && loop.IsWatched(FakeSerialDevice::kFd);
  }
};

std::vector<Shaped> Shape(const std::vector<Packet>& packets) {
  std::vector<Shaped> out;
  for (const auto& p : packets) out.push_back({p.at, p.bytes.size(), p.end});
  return out;
}

// The packet clock at PacketTimeout 40 (a pause is 20 ms without a byte) and PacketSize 256.
// Connect is at 0; bytes are read the moment they arrive.
TEST_F(PacketPortTest, PacketTiming) {
  struct Case {
    const char* name;
    std::uint32_t startTick;
    std::int32_t timeout;
    PacketMode mode;
    Schedule arrivals;
    std::vector<Shaped> expected;
  } cases[] = {
      // clang-format off
      {"a lone message: exactly 40 ms after its first byte", 1000, 40, PacketMode::kDeliver,
       {{5, 12}}, {{45, 12, kPause}}},
      {"a second message 20 ms later joins it; the line paused 20 ms before the cut", 1000, 40,
       PacketMode::kDeliver, {{5, 12}, {25, 12}}, {{45, 24, kPause}}},
      {"bytes until 5 ms before the cut: the packet is cut while they come", 1000, 40,
       PacketMode::kDeliver, {{5, 12}, {40, 12}}, {{45, 24, kCut}}},
      {"bytes just after the cut start the next packet", 1000, 40, PacketMode::kDeliver,
       {{5, 12}, {45, 12}}, {{45, 12, kPause}, {85, 12, kPause}}},
      {"exactly 256 bytes go at once", 1000, 40, PacketMode::kDeliver, {{5, 256}},
       {{5, 256, kCut}}},
      // A held-up program finds 300 bytes at once: a full packet, and the rest starts the
      // clock, with what comes after.
      {"300 bytes at once", 1000, 40, PacketMode::kDeliver, {{5, 300}, {15, 5}},
       {{5, 256, kCut}, {45, 49, kPause}}},
      {"across the tick's wrap", 0xFFFFFFF0u, 40, PacketMode::kDeliver, {{5, 12}, {20, 3}},
       {{45, 15, kPause}}},
      {"a longer timeout: the pause is half of it", 1000, 100, PacketMode::kDeliver,
       {{5, 12}, {50, 12}, {300, 12}, {360, 12}}, {{105, 24, kPause}, {400, 24, kCut}}},
      {"no timeout: waits for a full packet", 1000, 0, PacketMode::kDeliver,
       {{5, 100}, {505, 156}}, {{505, 256, kCut}}},
      {"pmDrop drops the timed-out bytes", 1000, 40, PacketMode::kDrop, {{5, 10}, {100, 3}}, {}},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    packets.clear();
    port.SetPacketTimeout(c.timeout);
    port.SetPacketMode(c.mode);
    ConnectAt(c.startTick);
    PlayUntil(1500, c.arrivals);
    EXPECT_EQ(Shape(packets), c.expected);
    EXPECT_EQ(device.Waiting(), 0u);
    EXPECT_EQ(port.PacketStartTick(), kNoPacketMark);
    EXPECT_TRUE(Idle());
    port.Disconnect();
  }
}

// Whatever the arrivals: every byte goes out once, in order; a packet that is not full goes
// exactly PacketTimeout after its first byte arrived, and ends at a pause exactly when no byte
// came in the 20 ms before; a full packet goes when its last byte arrives; and once the line
// is quiet, the port holds no timer.
TEST_F(PacketPortTest, EveryByteGoesOutOnceOnTheClockOfItsPacket) {
  std::mt19937 random(20240517);
  std::uniform_int_distribution<int> burstCount(1, 12), start(0, 1500), sizeKind(0, 3);
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    Schedule arrivals;
    for (int i = burstCount(random); i > 0; --i) {
      const int kind = sizeKind(random);
      const std::size_t size = kind == 0   ? 12
                               : kind == 1 ? 1 + random() % 30
                               : kind == 2 ? 200 + random() % 400
                                           : 1 + random() % 255;
      arrivals.emplace(static_cast<std::uint32_t>(start(random)), size);
    }
    std::vector<std::uint32_t> arrivedAt;  // per byte
    for (const auto& [at, size] : arrivals) arrivedAt.insert(arrivedAt.end(), size, at);
    const std::uint32_t startTick = round % 2 ? 0xFFFFFC00u + random() % 0x300 : 1000;

    packets.clear();
    nextByte = 0;
    ConnectAt(startTick);
    PlayUntil(1600, arrivals);
    EXPECT_TRUE(Idle());
    port.Disconnect();

    std::size_t index = 0;
    for (const Packet& p : packets) {
      ASSERT_FALSE(p.bytes.empty());
      ASSERT_LE(p.bytes.size(), 256u);
      for (std::uint8_t b : p.bytes) ASSERT_EQ(b, static_cast<std::uint8_t>(index++)) << p;
      const std::uint32_t first = arrivedAt[index - p.bytes.size()], last = arrivedAt[index - 1];
      if (p.bytes.size() == 256) {
        EXPECT_EQ(p.at, last) << p;
        EXPECT_EQ(p.end, kCut) << p;
      } else {
        EXPECT_EQ(p.at, first + 40) << p;
        EXPECT_EQ(p.end, p.at - last >= 20 ? kPause : kCut) << p;
      }
    }
    EXPECT_EQ(index, arrivedAt.size());
  }
}

// Nothing wakes the port while the line is quiet: a read watch waits for bytes, and the only
// timer is the packet clock while bytes are gathered (and the quiet-line notice after them).
TEST_F(PacketPortTest, NothingWakesWhileTheLineIsQuiet) {
  int quiet = 0;
  port.SetOnLineQuiet([&] { ++quiet; });
  ConnectAt(1000);
  EXPECT_TRUE(Idle());
  PlayUntil(1000);
  EXPECT_TRUE(Idle());
  PlayUntil(1006, {{1005, 12}});
  EXPECT_EQ(loop.ActiveTimerCount(), 1u);  // the packet clock
  EXPECT_TRUE(loop.IsWatched(FakeSerialDevice::kFd));
  PlayUntil(1044);
  EXPECT_TRUE(packets.empty());
  PlayUntil(1045);
  ASSERT_EQ(Shape(packets), (std::vector<Shaped>{{1045, 12, kPause}}));
  EXPECT_EQ(loop.ActiveTimerCount(), 1u);  // the quiet-line notice
  PlayUntil(1046);
  EXPECT_EQ(quiet, 1);
  EXPECT_TRUE(Idle());
  PlayUntil(5000);
  EXPECT_TRUE(Idle());
}

TEST_F(PacketPortTest, PropertiesAreClamped) {
  EXPECT_EQ(port.PacketTransferTime(), 267);
  port.SetLineSpeed(LineSpeed::k19200);
  EXPECT_EQ(port.LineSpeedValue(), 19200);
  EXPECT_EQ(port.PacketTransferTime(), 133);
  port.SetLineSpeedValue(9600);
  EXPECT_EQ(port.LineSpeed(), LineSpeed::k9600);
  port.SetLineSpeedValue(1000);
  EXPECT_EQ(port.LineSpeed(), LineSpeed::kCustom);

  port.SetPacketSize(0);
  EXPECT_EQ(port.PacketSize(), -1);
  port.SetPacketTimeout(-7);
  EXPECT_EQ(port.PacketTimeout(), -1);
  port.SetPollInterval(3);
  EXPECT_EQ(port.PollInterval(), 5);
  port.SetInQueueSize(10);
  EXPECT_EQ(port.InQueueSize(), 128u);
  port.SetOutQueueSize(100000);
  EXPECT_EQ(port.OutQueueSize(), 8192u);
  port.SetPacketSize(4000);  // closed: the buffer grows
  EXPECT_EQ(port.InQueueSize(), 4000u);
  EXPECT_EQ(port.PacketSize(), 4000);
  port.SetPacketSize(10000);  // but never past its limit
  EXPECT_EQ(port.InQueueSize(), 8192u);
  EXPECT_EQ(port.PacketSize(), 8192);
  port.SetInQueueSize(2048);  // a smaller buffer takes the packet size down with it
  EXPECT_EQ(port.PacketSize(), 2048);

  port.SetPortSelect(PortSelect::kCom7);
  EXPECT_EQ(port.PortName(), "\\\\.\\COM7");
  ASSERT_TRUE(port.Connect());
  port.SetInQueueSize(4096);  // ignored while connected
  port.SetPacketSize(3000);   // cut to the buffer
  EXPECT_EQ(port.InQueueSize(), 2048u);
  EXPECT_EQ(port.PacketSize(), 2048);
}

TEST_F(PacketPortTest, ConnectKeepsThePortItOpenedAndNameWritesWhileOpenAreLost) {
  port.SetPortName("\\\\.\\COM1");
  ASSERT_TRUE(port.Connect());
  port.SetPortName("\\\\.\\COM2");  // ignored: the port is open
  EXPECT_TRUE(port.Connect());
  EXPECT_EQ(device.opened, std::vector<std::string>{"/dev/ttyS0"});
  port.Disconnect();
  EXPECT_FALSE(port.IsConnected());
  EXPECT_EQ(port.PortName(), "\\\\.\\COM1");  // still, after the Disconnect
  ASSERT_TRUE(port.Connect());
  EXPECT_EQ(device.opened.back(), "/dev/ttyS0");
  port.Disconnect();
  port.Disconnect();  // on a closed port: nothing
  port.SetPortName("\\\\.\\COM2");
  ASSERT_TRUE(port.Connect());
  EXPECT_EQ(device.opened.back(), "/dev/ttyS1");
}

TEST_F(PacketPortTest, ConnectAppliesTheStationLineAndPurges) {
  device.Arrive(5);
  ASSERT_TRUE(port.Connect());
  ASSERT_EQ(device.applied.size(), 1u);
  const LineSettings& s = device.applied[0];
  EXPECT_EQ(s.baud, 9600u);
  EXPECT_EQ(s.dataBits, 8);
  EXPECT_EQ(s.parity, Parity::kNone);
  EXPECT_EQ(s.stopBits, StopBits::kOne);
  EXPECT_TRUE(s.dtrOn);
  EXPECT_EQ(s.rts, RtsMode::kToggle);
  EXPECT_FALSE(s.xonXoff);
  EXPECT_EQ(device.purges, 1);
  EXPECT_EQ(device.Waiting(), 0u);
  port.SetDtr(true);
  port.SetDtr(false);
  EXPECT_EQ(device.dtr, (std::vector<bool>{true, false}));
  port.SetLineSpeed(LineSpeed::k19200);  // applied at once, purging again
  EXPECT_EQ(device.applied.back().baud, 19200u);
  EXPECT_EQ(device.purges, 2);
}

TEST_F(PacketPortTest, ConnectFailsClosedWhenTheDeviceIsMissingBusyOrRefusesTheLine) {
  struct Case {
    const char* name;
    std::errc open;
    std::errc apply;
  } cases[] = {
      {"missing", std::errc::no_such_file_or_directory, std::errc{}},
      {"busy", std::errc::device_or_resource_busy, std::errc{}},
      {"line refused", std::errc{}, std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device.openError = c.open == std::errc{} ? std::error_code{} : std::make_error_code(c.open);
    device.applyError = c.apply == std::errc{} ? std::error_code{} : std::make_error_code(c.apply);
    EXPECT_FALSE(port.Connect());
    EXPECT_FALSE(port.IsConnected());
    EXPECT_FALSE(device.IsOpen());
    EXPECT_FALSE(loop.IsWatched(FakeSerialDevice::kFd));
    EXPECT_EQ(loop.ActiveTimerCount(), 0u);
  }
}

TEST_F(PacketPortTest, DisconnectKeepsThePacketMark) {
  ConnectAt(1000);
  PlayUntil(15, {{5, 10}});
  ASSERT_EQ(port.PacketStartTick(), 1005u);
  port.Disconnect();
  EXPECT_EQ(port.PacketStartTick(), 1005u);
  EXPECT_EQ(loop.ActiveTimerCount(), 0u);
  EXPECT_FALSE(loop.IsWatched(FakeSerialDevice::kFd));
}

TEST_F(PacketPortTest, AHandlerThatDisconnectsOrFailsDoesNotBreakThePort) {
  int calls = 0;
  port.SetOnReceivePacket([&](std::span<const std::uint8_t>) {
    if (++calls == 1) throw std::runtime_error("диск полон");
    port.Disconnect();
  });
  ConnectAt(1000);
  PlayUntil(30, {{5, 256 * 3}, {15, 256}});
  // The first packet's failure is shown and the port goes on; the second disconnects, and
  // nothing more is read.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(status, std::vector<std::string>{"Ошибка при обработке пакета: диск полон"});
  EXPECT_FALSE(port.IsConnected());
  EXPECT_EQ(device.Waiting(), 512u);
  EXPECT_EQ(loop.ActiveTimerCount(), 0u);
}

TEST_F(PacketPortTest, ALostDeviceIsReportedAndReopenedWhenItComesBack) {
  port.SetPortName("\\\\.\\COM3");
  ConnectAt(1000);
  port.SetDtr(true);
  PlayUntil(100, {{5, 12}});
  ASSERT_EQ(packets.size(), 1u);

  device.gone = true;
  device.openError = std::make_error_code(std::errc::no_such_file_or_directory);
  PlayUntil(111);
  EXPECT_EQ(status, std::vector<std::string>{
                        "Порт COM3 потерян: устройство отключено. Попытка открыть его снова "
                        "каждые 3 с."});
  EXPECT_TRUE(port.IsConnected());
  EXPECT_FALSE(port.IsDeviceOpen());
  EXPECT_FALSE(loop.IsWatched(FakeSerialDevice::kFd));
  EXPECT_EQ(loop.ActiveTimerCount(), 1u);  // the reopen timer, nothing else

  const auto opensBefore = device.opened.size();
  PlayUntil(111 + 2 * 3000);
  EXPECT_EQ(device.opened.size(), opensBefore + 2);  // one try every 3 s, quietly
  EXPECT_EQ(status.size(), 1u);

  device.openError = {};
  device.Arrive(3);  // sent while the device came back: kept, not purged
  const int purges = device.purges;
  PlayUntil(111 + 3 * 3000 + 1);
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[1], "Порт COM3 снова доступен.");
  EXPECT_EQ(device.opened.back(), "/dev/ttyS2");
  EXPECT_EQ(device.purges, purges);
  EXPECT_EQ(device.dtr.back(), true);
  PlayUntil(9400, {{9200, 12}});
  EXPECT_EQ(Shape(packets).back().size, 12u);
  EXPECT_EQ(packets.size(), 3u);
  EXPECT_TRUE(Idle());
}

TEST_F(PacketPortTest, DisconnectEndsTheTriesToReopen) {
  ConnectAt(1000);
  device.gone = true;
  device.openError = std::make_error_code(std::errc::no_such_file_or_directory);
  PlayUntil(20);
  ASSERT_EQ(status.size(), 1u);
  port.Disconnect();
  EXPECT_FALSE(port.IsConnected());
  EXPECT_EQ(loop.ActiveTimerCount(), 0u);
  const auto opens = device.opened.size();
  PlayUntil(10000);
  EXPECT_EQ(device.opened.size(), opens);
}

// The line counts as quiet once no byte has arrived for more than PacketTimeout after the
// last packet; the notice comes once per run of packets, and also when the line closes.
TEST_F(PacketPortTest, QuietLineIsNoticedOncePerRunOfPackets) {
  std::vector<std::uint32_t> quiet;  // ms since Connect
  port.SetOnLineQuiet([&] { quiet.push_back(clock.TickMs() - connectTick); });
  ConnectAt(1000);
  // Arrived at 5, delivered at 45: quiet just after 45.
  PlayUntil(200, {{5, 10}});
  EXPECT_EQ(Shape(packets), (std::vector<Shaped>{{45, 10, kPause}}));
  EXPECT_EQ(quiet, std::vector<std::uint32_t>{46});
  EXPECT_TRUE(Idle());

  // Bytes that follow within the timeout put the notice off until after them.
  PlayUntil(400, {{205, 7}, {240, 5}, {270, 3}});  // delivered at 245 and 310
  EXPECT_EQ(Shape(packets).size(), 3u);
  EXPECT_EQ(quiet, (std::vector<std::uint32_t>{46, 311}));

  // A held-up loop lets the notice's time pass while bytes wait: that is no quiet line.
  PlayUntil(545, {{505, 12}});  // delivered at 545; the notice is due at 546
  device.Arrive(5, 0xAA);
  loop.Advance(100);  // nothing runs but timers: the watch does not fire
  now += 100;
  EXPECT_EQ(quiet.size(), 2u);
  PlayUntil(900);  // the 5 bytes: read at 645, delivered at 685
  EXPECT_EQ(Shape(packets).back(), (Shaped{685, 5, kPause}));
  EXPECT_EQ(quiet, (std::vector<std::uint32_t>{46, 311, 686}));

  // A run that ends with the port's stop or a lost device is noticed at once; a stop after a
  // notice, or without any packet, gives none.
  PlayUntil(1000, {{955, 6}, {990, 6}});  // delivered at 995; the notice would be at 1031
  ASSERT_EQ(packets.size(), 6u);
  port.Disconnect();
  EXPECT_EQ(quiet.back(), 1000u);
  EXPECT_EQ(quiet.size(), 4u);
  port.Disconnect();
  ASSERT_TRUE(port.Connect());
  port.Disconnect();
  EXPECT_EQ(quiet.size(), 4u);

  // A lost device: what had arrived goes out first, then the notice.
  ConnectAt(5000);
  PlayUntil(70, {{5, 6}, {40, 6}, {60, 4}});  // 12 bytes delivered at 45; 4 gathered since 60
  ASSERT_EQ(packets.size(), 7u);
  device.gone = true;
  device.openError = std::make_error_code(std::errc::no_such_file_or_directory);
  PlayUntil(80);
  EXPECT_EQ(Shape(packets).back(), (Shaped{70, 4, kCut}));
  EXPECT_EQ(quiet.size(), 5u);
  EXPECT_EQ(quiet.back(), 70u);
  EXPECT_EQ(status.size(), 1u);  // the lost device
}

// An orderly stop delivers what has arrived and what waits on the line without waiting for
// the packet clock, in packets of at most PacketSize.
TEST_F(PacketPortTest, DrainDeliversWhatWaitsAtOnce) {
  ConnectAt(1000);
  PlayUntil(20, {{5, 12}, {15, 100}});  // the clock runs since 10
  device.Arrive(300);                   // and more came before the next poll
  ASSERT_TRUE(packets.empty());
  port.Drain();
  EXPECT_EQ(Shape(packets), (std::vector<Shaped>{{20, 256, kCut}, {20, 156, kCut}}));
  EXPECT_EQ(device.Waiting(), 0u);
  EXPECT_EQ(port.PacketStartTick(), kNoPacketMark);
  port.Disconnect();
  port.Drain();  // closed: nothing
  EXPECT_EQ(packets.size(), 2u);
}

}  // namespace
}  // namespace rodirazid
