// Outbox figures, on this machine's disk and loopback:
//  1. durability: how long Admit takes to return for a lone record, how long until the record
//     is on disk (p50/p99), and the rate of bursts of eight records (a CSM event's worth)
//     admitted back to back until they are on disk;
//  2. the way of a lone record to the server with and without the outbox (p50/p99);
//  3. the drain rate of 20 000 spool files against server-sim, acknowledging every record;
//  4. the whole program with 10, 10 000 and 100 000 waiting files and the server away: the
//     time from its start to its first connection attempt (the loop runs right after), and
//     the main thread's CPU time per 200 ms and its wake-ups at rest.
// Environment: BENCH_DRAIN_FILES (20000), BENCH_TICK_SECONDS (10), BENCH_TICK_FILES (the
// backlogs of part 4, "10,10000,100000"), BENCH_SETTLE_SECONDS (2: part 4's wait after the
// first connection before it measures).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/byte_io.h"
#include "core/driver_view.h"
#include "core/event_record.h"
#include "core/record_outbox.h"
#include "core/spool.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/poll_loop.h"
#include "server/server_link.h"

extern char** environ;

using namespace rodirazid;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

class NullView : public DriverView {
 public:
  void DrawActivityGlyph(std::uint8_t, std::int32_t) override {}
  void DrawServerGlyph(bool, std::int32_t) override {}
  void ShowStatus(const std::string&) override {}
};

int EnvInt(const char* name, int fallback) {
  const char* s = std::getenv(name);
  return s != nullptr ? std::atoi(s) : fallback;
}

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void PrintPercentiles(const char* what, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s p50 %7.3f ms   p99 %7.3f ms   max %7.3f ms   (%zu)\n", what, ms[ms.size() / 2],
              ms[ms.size() * 99 / 100], ms.back(), ms.size());
}

std::vector<std::uint8_t> Record(std::int32_t object) {
  std::vector<std::uint8_t> r(20, 0);
  PutI32(r, 0, object);
  r[19] = 6;
  return r;
}

bool ReadAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Answers every transmission at once (cmdServerReady after the handshake, cmdPoll otherwise)
// and notes when each record, by its object number, finished arriving.
struct BenchServer {
  int listenFd = -1;
  std::uint16_t port = 0;
  std::mutex mutex;
  std::map<std::int32_t, Steady::time_point> arrived;
  std::atomic<bool> ready{false};
  std::thread thread;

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
  ~BenchServer() {
    ::shutdown(listenFd, SHUT_RDWR);
    thread.join();
    ::close(listenFd);
  }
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
      const auto now = Steady::now();
      const std::int32_t command = GetI32(frame, 1);
      if (command == static_cast<std::int32_t>(StationRecordType)) {
        std::lock_guard lock(mutex);
        arrived[GetI32(frame, kHeaderSize)] = now;
      }
      if (command == cmdDriverVersion) ready = true;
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

std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& cwd,
            const std::vector<std::string>& env = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string oldCwd = fs::current_path();
  fs::current_path(cwd);
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> e = env;
  for (char** p = environ; *p != nullptr; ++p) e.emplace_back(*p);
  std::vector<char*> envp;
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn(&pid, a[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  fs::current_path(oldCwd);
  return pid;
}

// Ends a spawned process: SIGTERM, a wait of at most `bound`, then SIGKILL.
void End(pid_t pid, std::chrono::milliseconds bound = std::chrono::seconds(15)) {
  ::kill(pid, SIGTERM);
  const auto until = Steady::now() + bound;
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (Steady::now() >= until) {
      std::printf("(pid %d did not end within %lld ms: killed)\n", static_cast<int>(pid),
                  static_cast<long long>(bound.count()));
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void WriteSpoolFiles(const std::string& dir, int count) {
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    const auto bytes = SpoolFileBytes(StationRecordType, Record(190000 + i));
    std::ofstream(dir + "/" + std::to_string(100000 + i) + ".dd8", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
}

// CPU time of one thread of a process, in seconds (schedstat counts nanoseconds; the tick
// counts of /proc/<pid>/stat are too coarse for a tenth of a millisecond per tick).
double ThreadCpu(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
  double ns = -1;
  in >> ns;
  return ns / 1e9;
}

// How many times the thread has been put on a CPU: its wake-ups.
double ThreadRuns(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
  double ns = 0, waited = 0, runs = -1;
  in >> ns >> waited >> runs;
  return runs;
}

// ---- 1 and 2 ----------------------------------------------------------------------------

void Durability(const std::string& base) {
  SystemClock clock;
  const std::string spool = base + "/durable/";
  fs::create_directories(spool);
  RecordOutbox outbox(clock, spool, base + "/error.txt");
  outbox.WaitForScan(10000);
  // Admit returns at once; the writer tells when the record is on disk.
  std::vector<double> admit, durable;
  std::mutex mutex;
  std::condition_variable cv;
  for (int i = 0; i < 300; ++i) {
    const OutRecord r{StationRecordType, Record(i)};
    bool done = false;
    const auto t0 = Steady::now();
    outbox.AdmitWhole(std::span(&r, 1), [&] {
      std::lock_guard lock(mutex);
      durable.push_back(Ms(Steady::now() - t0));
      done = true;
      cv.notify_all();
    });
    admit.push_back(Ms(Steady::now() - t0));
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  PrintPercentiles("Admit, lone record, returns:", admit);
  PrintPercentiles("Admit, lone record, on disk after:", durable);

  // Records that arrive while a batch is being synced are synced together with the next:
  // the rate grows with the burst, one sync per writer batch.
  for (const int batch : {1, 8, 32}) {
    std::vector<OutRecord> records;
    for (int i = 0; i < batch; ++i)
      records.push_back({CsmRecordType, std::vector<std::uint8_t>(29, 1)});
    int admitted = 0;
    const auto t0 = Steady::now();
    while (Steady::now() - t0 < std::chrono::seconds(2)) {
      // Kept within what the writer takes: the memory bound is not what is measured here.
      if (outbox.Held() > 20000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      outbox.Admit(records);
      admitted += batch;
    }
    outbox.WaitUntilWritten(60000);
    std::printf("Batches of %2d back to back, until on disk:   %.0f records/s\n", batch,
                admitted / std::chrono::duration<double>(Steady::now() - t0).count());
  }
  outbox.WaitUntilWritten(10000);
  fs::remove_all(spool);
}

void WayToServer(const std::string& base) {
  for (const bool withOutbox : {false, true}) {
    SystemClock clock;
    PollLoop loop;
    NullView view;
    DriverState state;
    BenchServer server;
    const std::string dir = base + (withOutbox ? "/way-outbox" : "/way-plain");
    fs::create_directories(dir + "/spool");
    WriteIniText(dir + "/rodirazid.ini", "ServerHost", "Port", std::to_string(server.port));
    std::unique_ptr<RecordOutbox> outbox;
    if (withOutbox) outbox = std::make_unique<RecordOutbox>(clock, dir + "/spool/", dir + "/e.txt");
    ServerLink link(clock, loop, view, state, dir, outbox.get(), TcpConnectionFactory());
    link.Start();
    loop.RunUntil([&] { return server.ready.load(); }, std::chrono::seconds(10));
    loop.RunUntil([] { return false; }, std::chrono::milliseconds(100));
    std::map<std::int32_t, Steady::time_point> sent;
    for (int i = 0; i < 300; ++i) {
      const auto rec = Record(i);
      sent[i] = Steady::now();
      if (withOutbox) {
        const OutRecord r{StationRecordType, rec};
        outbox->Admit(std::span(&r, 1));
      } else {
        link.QueueFrame(static_cast<std::int32_t>(StationRecordType), rec);
      }
      loop.RunUntil([] { return false; }, std::chrono::milliseconds(10));
    }
    loop.RunUntil(
        [&] {
          std::lock_guard lock(server.mutex);
          return server.arrived.size() >= 300;
        },
        std::chrono::seconds(10));
    std::vector<double> ms;
    {
      std::lock_guard lock(server.mutex);
      for (const auto& [object, t] : server.arrived) ms.push_back(Ms(t - sent[object]));
    }
    PrintPercentiles(withOutbox ? "Lone record to the server, through the outbox:"
                                : "Lone record to the server, queued in memory:",
                     ms);
    loop.Quit();
    link.Stop();
  }
}

// ---- 3 ----------------------------------------------------------------------------------

void Drain(const std::string& base, const std::string& simPath) {
  const int files = EnvInt("BENCH_DRAIN_FILES", 20000);
  const std::string dir = base + "/drain";
  WriteSpoolFiles(dir + "/spool", files);
  const std::uint16_t port = FreePort();
  const pid_t sim = Spawn({simPath, "--listen", "127.0.0.1", "--port", std::to_string(port)}, dir);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  WriteIniText(dir + "/rodirazid.ini", "ServerHost", "Port", std::to_string(port));

  SystemClock clock;
  PollLoop loop;
  NullView view;
  DriverState state;
  const auto scanStart = Steady::now();
  RecordOutbox outbox(clock, dir + "/spool/", dir + "/error.txt");
  outbox.WaitForScan(60000);
  std::printf("Start-up scan of %d spool files (outbox thread): %.0f ms\n", files,
              Ms(Steady::now() - scanStart));
  ServerLink link(clock, loop, view, state, dir, &outbox, TcpConnectionFactory());
  const auto t0 = Steady::now();
  link.Start();
  loop.RunUntil([&] { return link.ServerLinkUp(); }, std::chrono::seconds(10));
  const auto up = Steady::now();
  loop.RunUntil([&] { return outbox.Waiting() == 0; }, std::chrono::seconds(300));
  const double seconds = std::chrono::duration<double>(Steady::now() - up).count();
  const std::size_t left = ListFiles(dir + "/spool/", ".dd8").size();
  std::printf(
      "Drain of %d spool files against server-sim:   %.1f s, %.0f records/s, %zu left "
      "(connect %.0f ms)\n",
      files, seconds, (files - static_cast<double>(left)) / seconds, left, Ms(up - t0));
  loop.Quit();
  link.Stop();
  End(sim);
  fs::remove_all(dir);
}

// ---- 4 ----------------------------------------------------------------------------------

void Program(const std::string& base, const std::string& programPath, int files) {
  const std::string dir = base + "/program-" + std::to_string(files);
  WriteSpoolFiles(dir + "/spool", files);
  fs::create_directories(dir + "/xdg");
  fs::permissions(dir + "/xdg", fs::perms::owner_all);
  fs::copy_file(programPath, dir + "/rodirazid");
  // A listener that takes the first connection and then goes away: the server is away and
  // the files stay waiting while the ticks are measured.
  const int listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listenFd, 1);
  socklen_t len = sizeof a;
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
  std::ofstream(dir + "/rodirazid.ini") << "[main]\r\nFirstNumber=19\r\nPathForSoob=spool/"
                                           "\r\n[ServerHost]\r\nAddress=127.0.0.1\r\nPort="
                                        << ntohs(a.sin_port) << "\r\n";

  const auto t0 = Steady::now();
  const pid_t pid = Spawn({dir + "/rodirazid"}, dir,
                          {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + dir + "/xdg"});
  pollfd p{listenFd, POLLIN, 0};
  const bool connected = ::poll(&p, 1, 20000) == 1;
  const double startMs = Ms(Steady::now() - t0);
  if (connected) ::close(::accept(listenFd, nullptr, nullptr));
  ::close(listenFd);

  const int seconds = EnvInt("BENCH_TICK_SECONDS", 10);
  // Start-up work settles (the window, the scan's index); BENCH_SETTLE_SECONDS, 2 by default.
  std::this_thread::sleep_for(std::chrono::seconds(EnvInt("BENCH_SETTLE_SECONDS", 2)));
  const double before = ThreadCpu(pid, pid);
  const double runsBefore = ThreadRuns(pid, pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = ThreadCpu(pid, pid) - before;
  const double runs = ThreadRuns(pid, pid) - runsBefore;
  const double ticks = seconds * 1000.0 / 200.0;
  std::printf(
      "Program, %6d files: start to first connect %6.0f ms; main thread %.3f ms CPU per "
      "tick (%.3f %% of a core, %.1f wake-ups/s)\n",
      files, connected ? startMs : -1.0, cpu * 1000 / ticks, cpu / seconds * 100, runs / seconds);
  End(pid);
  fs::remove_all(dir);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/outbox_bench.XXXXXX";
  const std::string base = ::mkdtemp(tmpl);
  Durability(base);
  WayToServer(base);
  Drain(base, SERVER_SIM_PATH);
  const char* tickFiles = std::getenv("BENCH_TICK_FILES");
  std::stringstream list(tickFiles != nullptr ? tickFiles : "10,10000,100000");
  for (std::string item; std::getline(list, item, ',');) {
    if (!item.empty()) Program(base, RODIRAZID_PATH, std::atoi(item.c_str()));
  }
  fs::remove_all(base);
  return 0;
}
