// The built station-sim drives the packet port end to end over its pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "platform/poll_loop.h"
#include "station/packet_port.h"
#include "support/temp_dir.h"

extern char** environ;

namespace rodirazid {
namespace {

using namespace std::chrono_literals;

// A child process with its standard input and output on pipes.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) throw std::runtime_error("posix_spawn");
  }
  ~Child() {
    CloseStdin();
    if (pid_ > 0 && !Wait(5s)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(stdout_);
  }

  // One line of its output, waiting at most `bound`; empty when none came.
  std::string ReadLine(std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const auto eol = buffer_.find('\n');
      if (eol != std::string::npos) {
        std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
      pollfd p{stdout_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return {};
      char chunk[512];
      const ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void WriteLine(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  // Waits at most `bound` for it to end; true with its exit status in `status`.
  bool Wait(std::chrono::milliseconds bound, int* status = nullptr) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      int s = 0;
      if (waitpid(pid_, &s, WNOHANG) == pid_) {
        pid_ = -1;
        if (status) *status = s;
        return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      poll(nullptr, 0, 10);
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
};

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
  Child sim({STATION_SIM_PATH, "--no-wait", "--wait-stdin", "--interval", "100", "--seed", "7",
             "123,45,678,25", "00 00 00 00 00 0A 1B 2C 3D 4E 00 00", "--random", "3"});
  const std::string first = sim.ReadLine(10s);
  ASSERT_EQ(first.rfind("pty /dev/", 0), 0u) << first;

  SystemClock clock;
  PollLoop loop;
  TermiosSerialDevice device;
  PacketSerialPort port(device, clock, loop, dir / "rodirazid.ini");
  port.SetPortName(first.substr(4));
  std::vector<std::uint8_t> received;
  std::vector<std::size_t> sizes;
  port.SetOnReceivePacket([&](std::span<const std::uint8_t> p) {
    received.insert(received.end(), p.begin(), p.end());
    sizes.push_back(p.size());
  });
  ASSERT_TRUE(port.Connect());
  sim.WriteLine("go");

  std::vector<std::uint8_t> sent;
  std::vector<std::string> lines;
  for (int i = 0; i < 5; ++i) {
    lines.push_back(sim.ReadLine(10s));
    ASSERT_EQ(lines.back().rfind("sent ", 0), 0u) << lines.back();
    const auto bytes = BytesOf(lines.back());
    sent.insert(sent.end(), bytes.begin(), bytes.end());
  }
  ASSERT_TRUE(loop.RunUntil([&] { return received.size() >= sent.size(); }, 10s));
  EXPECT_EQ(received, sent);
  EXPECT_NE(lines[0].find("object 123 code 45 item 678 extra 25"), std::string::npos);
  // Messages 100 ms apart come one to a packet; a stalled test run may join some.
  for (auto size : sizes) EXPECT_EQ(size % 12, 0u);

  sim.CloseStdin();
  int status = -1;
  ASSERT_TRUE(sim.Wait(10s, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Raw bytes go out just as given, for a noisy line or a message broken off.
TEST(StationSim, SendsRawBytesAsGiven) {
  Child sim({STATION_SIM_PATH, "--no-wait", "--wait-stdin", "--interval", "0", "raw:FF 00 7E",
             "raw:00 00 00 00 00 12 34"});
  const std::string first = sim.ReadLine(10s);
  ASSERT_EQ(first.rfind("pty /dev/", 0), 0u) << first;
  const int fd = open(first.substr(4).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  sim.WriteLine("go");
  EXPECT_EQ(sim.ReadLine(10s), "sent raw FF 00 7E");
  EXPECT_EQ(sim.ReadLine(10s), "sent raw 00 00 00 00 00 12 34");
  std::vector<std::uint8_t> received;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (received.size() < 10 && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 100);
    std::uint8_t chunk[16];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) received.insert(received.end(), chunk, chunk + n);
  }
  EXPECT_EQ(received, (std::vector<std::uint8_t>{0xFF, 0x00, 0x7E, 0, 0, 0, 0, 0, 0x12, 0x34}));
  close(fd);
}

}  // namespace
}  // namespace rodirazid
