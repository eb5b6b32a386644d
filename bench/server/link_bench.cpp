// Server link figures over loopback:
//  - time from QueueFrame to the frame's bytes arriving at the server (median, 99th percentile);
//  - CPU time of the link thread over 30 idle seconds while connected and polling.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/byte_io.h"
#include "core/driver_view.h"
#include "core/event_record.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/poll_loop.h"
#include "server/server_link.h"

using namespace rodirazid;
using Steady = std::chrono::steady_clock;

namespace {

// Discards every drawing and status call, so the link can run without a window.
class NullView : public DriverView {
 public:
  void DrawActivityGlyph(std::uint8_t, std::int32_t) override {}
  void DrawServerGlyph(bool, std::int32_t) override {}
  void ShowStatus(const std::string&) override {}
};

// Loops on recv until exactly n bytes have arrived, advancing p past each partial read; a closed
// peer (0) or an error (negative) returns false, which Serve takes as the end of the session.
bool ReadAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A minimal server: answers every transmission at once, cmdServerReady after the handshake,
// and notes when each record frame (by sequence) finished arriving.
struct BenchServer {
  int listenFd = -1;
  std::uint16_t port = 0;
  std::mutex mutex;
  // Keyed by the 64-bit value at offset 9 of each record frame, which main matches against the
  // values from NextSequence; guarded by mutex because Serve writes it while main reads it.
  std::map<std::int64_t, Steady::time_point> arrived;
  // Counts cmdPoll frames; main reads it to see that the handshake is over and to count polls
  // while idle.
  std::atomic<int> polls{0};
  std::thread thread;

  // Binding to port 0 on loopback lets the kernel pick a free port, read back with getsockname;
  // the serving thread starts before the constructor returns, so the link can connect at once.
  BenchServer() {
    listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listenFd, 1);
    socklen_t len = sizeof a;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] { Serve(); });
  }
  // Shutting down the listening socket lets a Serve still blocked in accept return, so join can
  // finish.
  ~BenchServer() {
    ::shutdown(listenFd, SHUT_RDWR);
    thread.join();
    ::close(listenFd);
  }
  // Serves one connection only. Each frame is a fixed prefix whose int32 at offset 5 gives the
  // frame length; a length below 18 or above kMaxFrameLength ends the session. TCP_NODELAY keeps
  // replies from being held back, which would inflate the measured latency.
  void Serve() {
    const int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0) return;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<std::uint8_t> frame;
    for (;;) {
      std::uint8_t prefix[kPrefixSize];
      if (!ReadAll(fd, prefix, sizeof prefix)) break;
      const std::int32_t length = GetI32(prefix, 5);
      if (length < 18 || length > kMaxFrameLength) break;
      frame.resize(static_cast<std::size_t>(length));
      if (!ReadAll(fd, frame.data(), frame.size())) break;
      // The arrival time is taken as soon as the whole frame has been read, before any reply is
      // built.
      const auto now = Steady::now();
      const std::int32_t command = GetI32(frame, 1);
      if (command == static_cast<std::int32_t>(StationRecordType)) {
        std::lock_guard lock(mutex);
        arrived[GetI64(frame, 9)] = now;
      }
      if (command == cmdPoll) ++polls;
      // cmdDriverVersion gets cmdServerReady and any other command gets cmdPoll, sent as prefix
      // plus frame in one send; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
      const auto reply = BuildFrame(command == cmdDriverVersion ? cmdServerReady : cmdPoll, {}, 0);
      const auto p = BuildPrefix(static_cast<std::int32_t>(reply.size()));
      std::vector<std::uint8_t> bytes(p.begin(), p.end());
      bytes.resize(kPrefixSize + reply.size());
      std::copy(reply.begin(), reply.end(), bytes.begin() + kPrefixSize);
      if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(fd);
  }
};

double ThreadCpuSeconds(pthread_t thread) {
  clockid_t id;
  // Returns -1 when the thread's CPU clock cannot be obtained.
  if (pthread_getcpuclockid(thread, &id) != 0) return -1;
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

int IdleSeconds() {
  const char* s = std::getenv("BENCH_IDLE_SECONDS");
  // atoi yields 0 for a value that is not a number, which gives no idle wait.
  return s != nullptr ? std::atoi(s) : 30;
}

}  // namespace

int main() {
  // mkdtemp fills in the X's in place, so the template must be a writable array.
  char tmpl[] = "/tmp/server_link_bench.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  BenchServer server;
  WriteIniText(dir + "/rodirazid.ini", "ServerHost", "Port", std::to_string(server.port));

  SystemClock clock;
  PollLoop loop;
  NullView view;
  DriverState state;
  // With no outbox, frames are queued in memory only.
  ServerLink link(clock, loop, view, state, dir, nullptr, TcpConnectionFactory());
  link.Start();
  loop.RunUntil([&] { return server.polls.load() > 0; }, std::chrono::seconds(10));

  // Latency: one record every 5 ms, queued on the main thread as the decoders do.
  constexpr int kSamples = 1000;
  std::map<std::int64_t, Steady::time_point> queued;
  const std::vector<std::uint8_t> record(20, 0x11);
  int sent = 0;
  const auto timer = loop.StartTimer(5, [&] {
    if (sent >= kSamples) return;
    // The sequence is taken before QueueFrame so its key matches the one the server reads; 1000
    // samples at 5 ms take about 5 s.
    const std::int64_t seq = link.NextSequence();
    queued[seq] = Steady::now();
    link.QueueFrame(static_cast<std::int32_t>(StationRecordType), record);
    ++sent;
  });
  loop.RunUntil(
      [&] {
        std::lock_guard lock(server.mutex);
        return server.arrived.size() >= static_cast<std::size_t>(kSamples);
      },
      std::chrono::seconds(30));
  loop.KillTimer(timer);
  std::vector<double> us;
  {
    std::lock_guard lock(server.mutex);
    // Only arrivals with a matching queued time are counted.
    for (const auto& [seq, t] : server.arrived) {
      const auto q = queued.find(seq);
      if (q != queued.end()) {
        us.push_back(std::chrono::duration<double, std::micro>(t - q->second).count());
      }
    }
  }
  // Percentiles are read by index: with 1000 samples the median is us[500], p90 us[900] and p99
  // us[990]; upper_bound counts the samples over 10 000 us.
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    std::printf("QueueFrame to bytes at the server: %zu frames, median %.0f us, p99 %.0f us\n",
                us.size(), us[us.size() / 2], us[us.size() * 99 / 100]);
    std::printf("  p90 %.0f us, max %.0f us, over 10 ms: %zd\n", us[us.size() * 9 / 10], us.back(),
                static_cast<std::ptrdiff_t>(us.end() - std::upper_bound(us.begin(), us.end(), 10000.0)));
  }

  // Idle: connected and polling every 500 ms, nothing queued.
  const int pollsBefore = server.polls.load();
  const double cpuBefore = ThreadCpuSeconds(link.ThreadHandle());
  const auto idleStart = Steady::now();
  // The predicate is never true, so the loop runs for the whole idle period.
  loop.RunUntil([] { return false; }, std::chrono::seconds(IdleSeconds()));
  const double idleSeconds = std::chrono::duration<double>(Steady::now() - idleStart).count();
  const double cpu = ThreadCpuSeconds(link.ThreadHandle()) - cpuBefore;
  std::printf("Idle link thread over %.1f s: %.1f ms CPU (%.4f %% of a core), %d polls\n",
              idleSeconds, cpu * 1000, cpu / idleSeconds * 100, server.polls.load() - pollsBefore);

  loop.Quit();
  link.Stop();
  std::remove((dir + "/rodirazid.ini").c_str());
  ::rmdir(dir.c_str());
  return 0;
}
