// The built station-sim drives the packet port end to end over its pseudo-terminal.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "platform/poll_loop.h"
#include "station/packet_port.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using namespace std::chrono_literals;

using testing::Child;
using testing::WaitFor;

// Skips the five characters of "sent " and reads exactly 12 hex pairs, so "sent 00 0A ..." gives
// 0x00, 0x0A and so on; anything after the twelfth pair is ignored.
std::vector<std::uint8_t> BytesOf(const std::string& sentLine) {
  // "sent 00 11 ... (12 pairs)  object ..."
  std::istringstream in(sentLine.substr(5));
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 12; ++i) {
    unsigned v = 0;
    in >> std::hex >> v;
    bytes.push_back(static_cast<std::uint8_t>(v));
  }
  return bytes;
}

TEST(StationSim, DrivesThePortEndToEnd) {
  testing::TempDir dir;
  // The sim runs with pipes; its first output line names the pseudo-terminal, and the fields
  // "123,45,678,25" are checked later against the first "sent" line.
  Child sim({STATION_SIM_PATH, "--no-wait", "--wait-stdin", "--interval", "100", "--seed", "7",
             "123,45,678,25", "00 00 00 00 00 0A 1B 2C 3D 4E 00 00", "--random", "3"});
  const std::string first = sim.ReadLine(10s);
  // rfind with position 0 can only match at the start, so this is a starts-with check.
  ASSERT_EQ(first.rfind("pty /dev/", 0), 0u) << first;

  SystemClock clock;
  PollLoop loop;
  TermiosSerialDevice device;
  PacketSerialPort port(device, clock, loop, dir / "rodirazid.ini");
  // substr(4) drops "pty " and keeps the device path.
  port.SetPortName(first.substr(4));
  std::vector<std::uint8_t> received;
  std::vector<std::size_t> sizes;
  port.SetOnReceivePacket([&](std::span<const std::uint8_t> p) {
    received.insert(received.end(), p.begin(), p.end());
    sizes.push_back(p.size());
  });
  ASSERT_TRUE(port.Connect());
  // "go" is written only after Connect succeeds, so the port is already open on the pty before the
  // sim starts sending.
  ASSERT_TRUE(sim.WriteLine("go"));

  std::vector<std::uint8_t> sent;
  std::vector<std::string> lines;
  for (int i = 0; i < 5; ++i) {
    lines.push_back(sim.ReadLine(10s));
    ASSERT_EQ(lines.back().rfind("sent ", 0), 0u) << lines.back();
    const auto bytes = BytesOf(lines.back());
    sent.insert(sent.end(), bytes.begin(), bytes.end());
  }
  // Runs the poll loop, which delivers packets to the callback above, until at least the 60 bytes
  // of the five reported messages have arrived, or 10 s have passed.
  ASSERT_TRUE(loop.RunUntil([&] { return received.size() >= sent.size(); }, 10s));
  EXPECT_EQ(received, sent);
  EXPECT_NE(lines[0].find("object 123 code 45 item 678 extra 25"), std::string::npos);
  // Messages 100 ms apart come one to a packet; a stalled test run may join some.
  for (auto size : sizes) EXPECT_EQ(size % 12, 0u);

  // Closing stdin is the sim's signal to finish; it must then exit with status 0.
  sim.CloseStdin();
  ASSERT_TRUE(sim.Wait(10s));
  EXPECT_TRUE(WIFEXITED(sim.ExitStatus()) && WEXITSTATUS(sim.ExitStatus()) == 0);
}

// Raw bytes go out just as given, for a noisy line or a message broken off.
TEST(StationSim, SendsRawBytesAsGiven) {
  Child sim({STATION_SIM_PATH, "--no-wait", "--wait-stdin", "--interval", "0", "raw:FF 00 7E",
             "raw:00 00 00 00 00 12 34"});
  const std::string first = sim.ReadLine(10s);
  ASSERT_EQ(first.rfind("pty /dev/", 0), 0u) << first;
  // O_NONBLOCK makes the read inside WaitFor return at once when nothing is pending, and O_NOCTTY
  // keeps the pty from becoming the test's controlling terminal.
  const int fd = open(first.substr(4).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sim.WriteLine("go"));
  EXPECT_EQ(sim.ReadLine(10s), "sent raw FF 00 7E");
  EXPECT_EQ(sim.ReadLine(10s), "sent raw 00 00 00 00 00 12 34");
  std::vector<std::uint8_t> received;
  WaitFor(
      [&] {
        std::uint8_t chunk[16];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) received.insert(received.end(), chunk, chunk + n);
        // 10 bytes is the 3 of the first raw message plus the 7 of the second.
        return received.size() >= 10;
      },
      10s);
  EXPECT_EQ(received, (std::vector<std::uint8_t>{0xFF, 0x00, 0x7E, 0, 0, 0, 0, 0, 0x12, 0x34}));
  close(fd);
}

}  // namespace
}  // namespace rodirazid
