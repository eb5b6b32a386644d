// The simulator features the chaos test relies on: server-sim's refusals of records,
// csm-sim's numbered events with the line that says the driver took each, and the end of
// every simulator on a signal wherever it waits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/byte_io.h"
#include "core/event_record.h"
#include "platform/clock.h"
#include "server/frames.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::FirstMatch;
using testing::ReadText;
using testing::TempDir;
using testing::WaitFor;

// The port server-sim printed that it listens on; 0 when it printed none.
int ListeningPort(const std::string& log) {
  const std::string port = FirstMatch(ReadText(log), R"(listening [0-9.]+:([0-9]+))");
  return port.empty() ? 0 : std::stoi(port);
}

// A non-blocking connection to the loopback port; with `bufferBytes`, its socket buffers are
// that small. -1 when it cannot be made.
int ConnectTo(int port, int bufferBytes = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (bufferBytes > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// A record frame as the driver sends it, prefix included.
std::vector<std::uint8_t> Transmission(std::uint32_t type,
                                       const std::vector<std::uint8_t>& record) {
  const FrameBytes frame = BuildFrame(static_cast<std::int32_t>(type), record, 1);
  const auto prefix = BuildPrefix(static_cast<std::int32_t>(frame.size()));
  std::vector<std::uint8_t> bytes(prefix.size() + frame.size());
  std::copy(prefix.begin(), prefix.end(), bytes.begin());
  std::copy(frame.begin(), frame.end(), bytes.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
  return bytes;
}

// Reads exactly n bytes within the bound; gives up early once `hopeless` holds.
bool ReadExactly(int fd, std::uint8_t* out, std::size_t n, std::chrono::milliseconds bound,
                 const std::function<bool()>& hopeless = {}) {
  std::size_t got = 0;
  WaitFor(
      [&] {
        const ssize_t r = read(fd, out + got, n - got);
        if (r > 0) got += static_cast<std::size_t>(r);
        return got == n || (hopeless && hopeless());
      },
      bound);
  return got == n;
}

// One exchange with server-sim: a record frame out, the reply's command back; none when
// `unanswered` says the simulator left the frame without a reply (its log tells so at once),
// or when no reply came within 10 s.
std::optional<std::int32_t> Exchange(int fd, std::uint32_t type, std::vector<std::uint8_t> record,
                                     const std::function<bool()>& unanswered) {
  const auto bytes = Transmission(type, record);
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return {};
  std::array<std::uint8_t, kPrefixSize> replyPrefix{};
  if (!ReadExactly(fd, replyPrefix.data(), replyPrefix.size(), 10s, unanswered)) return {};
  const PrefixInfo info = ParsePrefix(replyPrefix);
  if (!info.accepted || info.frameLength < static_cast<std::int32_t>(kHeaderSize)) return {};
  std::vector<std::uint8_t> reply(static_cast<std::size_t>(info.frameLength));
  if (!ReadExactly(fd, reply.data(), reply.size(), 5s)) return {};
  const auto parsed = ParseReply(reply);
  if (!parsed) return {};
  return parsed->command;
}

std::vector<std::uint8_t> StationRecordAged(const Clock& clock, std::chrono::milliseconds age) {
  std::vector<std::uint8_t> r(20, 0);
  PutF64(r, 11, clock.Now() - static_cast<double>(age.count()) / kMsPerDay);
  return r;
}

std::vector<std::uint8_t> CsmRecordAged(const Clock& clock, std::chrono::milliseconds age) {
  std::vector<std::uint8_t> r(29, 0);
  PutF64(r, 18, clock.Now() - static_cast<double>(age.count()) / kMsPerDay);
  return r;
}

// A refused record gets no reply at all.
TEST(ServerSim, RefusesOldRecordsOrAShareOfThem) {
  struct Case {
    std::vector<std::string> options;
    bool csm;
    std::chrono::milliseconds age;
    std::optional<std::int32_t> reply;
  };
  const std::vector<Case> cases = {
      {{"--refuse-replays", "2000"}, false, 0ms, cmdReplayAccepted},
      {{"--refuse-replays", "2000"}, false, 10s, std::nullopt},
      {{"--refuse-replays", "2000"}, true, 500ms, cmdReplayAccepted},
      {{"--refuse-replays", "2000"}, true, 1h, std::nullopt},
      {{"--refuse-share", "100"}, false, 0ms, std::nullopt},
      {{"--refuse-share", "0"}, true, 1h, cmdReplayAccepted},
  };
  TempDir dir;
  SystemClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[0] + " " + c.options[1] + (c.csm ? " csm" : " station") + " aged " +
                 std::to_string(c.age.count()) + " ms");
    std::vector<std::string> args{SERVER_SIM_PATH, "--port", "0"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::filesystem::remove(dir / "server.log");  // each case reads its own listening line
    Child sim(dir.path(), args, dir / "server.log");
    ASSERT_TRUE(WaitFor(
        [&] { return ReadText(dir / "server.log").find("listening") != std::string::npos; }, 10s));
    const int fd = ConnectTo(ListeningPort(dir / "server.log"));
    ASSERT_GE(fd, 0);
    const auto refused = [&] {
      return ReadText(dir / "server.log").find("none (refused)") != std::string::npos;
    };
    const auto reply =
        c.csm ? Exchange(fd, CsmRecordType, CsmRecordAged(clock, c.age), refused)
              : Exchange(fd, StationRecordType, StationRecordAged(clock, c.age), refused);
    close(fd);
    EXPECT_EQ(reply, c.reply);
  }
}

// Plays the driver on csm-sim's line: EOT to every ENQ, then ACK (or NAK when `refuse` says
// so) to the frame. Returns the frames received, in order.
std::vector<std::vector<std::uint8_t>> TakeFrames(int fd, std::size_t count,
                                                  const std::function<bool(std::size_t)>& refuse) {
  std::vector<std::vector<std::uint8_t>> frames;
  WaitFor(
      [&] {
        std::uint8_t b = 0;
        if (read(fd, &b, 1) != 1 || b != 0x05) return frames.size() >= count;
        const std::uint8_t eot = 0x04;
        if (write(fd, &eot, 1) != 1) return true;
        std::uint8_t length = 0;
        if (!ReadExactly(fd, &length, 1, 2s)) return true;
        std::vector<std::uint8_t> frame(length + 2u);
        frame[0] = length;
        if (!ReadExactly(fd, frame.data() + 1, length + 1u, 2s)) return true;
        const std::uint8_t answer = refuse(frames.size()) ? 0x15 : 0x06;
        if (write(fd, &answer, 1) != 1) return true;
        frames.push_back(frame);
        return frames.size() >= count;
      },
      10s);
  return frames;
}

TEST(CsmSim, SendsNumberedEventsAndTellsWhichTheDriverTook) {
  TempDir dir;
  Child sim(dir.path(),
            {CSM_SIM_PATH, "--numbered", "3", "--first", "7", "--interval", "0", "--silence", "0"},
            dir / "csm.log");
  ASSERT_TRUE(
      WaitFor([&] { return ReadText(dir / "csm.log").find("pty: ") != std::string::npos; }, 10s));
  const int fd = open(FirstMatch(ReadText(dir / "csm.log"), R"(pty: (\S+))").c_str(),
                      O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The restore, object 7 refused, the restore again, then objects 7, 8 and 9 taken.
  const auto frames = TakeFrames(fd, 6, [](std::size_t i) { return i == 1; });
  close(fd);
  ASSERT_EQ(frames.size(), 6u);
  std::vector<int> types, objects;
  for (const auto& f : frames) {
    types.push_back(f[2]);
    if (f[2] == 5) objects.push_back((f[4] | f[5] << 8) + 1);  // the line carries one less
  }
  EXPECT_EQ(types, (std::vector<int>{0xFF, 5, 0xFF, 5, 5, 5}));
  EXPECT_EQ(objects, (std::vector<int>{7, 7, 8, 9}));
  ASSERT_TRUE(WaitFor(
      [&] {
        return ReadText(dir / "csm.log").find("(object 9) acknowledged") != std::string::npos;
      },
      5s));
  const std::string log = ReadText(dir / "csm.log");
  EXPECT_NE(log.find("(object 7) refused"), std::string::npos) << log;
  for (const char* taken : {"(object 7) acknowledged", "(object 8) acknowledged"}) {
    EXPECT_NE(log.find(taken), std::string::npos) << log;
  }
}

// Whether the process sleeps in the kernel, waiting for something.
bool Sleeping(pid_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// A simulator brought to one of the places where it waits, with what the test holds meanwhile.
struct Waiting {
  std::unique_ptr<Child> sim;
  std::vector<int> held;  // descriptors the test keeps open until the end
  ~Waiting() {
    for (const int fd : held) close(fd);
  }
};

// Opens the simulator's pseudo-terminal, named on a line of its output, as the driver would.
int OpenTerminal(const std::string& output, const std::string& pattern) {
  return open(FirstMatch(output, pattern).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// Every simulator ends at once on SIGTERM (SIGINT too) wherever it waits, with exit status 0:
// the signal itself cuts the wait short, even one begun just after the signal came (the
// SIGALRM that would end a simulator held elsewhere gives another status).
TEST(Simulators, EndOnASignalWhereverTheyWait) {
  TempDir dir;
  const std::string log = dir / "sim.log";
  auto startLogged = [&](std::vector<std::string> args, Waiting& w) {
    std::filesystem::remove(log);
    w.sim = std::make_unique<Child>(dir.path(), std::move(args), log);
  };
  auto logHas = [&](const std::string& text) {
    return ReadText(log).find(text) != std::string::npos;
  };
  struct Case {
    const char* name;
    int signal;
    // Starts the simulator and returns once it waits where the case says.
    std::function<bool(Waiting&)> bringToWait;
  };
  const std::vector<Case> cases = {
      {"server-sim in accept", SIGTERM,
       [&](Waiting& w) {
         startLogged({SERVER_SIM_PATH, "--port", "0"}, w);
         return WaitFor([&] { return logHas("listening") && Sleeping(w.sim->Pid()); }, 10s);
       }},
      {"server-sim reading a connection", SIGTERM,
       [&](Waiting& w) {
         startLogged({SERVER_SIM_PATH, "--port", "0"}, w);
         if (!WaitFor([&] { return ListeningPort(log) != 0; }, 10s)) return false;
         w.held.push_back(ConnectTo(ListeningPort(log)));
         return WaitFor([&] { return logHas("connected") && Sleeping(w.sim->Pid()); }, 10s);
       }},
      {"server-sim delaying a reply", SIGINT,
       [&](Waiting& w) {
         startLogged({SERVER_SIM_PATH, "--port", "0", "--delay", "600000"}, w);
         if (!WaitFor([&] { return ListeningPort(log) != 0; }, 10s)) return false;
         const int fd = ConnectTo(ListeningPort(log));
         w.held.push_back(fd);
         const auto bytes = Transmission(StationRecordType, std::vector<std::uint8_t>(20, 0));
         if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
           return false;
         }
         return WaitFor([&] { return logHas("#1 ") && Sleeping(w.sim->Pid()); }, 10s);
       }},
      {"server-sim writing to a driver that reads nothing", SIGTERM,
       [&](Waiting& w) {
         startLogged({SERVER_SIM_PATH, "--port", "0"}, w);
         if (!WaitFor([&] { return ListeningPort(log) != 0; }, 10s)) return false;
         const int fd = ConnectTo(ListeningPort(log), 4096);
         w.held.push_back(fd);
         // Polls, each answered, until the replies fill both buffers and the simulator stops
         // taking more: it waits to write.
         const auto poll = Transmission(static_cast<std::uint32_t>(cmdPoll), {});
         std::size_t sent = 0;
         return WaitFor(
             [&] {
               for (;;) {
                 const ssize_t n = write(fd, poll.data() + sent, poll.size() - sent);
                 if (n <= 0) break;
                 sent = (sent + static_cast<std::size_t>(n)) % poll.size();
               }
               return errno == EAGAIN && Sleeping(w.sim->Pid());
             },
             20s);
       }},
      {"station-sim waiting for its terminal to be opened", SIGTERM,
       [&](Waiting& w) {
         startLogged({STATION_SIM_PATH, "123,45,678,25"}, w);
         return WaitFor([&] { return logHas("pty ") && Sleeping(w.sim->Pid()); }, 10s);
       }},
      {"station-sim writing to a terminal nobody reads", SIGTERM,
       [&](Waiting& w) {
         startLogged({STATION_SIM_PATH, "--no-wait", "--random", "0", "--interval", "0", "--baud",
                      "0", "--seed", "1"},
                     w);
         if (!WaitFor([&] { return logHas("pty "); }, 10s)) return false;
         const int line = OpenTerminal(ReadText(log), R"(pty (\S+))");
         w.held.push_back(line);
         // The terminal's buffer fills, and then nothing more comes.
         int before = -1;
         return line >= 0 && WaitFor(
                                 [&] {
                                   int queued = 0;
                                   ioctl(line, FIONREAD, &queued);
                                   const bool full =
                                       queued > 0 && queued == before && Sleeping(w.sim->Pid());
                                   before = queued;
                                   return full;
                                 },
                                 10s);
       }},
      {"station-sim waiting for its standard input", SIGINT,
       [&](Waiting& w) {
         w.sim = std::make_unique<Child>(
             std::vector<std::string>{STATION_SIM_PATH, "--no-wait", "--wait-stdin", "1,23,4,5"});
         return w.sim->ReadLine(10s).rfind("pty ", 0) == 0 &&
                WaitFor([&] { return Sleeping(w.sim->Pid()); }, 10s);
       }},
      {"station-sim holding its terminal after the last message", SIGTERM,
       [&](Waiting& w) {
         startLogged({STATION_SIM_PATH, "--no-wait", "123,45,678,25"}, w);
         return WaitFor([&] { return logHas("sent ") && Sleeping(w.sim->Pid()); }, 10s);
       }},
      {"csm-sim offering to nobody", SIGTERM,
       [&](Waiting& w) {
         startLogged({CSM_SIM_PATH}, w);
         return WaitFor([&] { return logHas("pty: ") && Sleeping(w.sim->Pid()); }, 10s);
       }},
      {"csm-sim waiting for a silent driver", SIGINT,
       [&](Waiting& w) {
         startLogged({CSM_SIM_PATH, "--baud", "9600"}, w);
         if (!WaitFor([&] { return logHas("pty: "); }, 10s)) return false;
         w.held.push_back(OpenTerminal(ReadText(log), R"(pty: (\S+))"));
         return w.held.back() >= 0 && WaitFor([&] { return Sleeping(w.sim->Pid()); }, 10s);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Waiting w;
    ASSERT_TRUE(c.bringToWait(w)) << ReadText(log);
    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_TRUE(w.sim->Stop(10s, c.signal)) << "still running: killed";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - signalled);
    const int status = w.sim->ExitStatus();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "wait status " << status << " after " << took.count() << " ms";
    std::printf("%s: ended %lld ms after the signal\n", c.name,
                static_cast<long long>(took.count()));
  }
}

}  // namespace
}  // namespace rodirazid
