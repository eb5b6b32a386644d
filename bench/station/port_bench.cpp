// What the station port costs: CPU use with the port open and idle (against a poll timer
// that never stops, as a plain 10 ms poll would run), and the delivery delay of lone
// 12-byte messages from their first byte to the packet handler, with how many of them ended
// at a pause (and so go on to the server at once). Runs the port on the poll()-based main
// loop over a pseudo-terminal, about 30 seconds in all.
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/poll_loop.h"
#include "station/packet_port.h"

using namespace rodirazid;
using Steady = std::chrono::steady_clock;

namespace {

struct Usage {
  double cpuSeconds;
  long wakeups;  // voluntary context switches: each is the process going to sleep
  Steady::time_point at;
};

Usage Now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const double cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                     static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  return {cpu, u.ru_nvcsw, Steady::now()};
}

void PrintUsage(const char* what, const Usage& a, const Usage& b) {
  const double wall = std::chrono::duration<double>(b.at - a.at).count();
  std::printf("%-48s CPU %6.3f %% of a core, %6.1f wake-ups/s  (%.1f s)\n", what,
              100.0 * (b.cpuSeconds - a.cpuSeconds) / wall,
              static_cast<double>(b.wakeups - a.wakeups) / wall, wall);
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int messages = argc > 2 ? std::atoi(argv[2]) : 60;

  int master = -1, slave = -1;
  char name[256];
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    std::perror("openpty");
    return 1;
  }
  close(slave);

  SystemClock clock;
  PollLoop loop;
  TermiosSerialDevice device;
  PacketSerialPort port(device, clock, loop, "/nonexistent/rodirazid.ini");
  port.SetPortName(name);
  std::vector<double> delaysMs;
  std::size_t atPause = 0;
  Steady::time_point sentAt;
  port.SetOnReceivePacket([&](std::span<const std::uint8_t> p, PacketEnd end) {
    if (p.size() == 12) {
      delaysMs.push_back(std::chrono::duration<double, std::milli>(Steady::now() - sentAt).count());
      if (end == PacketEnd::kPause) ++atPause;
    }
  });
  if (!port.Connect()) {
    std::fprintf(stderr, "cannot open %s\n", name);
    return 1;
  }
  std::printf("station port on %s, packet clock on events, packet timeout %d ms\n", name,
              port.PacketTimeout());

  // 1. Open and idle.
  auto a = Now();
  loop.RunUntil([] { return false; }, std::chrono::seconds(idleSeconds));
  auto b = Now();
  PrintUsage("open, idle (read watch, no timer):", a, b);

  // 2. The same with a poll timer that never stops: one queue query every 10 ms.
  const auto timer = loop.StartTimer(10, [&] {
    int n = 0;
    ioctl(device.Fd(), FIONREAD, &n);
  });
  a = Now();
  loop.RunUntil([] { return false; }, std::chrono::seconds(idleSeconds));
  b = Now();
  loop.KillTimer(timer);
  PrintUsage("for comparison, a 10 ms poll that never stops:", a, b);

  // 3. Lone messages, 100 to 300 ms apart, each written at once (its first byte's time).
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> gap(100, 300);
  const std::uint8_t message[12] = {0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x25, 0, 0};
  for (int i = 0; i < messages; ++i) {
    const std::size_t before = delaysMs.size();
    loop.RunUntil([] { return false; }, std::chrono::milliseconds(gap(random)));
    sentAt = Steady::now();
    if (write(master, message, sizeof message) != static_cast<ssize_t>(sizeof message)) {
      std::perror("write");
      return 1;
    }
    if (!loop.RunUntil([&] { return delaysMs.size() > before; }, std::chrono::seconds(2))) {
      std::fprintf(stderr, "message %d was not delivered within 2 s\n", i);
      return 1;
    }
  }
  std::printf(
      "lone 12-byte messages: %zu, delay first byte to handler: median %.1f ms, "
      "p99 %.1f ms, min %.1f ms, max %.1f ms; ended at a pause: %zu\n",
      delaysMs.size(), Percentile(delaysMs, 50), Percentile(delaysMs, 99),
      *std::min_element(delaysMs.begin(), delaysMs.end()),
      *std::max_element(delaysMs.begin(), delaysMs.end()), atPause);
  port.Disconnect();
  close(master);
  return 0;
}
