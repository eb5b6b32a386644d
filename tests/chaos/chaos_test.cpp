// The chaos test: the real program, killed with SIGKILL at random moments and started again
// in the same directory, receives numbered station messages (written by the test to a
// pseudo-terminal) and numbered CSM events (csm-sim on another pseudo-terminal), while the
// message server (server-sim) goes away and comes back, refuses replayed or random records,
// answers late, or falls silent. At the end, with the server up and acknowledging, every
// station message the program could have taken and every CSM event it acknowledged must have
// been acknowledged by the server at least once, and no station record may carry a message
// that was never sent. A station message that the test's own writer broke (it stalled inside
// it for longer than a pause of the line, as happens on a loaded machine) is not the
// program's loss: it, and the messages the program held in the same run with it, may be
// reported as damaged instead.
//
// CHAOS_SEED=N replays one fault schedule (the traffic itself depends on timing);
// CHAOS_SECONDS=N sets the length of the fault phase (default 65); CHAOS_PROGRAM=PATH runs
// another build of the program against this build's simulators.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using namespace std::chrono_literals;

// A station message written this shortly before a kill may still have been in the serial
// driver, in the program's packet clock or in memory waiting for the spool writer (which may
// be in the middle of an earlier batch's syncs on a loaded disk): the line has no
// acknowledgement.
constexpr Ms kInFlightWindow = 500ms;
// The program holds the messages of an unbroken stream until the line pauses or goes quiet
// (40 ms without a byte): a message counts as settled once the line has been this long
// without a byte after it.
constexpr Ms kLineQuiet = 60ms;
// A gap of more than this inside a message is a pause of the line: the program cannot tell
// where that message ends, and rightly reports its bytes as damaged instead of decoding them.
constexpr Ms kPauseInside = 20ms;
// After a message it broke that way, the writer leaves the line quiet this long, so that the
// tail of that message stays a run of its own. (A line that stops inside two messages of one
// unbroken run can glue their halves into what looks like a whole message: nothing on the
// line tells that from a message, and the test's writer does not make such a line.)
constexpr Ms kQuietAfterBroken = 100ms;
// The program drops whatever waits on the line when it opens the port: messages go out only
// once the port has been open this long.
constexpr Ms kSettleAfterOpen = 500ms;
// How long the final wait for the server's acknowledgements may last.
constexpr Ms kSettleBound = 30s;
// Traffic goes on this long after the last fault, so the calm state is exercised as well.
constexpr Ms kCalmTraffic = 3s;

constexpr std::int32_t kFirstNumber = 19;
constexpr std::int32_t kObjectBase = kFirstNumber * 10000;
constexpr const char* kStationCode = "C5";  // the event code that marks the test's messages
constexpr std::uint32_t kStationRecordType = 0x03000020;
constexpr std::uint32_t kCsmRecordType = 0x03000038;

using testing::Child;
using testing::ReadText;
using testing::WaitFor;

long Millis(Steady::duration d) { return std::chrono::duration_cast<Ms>(d).count(); }

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// --- The station line: the test is the station receiver, on a pseudo-terminal.

using StationBytes = std::array<std::uint8_t, 12>;

// Station message number n (from 1) as digits the decoder reads back: object n % 1000,
// extra (n / 1000) % 100, item n / 100000 (below 256, so the record keeps it whole).
StationBytes StationMessage(long n) {
  const int object = static_cast<int>(n % 1000), extra = static_cast<int>(n / 1000 % 100),
            item = static_cast<int>(n / 100000);
  const int code1 = 0xC, code2 = 0x5;  // kStationCode
  StationBytes b{};
  b[5] = static_cast<std::uint8_t>((object / 100) << 4 | (object / 10 % 10));
  b[6] = static_cast<std::uint8_t>((object % 10) << 4 | code1);
  b[7] = static_cast<std::uint8_t>(code2 << 4 | (item / 100));
  b[8] = static_cast<std::uint8_t>((item / 10 % 10) << 4 | (item % 10));
  b[9] = static_cast<std::uint8_t>((extra / 10) << 4 | (extra % 10));
  return b;
}

class StationLine {
 public:
  StationLine() {
    int slave = -1;
    char name[256];
    if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) return;
    termios tio{};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    // Closed here, so a hang-up on the master tells whether the program holds the port.
    close(slave);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    path_ = name;
  }
  ~StationLine() {
    if (master_ >= 0) close(master_);
  }

  bool Ok() const { return master_ >= 0; }
  const std::string& Path() const { return path_; }

  // Whether some program has the terminal open.
  bool HeldOpen() {
    pollfd p{master_, POLLIN, 0};
    poll(&p, 1, 0);
    if (p.revents & POLLIN) {
      std::uint8_t sink[256];  // the program sends nothing; whatever comes is dropped
      while (read(master_, sink, sizeof sink) > 0) {
      }
    }
    return !(p.revents & POLLHUP);
  }

  // Whether process `pid` has the terminal open. On a shared machine another program may
  // open a recycled terminal name (a driver retrying a device it lost, say); bytes written
  // then are that program's, not the tested one's.
  bool HeldBy(pid_t pid) const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code lec;
      if (fs::read_symlink(e.path(), lec) == path_) return true;
    }
    return false;
  }

  std::size_t Write(const std::uint8_t* bytes, std::size_t n) {
    const ssize_t w = write(master_, bytes, n);
    return w > 0 ? static_cast<std::size_t>(w) : 0;
  }

 private:
  int master_ = -1;
  std::string path_;
};

struct SentStation {
  long number = 0;
  int round = 0;
  Steady::time_point writtenAt;                  // when its last byte went out
  std::optional<Steady::time_point> quietAfter;  // when the line was then kLineQuiet without a byte
  bool broken = false;  // the writer left a gap of more than kPauseInside inside it
};

// Writes numbered messages while the program holds the port: single messages, several in
// one write (they come as one longer packet), and some paced at the line's speed, about a
// byte a millisecond, so the packet clock may cut them anywhere. On a loaded machine the
// writer itself stalls now and then, also inside a message; it knows when it wrote each byte,
// and a message with a gap of more than kPauseInside inside it is marked broken.
class StationWriter {
 public:
  StationWriter(StationLine& line, std::uint64_t seed) : line_(line), random_(seed) {}

  // One step of the writer, called about every millisecond; `program` is the tested
  // program's process, or -1 while there is none.
  void Step(Steady::time_point now, pid_t program, int round, bool trafficOn) {
    if (now - lastWriteEnd_ >= kLineQuiet) {
      for (; quietMarked_ < sent_.size(); ++quietMarked_) {
        sent_[quietMarked_].quietAfter = lastWriteEnd_ + kLineQuiet;
      }
    }
    if (program != holderPid_ || now >= nextHolderLook_) {
      holderPid_ = program;
      heldByProgram_ = program > 0 && line_.HeldBy(program);
      nextHolderLook_ = now + 50ms;
    }
    const bool open = program > 0 && line_.HeldOpen() && heldByProgram_;
    if (!open) {
      openSince_.reset();
      Abort();
      return;
    }
    if (!openSince_) openSince_ = now;
    if (now - *openSince_ < kSettleAfterOpen) return;
    if (pending_.empty()) {
      if (!trafficOn || now < nextAt_) return;
      Compose();
      nextAt_ = now + Ms(std::uniform_int_distribution<int>(40, 260)(random_));
    }
    if (now < nextByteAt_) return;
    const std::size_t want = paced_ ? 1 : pending_.size();
    const auto before = Steady::now();
    const std::size_t done = line_.Write(pending_.data(), want);
    const auto after = Steady::now();
    if (done == 0) return;
    // The gap before these bytes is at most the time from the start of the write before
    // to the end of this one.
    if (written_ % kMessageBytes != 0 && after - lastWriteStart_ > kPauseInside) {
      brokenNow_ = true;
    }
    lastWriteStart_ = before;
    lastWriteEnd_ = after;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(done));
    written_ += done;
    nextByteAt_ = now + (paced_ ? 1ms : 0ms);
    // Messages whose last byte is out now count as written.
    while (!owners_.empty() && written_ >= owners_.front().first) {
      sent_.push_back({owners_.front().second, round, after, std::nullopt, brokenNow_});
      if (brokenNow_) nextByteAt_ = after + kQuietAfterBroken;
      brokenNow_ = false;
      owners_.erase(owners_.begin());
    }
  }

  // The program was killed: the rest of a message being written is dropped, and the message
  // with it (its first bytes stay in the line, which the program clears when it opens).
  void Abort() {
    cut_ += static_cast<long>(owners_.size());
    owners_.clear();
    pending_.clear();
    brokenNow_ = false;
  }

  bool Idle() const { return pending_.empty(); }
  const std::vector<SentStation>& Written() const { return sent_; }
  long Cut() const { return cut_; }
  // Every number it has given a message, written whole or not: 1 to this.
  long LastNumber() const { return lastNumber_; }
  long Paced() const { return pacedCount_; }
  long InGroups() const { return groupedCount_; }

 private:
  // The next write: 40 % one message, 20 % one paced, 20 % two to five in one write, 20 %
  // two to five paced.
  void Compose() {
    const int kind = std::uniform_int_distribution<int>(0, 9)(random_);
    const bool group = kind >= 6;
    const int count = group ? std::uniform_int_distribution<int>(2, 5)(random_) : 1;
    paced_ = kind == 4 || kind == 5 || kind >= 8;
    written_ = 0;
    for (int i = 0; i < count; ++i) {
      const auto bytes = StationMessage(++lastNumber_);
      pending_.insert(pending_.end(), bytes.begin(), bytes.end());
      owners_.emplace_back(pending_.size(), lastNumber_);
    }
    if (paced_) pacedCount_ += count;
    if (count > 1) groupedCount_ += count;
  }

  static constexpr std::size_t kMessageBytes = 12;

  StationLine& line_;
  std::mt19937_64 random_;
  std::optional<Steady::time_point> openSince_;
  pid_t holderPid_ = -1;  // the program whose holding of the terminal was looked at last
  bool heldByProgram_ = false;
  Steady::time_point nextHolderLook_{};
  Steady::time_point nextAt_{}, nextByteAt_{};
  std::vector<std::uint8_t> pending_;
  std::vector<std::pair<std::size_t, long>> owners_;  // end offset in the write, number
  std::size_t written_ = 0;
  bool paced_ = false;
  bool brokenNow_ = false;  // the message being written has a pause inside
  Steady::time_point lastWriteStart_{}, lastWriteEnd_{};  // of the last write that wrote bytes
  std::size_t quietMarked_ = 0;                           // sent_ before this have their quietAfter
  long lastNumber_ = 0;
  long cut_ = 0, pacedCount_ = 0, groupedCount_ = 0;
  std::vector<SentStation> sent_;
};

// When the program's capture log grew: it appends every packet's bytes as the packet clock
// hands them over, before decoding, so a message is in it once the program has read it. On a
// loaded machine that can be long after the message was written.
class CaptureWatch {
 public:
  explicit CaptureWatch(std::string path) : path_(std::move(path)) {}

  void Look(Steady::time_point now) {
    struct stat st {};
    if (stat(path_.c_str(), &st) != 0) return;
    const auto size = static_cast<std::size_t>(st.st_size);
    if (growth_.empty() || growth_.back().second < size) growth_.emplace_back(now, size);
  }
  // When the log first held `size` bytes, as far as it was looked at.
  std::optional<Steady::time_point> HeldBy(std::size_t size) const {
    for (const auto& [at, held] : growth_) {
      if (held >= size) return at;
    }
    return std::nullopt;
  }

 private:
  const std::string path_;
  std::vector<std::pair<Steady::time_point, std::size_t>> growth_;
};

// --- What the program reported as damaged station bytes, found again in its capture log.

// One status line of station bytes given up: "… байты не обработаны (байтов: N): HEX. Они
// есть в журнале приёма." HEX holds every byte when N is 48 or less, else the first 36 and
// the last 12 around "…".
struct DamageReport {
  std::size_t size = 0;
  std::string head, tail;  // tail empty when head holds every byte
};

std::vector<DamageReport> DamageReports(const std::string& log) {
  std::vector<DamageReport> out;
  const std::string mark = "байты не обработаны (байтов: ";
  for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    const char* p = log.c_str() + at + mark.size();
    char* end = nullptr;
    const unsigned long size = std::strtoul(p, &end, 10);
    const auto hexAt = static_cast<std::size_t>(end - log.c_str()) + 3;
    const auto hexEnd = log.find(". Они есть", hexAt);
    if (end == p || log.compare(hexAt - 3, 3, "): ") != 0 || hexEnd == std::string::npos) {
      continue;
    }
    DamageReport r;
    r.size = size;
    std::string* part = &r.head;
    std::istringstream words(log.substr(hexAt, hexEnd - hexAt));
    for (std::string w; words >> w;) {
      if (w.size() == 2) {
        part->push_back(static_cast<char>(std::stoul(w, nullptr, 16)));
      } else {
        part = &r.tail;  // "…"
      }
    }
    if (r.head.size() + r.tail.size() == (r.tail.empty() ? size : 48)) out.push_back(r);
  }
  return out;
}

// The stretches of the capture log [from, to) that a report can stand for: every place where
// its bytes are found (short reports, say two zero bytes, fit many places).
std::vector<std::pair<std::size_t, std::size_t>> Places(const std::string& capture,
                                                        const DamageReport& r) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (r.head.empty()) return out;
  for (auto at = capture.find(r.head); at != std::string::npos; at = capture.find(r.head, at + 1)) {
    if (at + r.size > capture.size()) break;
    if (!r.tail.empty() && capture.compare(at + r.size - r.tail.size(), r.tail.size(), r.tail)) {
      continue;
    }
    out.emplace_back(at, at + r.size);
  }
  return out;
}

// Which station messages that did not arrive the program gave up with reason: a message the
// writer broke (a gap of more than a pause inside it) whose bytes the program reported as
// damaged, or a message whose bytes lie whole in a reported stretch that also holds bytes of
// such a broken message (the program held them in the same unbroken run, whose count the
// broken message spoiled). The others are lost.
struct StationExcuses {
  std::set<long> brokenReported, withBroken;
  long brokenUnreported = 0;  // broken, neither arrived nor reported
};

StationExcuses ExcuseStation(const std::vector<SentStation>& written,
                             const std::function<bool(long)>& arrived, const std::string& capture,
                             const std::string& programLog) {
  std::vector<std::pair<std::size_t, std::size_t>> reported;
  for (const DamageReport& r : DamageReports(programLog)) {
    for (const auto& place : Places(capture, r)) reported.push_back(place);
  }
  auto placeOf = [&](long n) {
    const auto bytes = StationMessage(n);
    return capture.find(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  };
  std::vector<std::size_t> brokenAt;
  for (const SentStation& m : written) {
    if (!m.broken) continue;
    const auto at = placeOf(m.number);
    if (at != std::string::npos) brokenAt.push_back(at);
  }
  auto overlaps = [](std::size_t from, std::size_t to, std::size_t at) {
    return at < to && at + 12 > from;
  };
  StationExcuses out;
  for (const SentStation& m : written) {
    if (arrived(m.number)) continue;
    const auto at = placeOf(m.number);
    if (at == std::string::npos) continue;
    for (const auto& [from, to] : reported) {
      if (m.broken && overlaps(from, to, at)) {
        out.brokenReported.insert(m.number);
        break;
      }
      if (!m.broken && from <= at && at + 12 <= to &&
          std::any_of(brokenAt.begin(), brokenAt.end(),
                      [&, from = from, to = to](std::size_t b) { return overlaps(from, to, b); })) {
        out.withBroken.insert(m.number);
        break;
      }
    }
    if (m.broken && out.brokenReported.count(m.number) == 0) ++out.brokenUnreported;
  }
  return out;
}

// --- The message server's side: what it received and acknowledged.

std::optional<long> JsonNumber(const std::string& line, const std::string& key) {
  const auto at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return std::nullopt;
  const char* p = line.c_str() + at + key.size() + 3;
  char* end = nullptr;
  const long v = std::strtol(p, &end, 10);
  if (end == p) return std::nullopt;
  return v;
}

std::optional<std::string> JsonText(const std::string& line, const std::string& key) {
  const auto at = line.find("\"" + key + "\":\"");
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + key.size() + 4;
  const auto to = line.find('"', from);
  if (to == std::string::npos) return std::nullopt;
  return line.substr(from, to - from);
}

enum class Source { kStation, kCsm };

// The event number of a record line of server-sim's JSON output, when it is one of ours.
std::optional<std::pair<Source, long>> EventOfFrame(const std::string& line) {
  const auto command = JsonText(line, "command");
  const auto object = JsonNumber(line, "ObjectNumber");
  if (!command || !object) return std::nullopt;
  if (*command == "StationRecordType") {
    const auto extra = JsonNumber(line, "ExtraNumber"), item = JsonNumber(line, "ItemNumber");
    const auto code = JsonText(line, "EventCode");
    if (!extra || !item || code != kStationCode || *object < kObjectBase ||
        *object >= kObjectBase + 1000) {
      return std::nullopt;
    }
    return std::pair(Source::kStation, (*object - kObjectBase) + *extra * 1000 + *item * 100000);
  }
  if (*command == "CsmRecordType" && *object > kObjectBase) {
    return std::pair(Source::kCsm, *object - kObjectBase);
  }
  return std::nullopt;
}

struct Arrivals {
  std::map<long, int> accepted;  // event number -> how many times the server acknowledged it
  std::set<long> seen;           // event numbers of every record frame received
  long received = 0;             // record frames received
  long refused = 0;              // record frames answered without an acknowledgement
  long foreign = 0;              // record frames that carry none of the test's numbers
};

// Reads the JSON lines of every server-sim run as they grow.
class ServerLogs {
 public:
  void Add(const std::string& path) {
    logs_.emplace_back();
    logs_.back().path = path;
  }

  void Update() {
    for (auto& log : logs_) {
      std::ifstream in(log.path, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(log.offset));
      std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::size_t start = 0;
      for (std::size_t nl; (nl = chunk.find('\n', start)) != std::string::npos; start = nl + 1) {
        Line(log, chunk.substr(start, nl - start));
      }
      log.offset += start;  // an unfinished last line is read again next time
    }
  }

  const Arrivals& Of(Source s) const { return s == Source::kStation ? station_ : csm_; }
  long TotalAccepted() const { return acceptedFrames_; }

 private:
  struct Log {
    std::string path;
    std::size_t offset = 0;
    std::map<long, std::optional<std::pair<Source, long>>> frames;  // n -> event, awaiting reply
  };

  Arrivals& Tally(Source s) { return s == Source::kStation ? station_ : csm_; }

  // Settles the frame n of a log with its reply: acknowledged or not.
  void Settle(Log& log, long n, bool acknowledged) {
    const auto it = log.frames.find(n);
    if (it == log.frames.end()) return;
    if (it->second) {
      auto& tally = Tally(it->second->first);
      if (acknowledged) {
        ++tally.accepted[it->second->second];
        ++acceptedFrames_;
      } else {
        ++tally.refused;
      }
    }
    log.frames.erase(it);
  }

  void Line(Log& log, const std::string& line) {
    if (JsonText(line, "event") == "reply") {
      const auto to = JsonNumber(line, "to");
      if (to) Settle(log, *to, JsonText(line, "command") == "cmdReplayAccepted");
      return;
    }
    const auto n = JsonNumber(line, "n");
    const auto command = JsonText(line, "command");
    if (!n || !command) return;
    // A plain cmdPoll reply is not printed: a frame still open when the next one comes was
    // not acknowledged.
    while (!log.frames.empty()) Settle(log, log.frames.begin()->first, false);
    if (*command != "StationRecordType" && *command != "CsmRecordType") return;
    const auto event = EventOfFrame(line);
    if (event) Tally(event->first).seen.insert(event->second);
    Tally(*command == "StationRecordType" ? Source::kStation : Source::kCsm).received++;
    if (!event) Tally(*command == "StationRecordType" ? Source::kStation : Source::kCsm).foreign++;
    log.frames[*n] = event;
  }

  std::vector<Log> logs_;
  Arrivals station_, csm_;
  long acceptedFrames_ = 0;
};

// --- The fault schedule, drawn from the seed before anything runs.

enum class ServerMode { kNormal, kRefuseReplays, kRefuseShare, kLate };

const char* ModeName(ServerMode m) {
  switch (m) {
    case ServerMode::kNormal:
      return "acknowledging";
    case ServerMode::kRefuseReplays:
      return "refusing replays";
    case ServerMode::kRefuseShare:
      return "refusing half";
    case ServerMode::kLate:
      return "answering late";
  }
  return "?";
}

struct ServerPhase {
  Ms up, down;  // from the start of the phase
  ServerMode mode = ServerMode::kNormal;
  std::optional<Ms> silentAt, silentFor;  // SIGSTOP, then SIGCONT, inside the up time
  bool killHard = true;                   // SIGKILL, else SIGTERM
};

struct Plan {
  std::vector<Ms> kills;     // SIGKILL of the program, from the start
  std::vector<Ms> restarts;  // its start again after each kill
  std::vector<ServerPhase> server;
};

Plan MakePlan(std::uint64_t seed, Ms chaos) {
  std::mt19937_64 r(seed);
  auto uniform = [&](double a, double b) {
    return std::uniform_real_distribution<double>(a, b)(r);
  };
  auto ms = [](double s) { return Ms(static_cast<long>(s * 1000)); };
  Plan plan;
  const int rounds = std::uniform_int_distribution<int>(12, 16)(r);
  const double segment = static_cast<double>(chaos.count()) / 1000.0 / rounds;
  for (int i = 0; i < rounds; ++i) {
    const double kill = (i + uniform(0.25, 0.95)) * segment;
    plan.kills.push_back(ms(kill));
    const double nextKill = (i + 1 + 0.25) * segment;
    plan.restarts.push_back(
        ms(kill + std::max(0.05, std::min(uniform(0.05, 1.2), nextKill - kill - 0.3))));
  }
  double t = 0;
  while (t < static_cast<double>(chaos.count()) / 1000.0) {
    ServerPhase p;
    const double up = uniform(1.5, 7.0), down = uniform(0.3, 4.0);
    p.up = ms(t);
    p.down = ms(t + up);
    p.killHard = uniform(0, 1) < 0.5;
    plan.server.push_back(p);
    t += up + down;
  }
  // Every run has each kind of fault: each refusal at least once, the rest of the phases
  // mostly acknowledging, and at least two silent spells.
  std::vector<ServerMode> modes{ServerMode::kRefuseReplays, ServerMode::kRefuseShare,
                                ServerMode::kLate};
  while (modes.size() < plan.server.size()) {
    const double pick = uniform(0, 1);
    modes.push_back(pick < 0.6   ? ServerMode::kNormal
                    : pick < 0.8 ? ServerMode::kRefuseReplays
                    : pick < 0.9 ? ServerMode::kRefuseShare
                                 : ServerMode::kLate);
  }
  std::shuffle(modes.begin(), modes.end(), r);
  std::vector<std::size_t> order(plan.server.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), r);
  int silent = 0;
  for (const std::size_t i : order) {
    ServerPhase& p = plan.server[i];
    p.mode = modes[i];
    const double up = static_cast<double>((p.down - p.up).count()) / 1000.0;
    if (up > 2.5 && (silent < 2 || uniform(0, 1) < 0.2)) {
      const double at = uniform(0.2, up - 2.2);
      p.silentAt = p.up + ms(at);
      p.silentFor = ms(std::min(uniform(1.5, 4.0), up - at - 0.1));
      ++silent;
    }
  }
  return plan;
}

// A loopback port outside the range the kernel hands out to outgoing connections, so the
// program's own connection attempts never take it while the server is away.
int FreeListenPort() {
  std::mt19937 r(std::random_device{}());
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int port = std::uniform_int_distribution<int>(20000, 31999)(r);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

TEST(Chaos, NoAlarmIsLostThroughKillsAndServerFaults) {
  // Settings of this run.
  std::uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("CHAOS_SEED"); s != nullptr && *s != '\0') {
    seed = std::strtoull(s, nullptr, 10);
  }
  Ms chaos = 65s;
  if (const char* s = std::getenv("CHAOS_SECONDS"); s != nullptr && std::atoi(s) > 0) {
    chaos = Ms(std::atoi(s) * 1000L);
  }
  const Plan plan = MakePlan(seed, chaos);
  std::printf(
      "chaos: seed %llu (CHAOS_SEED=%llu replays this fault schedule), %ld s of faults, "
      "%zu program kills planned\n",
      static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed),
      static_cast<long>(chaos.count() / 1000), plan.kills.size());
  std::string kills;
  for (std::size_t i = 0; i < plan.kills.size(); ++i) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%.1f/%.1f", i ? " " : "", plan.kills[i].count() / 1000.0,
                  plan.restarts[i].count() / 1000.0);
    kills += buf;
  }
  std::printf("chaos: program killed/started again at (s): %s\n", kills.c_str());
  for (const ServerPhase& p : plan.server) {
    char silent[64] = "";
    if (p.silentAt) {
      std::snprintf(silent, sizeof silent, ", silent %.1f s from %.1f s",
                    p.silentFor->count() / 1000.0, p.silentAt->count() / 1000.0);
    }
    std::printf("chaos: server up at %.1f s, %s%s, away at %.1f s by %s\n", p.up.count() / 1000.0,
                ModeName(p.mode), silent, p.down.count() / 1000.0,
                p.killHard ? "SIGKILL" : "SIGTERM");
  }
  std::fflush(stdout);

  // The program's directory, kept when the test fails.
  std::string work = (fs::temp_directory_path() / "rodirazid-chaos-XXXXXX").string();
  ASSERT_NE(mkdtemp(work.data()), nullptr);
  const char* programPath = std::getenv("CHAOS_PROGRAM");
  fs::copy_file(programPath != nullptr && *programPath != '\0' ? programPath : RODIRAZID_PATH,
                work + "/rodirazid");
  fs::create_directory(work + "/spool");
  fs::create_directory(work + "/xdg");
  fs::permissions(work + "/xdg", fs::perms::owner_all);

  StationLine station;
  ASSERT_TRUE(station.Ok());

  // The message server: one run per up phase, each with its own log.
  const int port = FreeListenPort();
  ASSERT_NE(port, 0);
  ServerLogs serverLogs;
  std::unique_ptr<Child> server;
  int serverRuns = 0;
  std::map<ServerMode, int> modesRun;
  int silentSpells = 0, serverFailures = 0;
  std::string serverEnds;
  bool serverStopped = false;
  auto startServer = [&](ServerMode mode) {
    const std::string log = work + "/server-" + std::to_string(++serverRuns) + ".log";
    std::vector<std::string> args{SERVER_SIM_PATH, "--json", "--port", std::to_string(port)};
    if (mode == ServerMode::kRefuseReplays) args.insert(args.end(), {"--refuse-replays", "2000"});
    if (mode == ServerMode::kRefuseShare) {
      args.insert(args.end(), {"--refuse-share", "50", "--seed", std::to_string(seed % 100000)});
    }
    if (mode == ServerMode::kLate) args.insert(args.end(), {"--delay", "1200"});
    server = std::make_unique<Child>(work, args, log);
    serverLogs.Add(log);
    serverStopped = false;
  };
  auto stopServer = [&](bool hard) {
    if (!server) return;
    if (serverStopped) server->Signal(SIGCONT);
    if (hard) {
      server->Kill();
    } else {
      server->Stop(2s);
    }
    server.reset();
  };
  startServer(ServerMode::kNormal);
  ASSERT_TRUE(WaitFor(
      [&] { return ReadText(work + "/server-1.log").find("listening") != std::string::npos; }, 10s))
      << ReadText(work + "/server-1.log");

  // The CSM: numbered object events, ten a second, for as long as the test runs.
  Child csm(work, {CSM_SIM_PATH, "--numbered", "60000", "--interval", "100"}, work + "/csm.log");
  ASSERT_TRUE(
      WaitFor([&] { return ReadText(work + "/csm.log").find("pty: ") != std::string::npos; }, 10s));
  std::string csmPty;
  {
    std::istringstream in(ReadText(work + "/csm.log"));
    std::string word;
    in >> word >> csmPty;
  }

  {
    std::ofstream ini(work + "/rodirazid.ini", std::ios::binary);
    ini << "[main]\r\nFirstNumber=" << kFirstNumber
        << "\r\nPathForSoob=spool/\r\nAutoStart=1\r\nComPort=COM3\r\n"
        << "[Ports]\r\nCOM3=" << station.Path() << "\r\nCOM4=" << csmPty << "\r\n"
        << "[ServerHost]\r\nAddress=127.0.0.1\r\nPort=" << port << "\r\n"
        << "[CSM]\r\nEnable=1\r\nComPort=COM4\r\n";
  }

  // The program: rounds of running, each but the last ended by SIGKILL.
  std::unique_ptr<Child> program;
  int round = 0, unexpectedEnds = 0;
  std::vector<Steady::time_point> killedAt;  // killedAt[r]: the end of round r
  std::string programEnds;
  auto startProgram = [&] {
    ++round;
    { std::ofstream(work + "/program.log", std::ios::app) << "=== chaos: start " << round << "\n"; }
    program = std::make_unique<Child>(
        work, std::vector<std::string>{work + "/rodirazid"}, work + "/program.log",
        std::vector<std::string>{"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + work + "/xdg",
                                 "QT_LOGGING_RULES=qt.core.qobject.connect=false"});
  };
  StationWriter writer(station, seed ^ 0x5eed);
  CaptureWatch captureWatch(work + "/drvnerim.log");
  auto spoolFiles = [&] {
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(work + "/spool")) {
      files += e.path().extension() == ".dd8";
    }
    return files;
  };
  std::size_t spoolPeak = 0;
  auto nextSpoolLook = Steady::now();

  const auto t0 = Steady::now();
  const auto chaosEnd = t0 + chaos;
  startProgram();
  std::size_t nextKill = 0, nextRestart = 0, phase = 0;
  bool serverUp = true, phaseStarted = false;
  if (!plan.server.empty() && plan.server[0].mode != ServerMode::kNormal) {
    stopServer(false);
    serverUp = false;
  }

  // The fault phase: one loop, a step about every millisecond, so paced bytes keep their pace.
  while (Steady::now() < chaosEnd) {
    const auto now = Steady::now();
    const Ms at = std::chrono::duration_cast<Ms>(now - t0);

    if (program) {
      if (const auto status = program->Ended()) {
        ++unexpectedEnds;
        programEnds += " round " + std::to_string(round) + ": " + DescribeStatus(*status) + ";";
        killedAt.push_back(now);
        writer.Abort();
        program.reset();
        startProgram();
      }
    }
    if (program && nextKill < plan.kills.size() && at >= plan.kills[nextKill]) {
      killedAt.push_back(Steady::now());
      program->Kill();
      writer.Abort();
      program.reset();
      ++nextKill;
    }
    if (!program && nextRestart < nextKill && at >= plan.restarts[nextRestart]) {
      startProgram();
      ++nextRestart;
    }

    // The server's phases.
    if (phase < plan.server.size()) {
      const ServerPhase& p = plan.server[phase];
      if (!phaseStarted && at >= p.up) {
        if (!(phase == 0 && p.mode == ServerMode::kNormal)) startServer(p.mode);
        ++modesRun[p.mode];
        phaseStarted = true;
        serverUp = true;
      }
      if (phaseStarted && serverUp && server && p.silentAt && at >= *p.silentAt && !serverStopped &&
          at < *p.silentAt + *p.silentFor) {
        server->Signal(SIGSTOP);
        serverStopped = true;
        ++silentSpells;
      }
      if (serverStopped && server && p.silentAt && at >= *p.silentAt + *p.silentFor) {
        server->Signal(SIGCONT);
        serverStopped = false;
      }
      if (phaseStarted && serverUp && at >= p.down) {
        stopServer(p.killHard);
        serverUp = false;
        ++phase;
        phaseStarted = false;
      }
    }
    if (server && !serverStopped) {
      if (const auto status = server->Ended()) {
        // It could not listen (its port was taken for a moment): try again.
        ++serverFailures;
        serverEnds += " run " + std::to_string(serverRuns) + ": " + DescribeStatus(*status) + ";";
        server.reset();
        if (serverUp) startServer(ServerMode::kNormal);
      }
    }

    writer.Step(now, program ? program->Pid() : -1, round, true);
    captureWatch.Look(Steady::now());
    if (now >= nextSpoolLook) {
      spoolPeak = std::max(spoolPeak, spoolFiles());
      nextSpoolLook = now + 500ms;
    }
    poll(nullptr, 0, 1);
  }

  // The calm end: the server up and acknowledging, the program running, traffic going on
  // for a while, then the sources fall quiet.
  if (serverStopped && server) {
    server->Signal(SIGCONT);
    serverStopped = false;
  }
  if (!serverUp || !server ||
      (phase < plan.server.size() && plan.server[phase].mode != ServerMode::kNormal)) {
    stopServer(false);
    startServer(ServerMode::kNormal);
    ++modesRun[ServerMode::kNormal];
  }
  if (!program) startProgram();
  const int finalRound = round;
  const auto calmEnd = Steady::now() + kCalmTraffic;
  while (Steady::now() < calmEnd) {
    writer.Step(Steady::now(), program->Pid(), round, true);
    poll(nullptr, 0, 1);
  }
  // Let a paced write finish, then stop both sources.
  WaitFor(
      [&] {
        writer.Step(Steady::now(), program->Pid(), round, false);
        return writer.Idle();
      },
      2s, 10ms);
  csm.Signal(SIGSTOP);
  const auto quietAt = Steady::now();

  // What the program took: CSM events acknowledged on the line ...
  std::set<long> csmSent;
  {
    std::istringstream in(ReadText(work + "/csm.log"));
    std::string line;
    while (std::getline(in, line)) {
      const auto at = line.find("(object ");
      if (at == std::string::npos || line.find(") acknowledged") == std::string::npos) continue;
      csmSent.insert(std::atol(line.c_str() + at + 8));
    }
  }
  // ... and station messages it could have read and settled: when a kill followed, they are
  // found in its capture log (a message still in the line at a kill is dropped when the port
  // opens again), and the line had fallen quiet after them and the program had read them
  // not within the last moments before it.
  const std::string capture = ReadText(work + "/drvnerim.log");
  std::set<long> stationSent, stationInFlight;
  long inFlightLate = 0, inFlightUnread = 0;
  for (const SentStation& m : writer.Written()) {
    const bool killed =
        m.round < finalRound && static_cast<std::size_t>(m.round - 1) < killedAt.size();
    if (!killed) {
      stationSent.insert(m.number);
      continue;
    }
    const auto kill = killedAt[static_cast<std::size_t>(m.round - 1)];
    const auto bytes = StationMessage(m.number);
    const auto at =
        capture.find(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const auto readAt =
        at == std::string::npos ? std::nullopt : captureWatch.HeldBy(at + bytes.size());
    if (at == std::string::npos) {
      ++inFlightUnread;
      stationInFlight.insert(m.number);
    } else if (!m.quietAfter || *m.quietAfter > kill - kInFlightWindow || !readAt ||
               *readAt > kill - kInFlightWindow) {
      ++inFlightLate;
      stationInFlight.insert(m.number);
    } else {
      stationSent.insert(m.number);
    }
  }

  // Station messages the program gave up with reason: broken by the writer, and reported.
  std::vector<SentStation> stationWritten;
  for (const SentStation& m : writer.Written()) {
    if (stationSent.count(m.number) > 0) stationWritten.push_back(m);
  }
  auto excuseStation = [&] {
    return ExcuseStation(
        stationWritten,
        [&](long n) { return serverLogs.Of(Source::kStation).accepted.count(n) > 0; },
        ReadText(work + "/drvnerim.log"), ReadText(work + "/program.log"));
  };

  // Wait (bounded) until every event is in, or the spool is empty and nothing more comes.
  const std::size_t spoolAtQuiet = spoolFiles();
  auto allIn = [&](const std::set<long>& sent, Source s, const std::set<long>& excused = {}) {
    const auto& accepted = serverLogs.Of(s).accepted;
    return std::all_of(sent.begin(), sent.end(),
                       [&](long n) { return accepted.count(n) > 0 || excused.count(n) > 0; });
  };
  long lastAccepted = -1;
  auto lastChange = Steady::now();
  std::set<long> stationExcused;
  auto nextExcuseLook = Steady::now();
  const bool settled = WaitFor(
      [&] {
        serverLogs.Update();
        if (serverLogs.TotalAccepted() != lastAccepted) {
          lastAccepted = serverLogs.TotalAccepted();
          lastChange = Steady::now();
        }
        const bool spoolEmpty = spoolFiles() == 0;
        if (spoolEmpty && !allIn(stationSent, Source::kStation) &&
            Steady::now() >= nextExcuseLook) {
          const StationExcuses e = excuseStation();
          stationExcused = e.brokenReported;
          stationExcused.insert(e.withBroken.begin(), e.withBroken.end());
          nextExcuseLook = Steady::now() + 500ms;
        }
        if (spoolEmpty && allIn(stationSent, Source::kStation, stationExcused) &&
            allIn(csmSent, Source::kCsm))
          return true;
        return spoolEmpty && Steady::now() - lastChange > 5s;
      },
      kSettleBound);
  const long settleMs = Millis(Steady::now() - quietAt);
  const long lastAcceptMs = Millis(lastChange - quietAt);

  // Records still waiting in spool files, by number: late, not (yet) lost.
  std::set<std::pair<Source, long>> spooled;
  long spoolLeft = 0, setAside = 0;
  for (const auto& e : fs::directory_iterator(work + "/spool")) {
    if (e.path().extension() != ".dd8") {
      if (e.path().filename().string().find(".bad") != std::string::npos) ++setAside;
      continue;
    }
    ++spoolLeft;
    const std::string bytes = ReadText(e.path());
    if (bytes.size() < 4) continue;
    std::uint32_t code = 0;
    std::memcpy(&code, bytes.data(), 4);
    std::int32_t object = 0;
    if (bytes.size() >= 8) std::memcpy(&object, bytes.data() + 4, 4);
    if (code == kCsmRecordType) spooled.insert({Source::kCsm, object - kObjectBase});
    if (code == kStationRecordType && bytes.size() >= 15) {
      spooled.insert({Source::kStation, (object - kObjectBase) +
                                            static_cast<std::uint8_t>(bytes[4 + 9]) * 1000L +
                                            static_cast<std::uint8_t>(bytes[4 + 10]) * 100000L});
    }
  }

  // The figures, and where the lost events were last seen.
  struct Figures {
    long sent = 0, arrived = 0, duplicates = 0, lost = 0;
    long stillSpooled = 0, onlyRefused = 0, neverReceived = 0;
    std::string firstLost;
  };
  auto figures = [&](const std::set<long>& sent, Source s) {
    Figures f;
    f.sent = static_cast<long>(sent.size());
    const Arrivals& a = serverLogs.Of(s);
    for (const long n : sent) {
      const auto it = a.accepted.find(n);
      if (it != a.accepted.end()) {
        ++f.arrived;
        f.duplicates += it->second - 1;
        continue;
      }
      ++f.lost;
      if (spooled.count({s, n})) {
        ++f.stillSpooled;
      } else if (a.seen.count(n)) {
        ++f.onlyRefused;
      } else {
        ++f.neverReceived;
      }
      if (f.lost <= 20) f.firstLost += " " + std::to_string(n);
    }
    return f;
  };
  const StationExcuses excuses = excuseStation();
  std::set<long> stationOwed;  // sent and not given up with reason: these must arrive
  for (const long n : stationSent) {
    if (excuses.brokenReported.count(n) == 0 && excuses.withBroken.count(n) == 0) {
      stationOwed.insert(n);
    }
  }
  long stationBroken = 0, stationBrokenArrived = 0;
  for (const SentStation& m : stationWritten) {
    if (!m.broken) continue;
    ++stationBroken;
    stationBrokenArrived += serverLogs.Of(Source::kStation).accepted.count(m.number);
  }
  // Records of the station that carry none of the test's messages: object, code or number
  // that was never sent.
  long stationForeign = serverLogs.Of(Source::kStation).foreign;
  for (const long n : serverLogs.Of(Source::kStation).seen) {
    stationForeign += n < 1 || n > writer.LastNumber();
  }
  const Figures st = figures(stationOwed, Source::kStation);
  const Figures cs = figures(csmSent, Source::kCsm);
  long inFlightArrived = 0;
  for (const long n : stationInFlight)
    inFlightArrived += serverLogs.Of(Source::kStation).accepted.count(n);

  std::printf(
      "chaos: %ld s in all; %zu program kills, %d unexpected ends%s; %d server runs "
      "(%d acknowledging, %d refusing replays, %d refusing half, %d answering late), "
      "%d silent spells, %d server runs ended by themselves%s\n",
      Millis(Steady::now() - t0) / 1000, killedAt.size() - static_cast<std::size_t>(unexpectedEnds),
      unexpectedEnds, programEnds.c_str(), serverRuns, modesRun[ServerMode::kNormal],
      modesRun[ServerMode::kRefuseReplays], modesRun[ServerMode::kRefuseShare],
      modesRun[ServerMode::kLate], silentSpells, serverFailures, serverEnds.c_str());
  std::printf(
      "chaos: a station message counts as sent when it was written whole while the "
      "program held its port, and, when a kill followed, it is found in the capture log, "
      "and the line fell quiet (%ld ms) after it and the program had read it, both more "
      "than %ld ms before the kill; the others were in flight at a kill. A message the writer "
      "broke (a gap of more than %ld ms inside "
      "it) must arrive or be reported as damaged; so may the messages held with it, in one "
      "stretch of reported bytes. A CSM event counts as sent when the program acknowledged "
      "it on the line. An event arrived when the server acknowledged a record carrying its "
      "number.\n",
      static_cast<long>(kLineQuiet.count()), static_cast<long>(kInFlightWindow.count()),
      static_cast<long>(kPauseInside.count()));
  std::printf(
      "station: sent %zu arrived %ld duplicates %ld; broken by the writer %ld (arrived %ld, "
      "reported %zu, neither %ld), held with them and reported %zu; foreign %ld; lost %ld\n",
      stationSent.size(), st.arrived, st.duplicates, stationBroken, stationBrokenArrived,
      excuses.brokenReported.size(), excuses.brokenUnreported, excuses.withBroken.size(),
      stationForeign, st.lost);
  std::printf("csm: sent %ld arrived %ld duplicates %ld lost %ld\n", cs.sent, cs.arrived,
              cs.duplicates, cs.lost);
  std::printf(
      "station: in flight at a kill %ld (%ld that the line did not fall quiet after, or the "
      "program did not read, before its last %ld ms, %ld still unread in the line), of them "
      "arrived anyway %ld; %ld cut short by a kill; "
      "%ld paced at line speed, %ld in groups\n",
      inFlightLate + inFlightUnread, inFlightLate, static_cast<long>(kInFlightWindow.count()),
      inFlightUnread, inFlightArrived, writer.Cut(), writer.Paced(), writer.InGroups());
  for (const Source s : {Source::kStation, Source::kCsm}) {
    const Arrivals& a = serverLogs.Of(s);
    std::printf(
        "%s: the server received %ld record frames, refused or left unanswered %ld, "
        "foreign %ld\n",
        s == Source::kStation ? "station" : "csm", a.received, a.refused, a.foreign);
  }
  std::printf(
      "chaos: spool files: at most %zu during the faults, %zu when the sources fell "
      "quiet, %ld left at the end, %ld set aside; %s %ld ms after the sources fell "
      "quiet, the last acknowledgement at %ld ms\n",
      spoolPeak, spoolAtQuiet, spoolLeft, setAside, settled ? "settled" : "gave up waiting",
      settleMs, lastAcceptMs);
  for (const auto& [name, f] :
       {std::pair<const char*, const Figures&>{"station", st}, {"csm", cs}}) {
    if (f.lost == 0) continue;
    std::printf(
        "%s: of the lost, %ld still in spool files at the end, %ld reached the server "
        "only to be refused, %ld never reached it; the first:%s\n",
        name, f.stillSpooled, f.onlyRefused, f.neverReceived, f.firstLost.c_str());
  }
  std::fflush(stdout);

  // Orderly end of everything.
  if (program) program->Stop(5s);
  stopServer(false);
  csm.Signal(SIGCONT);
  csm.Kill();

  EXPECT_GE(killedAt.size(), 10u);
  EXPECT_EQ(unexpectedEnds, 0) << programEnds;
  EXPECT_GT(st.sent, 0);
  EXPECT_GT(cs.sent, 0);
  EXPECT_FALSE(capture.empty()) << "no capture log: the station side cannot be judged";
  EXPECT_EQ(st.lost, 0);
  EXPECT_EQ(excuses.brokenUnreported, 0)
      << "messages the writer broke, neither arrived nor reported";
  EXPECT_EQ(stationForeign, 0) << "station records of messages never sent";
  EXPECT_EQ(cs.lost, 0);
  EXPECT_EQ(spoolLeft, 0);
  if (::testing::Test::HasFailure()) {
    std::printf("chaos: the program's directory is kept: %s\n", work.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(work, ec);
  }
}

}  // namespace
}  // namespace rodirazid
