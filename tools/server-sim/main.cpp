// server-sim: a message server for tests, demos and commissioning. It accepts the driver's
// connection, answers every transmission with one reply, prints every frame it receives, and
// can be told to do what a real server may do: send commands, delay or drop replies, send
// broken ones, or cut the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/stop_signals.h"
#include "core/byte_io.h"
#include "core/event_record.h"
#include "platform/clock.h"
#include "platform/cp1251.h"
#include "server/frames.h"

namespace rodirazid {
namespace {

// Printed verbatim by --help or -h, which exit with status 0 at once, before any later option is
// checked.
constexpr const char* kHelp = R"(server-sim: a message server for the driver's server link.

Usage: server-sim [options]

It listens on one address and port and serves one driver connection at a time. Every
transmission it receives gets exactly one reply: cmdServerReady after the handshake's last
frame (cmdDriverVersion), an acknowledgement for record frames, cmdPoll for everything else.
Every frame received is printed on standard output, one line each.

Where and how:
  --listen ADDR        address to listen on (default 127.0.0.1)
  --port N             port to listen on (default 12543); 0 picks a free port. The first
                       line printed tells the address and port actually used.
  --json               print JSON lines instead of text (command name, code, sequence, and
                       every field of a record)
  --ack replay|poll    reply to record frames with cmdReplayAccepted (default), which makes
                       the driver delete the spool file it replayed last, or with cmdPoll

What a real server may do (N counts the frames received since start, from 1):
  --no-ready           never send cmdServerReady: the driver then never polls
  --query-after N      reply to frame N with cmdServerQuery (the driver answers cmdQueryAnswer)
  --disconnect-after N reply to frame N with cmdDisconnect
  --reconnect-after N  reply to frame N with cmdReconnectOrder
  --deny-after N       reply to frame N with cmdAccessDenied (the driver gives up for good)
  --on-signal CMD      on SIGUSR1, reply to the next frame with CMD: query, disconnect,
                       reconnect or deny
  --delay MS           wait MS milliseconds before every reply
  --silent-from N      leave frame N and every later one unanswered ...
  --silent-count K     ... or only K frames from N on
  --bad-marks-at N     reply to frame N with a frame whose end mark is wrong
  --huge-length-at N   reply to frame N with a prefix announcing 2147483647 frame bytes
  --cut-at N           reply to frame N with half a transmission, then close the connection
  --refuse-replays MS  leave a record unanswered whose EventTime is more than MS
                       milliseconds old (a replayed spool file, or a live record that waited
                       long); fresh records are acknowledged
  --refuse-share P     leave P percent of the record frames unanswered, chosen at random
  --seed N             seed of --refuse-share's choice (default 1)
                       A refusal leaves the reply out rather than answering cmdPoll: the
                       driver may take any valid reply to a record sent for the first time as
                       its delivery, so only silence refuses every record alike.
  --help               this text

Lines printed (text form; --json gives the same as objects with an "event" or "n" key):
  listening ADDR:PORT
  connected PEER / closed
  #N COMMAND seq=S [fields of a record | payload=hex bytes]
  reply #N COMMAND     for every reply other than a plain cmdPoll, and for every fault
The program ends on SIGINT or SIGTERM.
)";

// Filled by ParseOptions and copied into Server. A frame-number option left at 0 never matches,
// because frames are counted from 1. ParseNumber rejects negative values, so the -1 defaults below
// can only come from here.
struct Options {
  std::string listen = "127.0.0.1";
  int port = 12543;
  bool json = false;
  bool ackReplay = true;
  bool ready = true;
  long queryAfter = 0, disconnectAfter = 0, reconnectAfter = 0, denyAfter = 0;
  // Command code sent on SIGUSR1; while it is 0, Answer ignores the signal flag.
  std::int32_t onSignal = 0;
  long delayMs = 0;
  // silentCount -1 leaves every frame from silentFrom on unanswered. With --silent-from 5
  // --silent-count 3, frames 5, 6 and 7 get no reply and frame 8 is answered again.
  long silentFrom = 0, silentCount = -1;
  long badMarksAt = 0, hugeLengthAt = 0, cutAt = 0;
  // -1 skips the age test in Refuses; 0 refuses any record whose computed age is above zero.
  long refuseOlderMs = -1;
  long refuseShare = 0;
  long seed = 1;
};

// Set only by OnUsr1 and cleared by Answer when it uses the flag. Without --on-signal the flag may
// be set but is never read or cleared, so it has no effect.
volatile sig_atomic_t gSignalled = 0;

void OnUsr1(int) { gSignalled = 1; }

std::string JsonEscape(const std::string& s) {
  std::string out;
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Upper-case bytes separated by single blanks, so {0x0A, 0xFF} gives "0A FF". buf holds a blank,
// two digits and the terminator. An empty span gives an empty string.
std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
    out += buf;
  }
  return out;
}

// A value DecodeDateTime rejects prints as "invalid" instead of breaking the output line.
std::string TimeText(double t) {
  const auto parts = DecodeDateTime(t);
  if (!parts) return "invalid";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", parts->year, parts->month,
                parts->day, parts->hour, parts->minute, parts->second, parts->millisecond);
  return buf;
}

// Reads a length-prefixed text: p[at] is the length, capped at 4, and the bytes follow it. The cap
// keeps the read inside the slot. For a station record at offset 4 that is bytes 5 to 8, before
// ExtraNumber at 9.
std::string ShortText(std::span<const std::uint8_t> p, std::size_t at) {
  const std::size_t n = std::min<std::size_t>(p[at], 4);
  return Cp1251ToUtf8(std::string(p.begin() + at + 1, p.begin() + at + 1 + n));
}

// Fields of a record frame's payload as name/value pairs; values already quoted when text.
std::vector<std::pair<std::string, std::string>> RecordFields(std::int32_t command,
                                                              std::span<const std::uint8_t> p) {
  std::vector<std::pair<std::string, std::string>> f;
  auto num = [](auto v) { return std::to_string(v); };
  auto text = [](const std::string& s) { return "\"" + JsonEscape(s) + "\""; };
  // Each layout needs an exact payload size. A station record is 20 bytes, with the 8-byte
  // EventTime at 11 to 18 and SourceKind last at 19. A CSM record is 29 bytes, with EventTime at
  // 18 to 25 and CodeNumber at 27 to 28. Any other size or command leaves the list empty, and
  // Printer then shows the payload in hex. Refuses reads EventTime at the same offsets.
  if (command == static_cast<std::int32_t>(StationRecordType) && p.size() == 20) {
    f = {{"ObjectNumber", num(GetI32(p, 0))},
         {"EventCode", text(ShortText(p, 4))},
         {"ExtraNumber", num(GetU8(p, 9))},
         {"ItemNumber", num(GetU8(p, 10))},
         {"EventTime", text(TimeText(GetF64(p, 11)))},
         {"SourceKind", num(GetU8(p, 19))}};
  } else if (command == static_cast<std::int32_t>(CsmRecordType) && p.size() == 29) {
    f = {{"ObjectNumber", num(GetI32(p, 0))}, {"LeadByte", num(GetU8(p, 4))},
         {"ExtraWord", num(GetU16(p, 5))},    {"MessageObject", num(GetU16(p, 7))},
         {"LowIndex", num(GetU8(p, 9))},      {"EventCode", text(ShortText(p, 10))},
         {"MidIndex", num(GetU8(p, 15))},     {"TailLow", num(GetU8(p, 16))},
         {"TailHigh", num(GetU8(p, 17))},     {"EventTime", text(TimeText(GetF64(p, 18)))},
         {"CodeDetail", num(GetU8(p, 26))},   {"CodeNumber", num(GetU16(p, 27))}};
  }
  return f;
}

// Writes one output line per call, in text or JSON as chosen at construction.
class Printer {
 public:
  explicit Printer(bool json) : json_(json) {}

  // In JSON the key/value pair is left out when key is empty, and only value is escaped, so event
  // and key must be plain words. The text form never prints the key, and an empty value leaves
  // just the event word, as in "closed".
  void Event(const std::string& event, const std::string& key, const std::string& value) {
    if (json_) {
      Line("{\"event\":\"" + event + "\"" +
           (key.empty() ? "" : ",\"" + key + "\":\"" + JsonEscape(value) + "\"") + "}");
    } else {
      Line(event + (value.empty() ? "" : " " + value));
    }
  }

  // Names the command through CommandName and falls back to its code in 0x%08X form when the name
  // is empty. JSON always carries either a record object or a payload string, even an empty one.
  // The text line adds payload= only for a non-empty payload without record fields.
  void Frame(long n, const Reply& frame, std::span<const std::uint8_t> payload) {
    std::string name(CommandName(frame.command));
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<std::uint32_t>(frame.command));
    if (name.empty()) name = code;
    const auto fields = RecordFields(frame.command, payload);
    if (json_) {
      std::string s = "{\"n\":" + std::to_string(n) + ",\"command\":\"" + name + "\",\"code\":\"" +
                      code + "\",\"sequence\":" + std::to_string(frame.sequence);
      if (!fields.empty()) {
        s += ",\"record\":{";
        for (std::size_t i = 0; i < fields.size(); ++i) {
          s += (i ? ",\"" : "\"") + fields[i].first + "\":" + fields[i].second;
        }
        s += "}";
      } else {
        s += ",\"payload\":\"" + Hex(payload) + "\"";
      }
      Line(s + "}");
    } else {
      std::string s =
          "#" + std::to_string(n) + " " + name + " seq=" + std::to_string(frame.sequence);
      for (const auto& [k, v] : fields) s += " " + k + "=" + v;
      if (fields.empty() && !payload.empty()) s += " payload=" + Hex(payload);
      Line(s);
    }
  }

  void ReplyLine(long n, const std::string& what) {
    if (json_) {
      Line("{\"event\":\"reply\",\"to\":" + std::to_string(n) + ",\"command\":\"" + what + "\"}");
    } else {
      Line("reply #" + std::to_string(n) + " " + what);
    }
  }

 private:
  // Flushes after every line, because stdio block-buffers a piped stdout and a reader would
  // otherwise see events late.
  void Line(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  bool json_;
};

// Accepts only a whole base-10 string with nothing after it and a non-negative value. errno
// catches overflow, and end == text catches an empty or non-numeric string, so "12x", "" and "-1"
// all fail.
bool ParseNumber(const char* text, long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && out >= 0;
}

// Maps the --on-signal words; any other word gives nullopt, and ParseOptions then fails without a
// message of its own.
std::optional<std::int32_t> CommandByWord(const std::string& w) {
  if (w == "query") return cmdServerQuery;
  if (w == "disconnect") return cmdDisconnect;
  if (w == "reconnect") return cmdReconnectOrder;
  if (w == "deny") return cmdAccessDenied;
  return std::nullopt;
}

// Walks argv once, and options taking a value consume the next argument. --listen, --ack and
// --on-signal match only when a value follows, so a missing value lands in the final else. Numeric
// options report their own error through value(). Returns nullopt at the first bad option; a
// repeated option overrides the earlier one.
std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances i past the value only when one exists, and names the option on failure.
    auto value = [&](long& out) {
      if (i + 1 >= argc || !ParseNumber(argv[++i], out)) {
        std::fprintf(stderr, "server-sim: %s needs a number\n", a.c_str());
        return false;
      }
      return true;
    };
    long port = 0;
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      std::exit(0);
    } else if (a == "--listen" && i + 1 < argc) {
      o.listen = argv[++i];
    } else if (a == "--port") {
      // --port 0 passes here; the system then picks the port, and Run reads it back with
      // getsockname.
      if (!value(port) || port > 65535) return std::nullopt;
      o.port = static_cast<int>(port);
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--ack" && i + 1 < argc) {
      const std::string w = argv[++i];
      if (w != "replay" && w != "poll") return std::nullopt;
      o.ackReplay = w == "replay";
    } else if (a == "--no-ready") {
      o.ready = false;
    } else if (a == "--on-signal" && i + 1 < argc) {
      const auto c = CommandByWord(argv[++i]);
      if (!c) return std::nullopt;
      o.onSignal = *c;
    } else if (a == "--query-after") {
      if (!value(o.queryAfter)) return std::nullopt;
    } else if (a == "--disconnect-after") {
      if (!value(o.disconnectAfter)) return std::nullopt;
    } else if (a == "--reconnect-after") {
      if (!value(o.reconnectAfter)) return std::nullopt;
    } else if (a == "--deny-after") {
      if (!value(o.denyAfter)) return std::nullopt;
    } else if (a == "--delay") {
      if (!value(o.delayMs)) return std::nullopt;
    } else if (a == "--silent-from") {
      if (!value(o.silentFrom)) return std::nullopt;
    } else if (a == "--silent-count") {
      if (!value(o.silentCount)) return std::nullopt;
    } else if (a == "--bad-marks-at") {
      if (!value(o.badMarksAt)) return std::nullopt;
    } else if (a == "--huge-length-at") {
      if (!value(o.hugeLengthAt)) return std::nullopt;
    } else if (a == "--cut-at") {
      if (!value(o.cutAt)) return std::nullopt;
    } else if (a == "--refuse-replays") {
      if (!value(o.refuseOlderMs)) return std::nullopt;
    } else if (a == "--refuse-share") {
      // A share is a percentage, so values above 100 are refused.
      if (!value(o.refuseShare) || o.refuseShare > 100) return std::nullopt;
    } else if (a == "--seed") {
      if (!value(o.seed)) return std::nullopt;
    } else {
      std::fprintf(stderr, "server-sim: unknown or incomplete option %s (see --help)\n", a.c_str());
      return std::nullopt;
    }
  }
  return o;
}

// kClosed: the peer closed or the socket failed, and serving goes on with the next connection.
// kQuit: a stop was signalled while waiting.
enum class Io { kOk, kClosed, kQuit };

// Reads exactly out.size() bytes from the non-blocking socket; waits without limit for the
// driver, but a signal to end ends it.
Io ReadAll(int fd, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::recv(fd, out.data() + got, out.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return Io::kClosed;
    } else if (errno != EINTR && errno != EAGAIN) {
      return Io::kClosed;
    } else if (errno == EAGAIN && sim::WaitReady(fd, POLLIN) == 0) {
      return Io::kQuit;
    }
  }
  return Io::kOk;
}

// Writes every byte to the non-blocking socket; false when the connection failed or a signal
// to end came while the driver did not read.
bool SendAll(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a send to a peer that is gone fail with an error instead of raising
    // SIGPIPE, which would end the program.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (sim::WaitReady(fd, POLLOUT) == 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Puts BuildPrefix's prefix ahead of the frame, giving kPrefixSize + frame.size() bytes. The
// prefix announces the frame's size alone, without its own bytes.
std::vector<std::uint8_t> TransmissionOf(const FrameBytes& frame) {
  const auto prefix = BuildPrefix(static_cast<std::int32_t>(frame.size()));
  std::vector<std::uint8_t> bytes(kPrefixSize + frame.size());
  std::copy(prefix.begin(), prefix.end(), bytes.begin());
  std::copy(frame.begin(), frame.end(), bytes.begin() + kPrefixSize);
  return bytes;
}

// Built once for the whole run, so count_ and the random generator carry over from one connection
// to the next. N in every option therefore counts frames since start, not per connection.
class Server {
 public:
  // The seed is cut to 32 bits for mt19937. With the same seed and the same frames, --refuse-share
  // refuses the same records.
  Server(const Options& o) : o_(o), out_(o.json), random_(static_cast<std::uint32_t>(o.seed)) {}

  // Serves one connection until it closes. Returns false when the program should end.
  bool Serve(int fd) {
    // Each turn reads one transmission: the fixed-size prefix, then exactly the length it
    // announces. A bad prefix or frame ends only this connection by returning true, and Run then
    // accepts the next one. Only kQuit gives false.
    for (;;) {
      std::array<std::uint8_t, kPrefixSize> prefix{};
      Io io = ReadAll(fd, prefix);
      if (io != Io::kOk) return io != Io::kQuit;
      const PrefixInfo info = ParsePrefix(prefix);
      // The length must at least hold the header and stay within kMaxFrameLength, so a prefix
      // announcing 2147483647 bytes is refused before the buffer below is allocated.
      if (!info.accepted || info.frameLength < static_cast<std::int32_t>(kHeaderSize) ||
          info.frameLength > kMaxFrameLength) {
        out_.Event("error", "text", "bad prefix " + Hex(prefix) + ": connection closed");
        return true;
      }
      std::vector<std::uint8_t> frame(static_cast<std::size_t>(info.frameLength));
      io = ReadAll(fd, frame);
      if (io != Io::kOk) return io != Io::kQuit;
      const auto parsed = ParseReply(frame);
      if (!parsed) {
        out_.Event("error", "text", "frame with bad marks: " + Hex(std::span(frame).first(18)));
        return true;
      }
      // count_ rises only for frames that parsed, and before the reply is chosen. The first good
      // frame is therefore 1, and --query-after 1 applies to it.
      const long n = ++count_;
      const auto payload = std::span<const std::uint8_t>(frame).subspan(kHeaderSize);
      out_.Frame(n, *parsed, payload);
      // A failed or deliberately cut reply closes this connection but keeps the server running.
      if (!Answer(fd, n, parsed->command, payload)) return true;
    }
  }

  long count() const { return count_; }

 private:
  // Sends the one reply to frame n. False when the connection is to be closed.
  bool Answer(int fd, long n, std::int32_t command, std::span<const std::uint8_t> payload) {
    // The order of tests decides what wins when options meet on one frame: silence, then refusal,
    // then the delay, then the reply command, then the transmission faults. Unanswered frames
    // therefore also skip --delay.
    if (o_.silentFrom > 0 && n >= o_.silentFrom &&
        (o_.silentCount < 0 || n < o_.silentFrom + o_.silentCount)) {
      out_.ReplyLine(n, "none");
      return true;
    }
    const bool record = command == static_cast<std::int32_t>(StationRecordType) ||
                        command == static_cast<std::int32_t>(CsmRecordType);
    if (record && Refuses(command, payload)) {
      out_.ReplyLine(n, "none (refused)");
      return true;
    }
    // When SleepFor returns false the frame goes unanswered and the connection is closed.
    if (o_.delayMs > 0 && !sim::SleepFor(std::chrono::milliseconds(o_.delayMs))) return false;

    // Later assignments override earlier ones. Frame 3 under --query-after 3 --deny-after 3 gets
    // cmdAccessDenied, and a pending SIGUSR1 overrides them all. cmdServerReady goes only to
    // cmdDriverVersion, and only without --no-ready.
    std::int32_t reply = cmdPoll;
    if (command == cmdDriverVersion && o_.ready) reply = cmdServerReady;
    if (record) reply = o_.ackReplay ? cmdReplayAccepted : cmdPoll;
    if (n == o_.queryAfter) reply = cmdServerQuery;
    if (n == o_.disconnectAfter) reply = cmdDisconnect;
    if (n == o_.reconnectAfter) reply = cmdReconnectOrder;
    if (n == o_.denyAfter) reply = cmdAccessDenied;
    // The flag is consumed by the first frame answered after the signal; a frame left silent or
    // refused does not consume it.
    if (gSignalled && o_.onSignal != 0) {
      gSignalled = 0;
      reply = o_.onSignal;
    }

    // Every reply has an empty payload; n is passed to BuildFrame along with the chosen command.
    FrameBytes frame = BuildFrame(reply, {}, n);
    std::vector<std::uint8_t> bytes = TransmissionOf(frame);
    // Zeroing the last byte spoils the end mark while the prefix and header stay valid. When fault
    // frame numbers coincide, bad marks wins over the huge length, and that over the cut.
    if (n == o_.badMarksAt) {
      bytes.back() = 0x00;
      out_.ReplyLine(n, std::string(CommandName(reply)) + " with bad marks");
      return SendAll(fd, bytes);
    }
    // Only the prefix goes out, with no frame after it; the connection stays open if the send
    // succeeds.
    if (n == o_.hugeLengthAt) {
      const auto prefix = BuildPrefix(0x7FFFFFFF);
      out_.ReplyLine(n, "prefix with FrameLength 2147483647");
      return SendAll(fd, prefix);
    }
    // Sends the first half of prefix and frame together, then returns false whatever SendAll did,
    // so Serve closes the connection in mid-transmission.
    if (n == o_.cutAt) {
      bytes.resize(bytes.size() / 2);
      out_.ReplyLine(n, "half a transmission, then close");
      SendAll(fd, bytes);
      return false;
    }
    // Plain cmdPoll replies are not printed, which keeps the output to frames and notable replies.
    if (reply != cmdPoll) out_.ReplyLine(n, std::string(CommandName(reply)));
    return SendAll(fd, bytes);
  }

  // Whether a record frame is to be refused (--refuse-replays, --refuse-share).
  bool Refuses(std::int32_t command, std::span<const std::uint8_t> payload) {
    // The random draw comes first and is made for every record frame while a share is set, even
    // when the age test would refuse the record anyway. With --refuse-share 30, draws 0 to 29
    // refuse, about three records in ten.
    if (o_.refuseShare > 0 &&
        std::uniform_int_distribution<long>(0, 99)(random_) < o_.refuseShare) {
      return true;
    }
    if (o_.refuseOlderMs < 0) return false;
    // A payload too short for the 8-byte value is never refused for its age.
    const std::size_t timeAt = command == static_cast<std::int32_t>(StationRecordType) ? 11 : 18;
    if (payload.size() < timeAt + 8) return false;
    // The difference of Now() and EventTime is scaled by kMsPerDay, so both are in days. The test
    // is strict: with --refuse-replays 60000, a record exactly 60000 ms old is still answered. A
    // record timed in the future has a negative age and is answered.
    const double ageMs = (clock_.Now() - GetF64(payload, timeAt)) * kMsPerDay;
    return ageMs > static_cast<double>(o_.refuseOlderMs);
  }

  const Options o_;
  Printer out_;
  long count_ = 0;
  std::mt19937 random_;
  SystemClock clock_;
};

// Binds one IPv4 listening socket and prints where it listens. It then accepts and serves
// connections one at a time until a stop is requested, Serve asks to end, or accept fails with an
// unexpected error. Returns 2 for a bad address or a failed bind or listen, else 0.
int Run(const Options& o) {
  Printer out(o.json);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(o.port));
  // inet_pton with AF_INET accepts only dotted IPv4 text, so a host name or IPv6 address is
  // rejected here.
  if (::inet_pton(AF_INET, o.listen.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "server-sim: %s is no IPv4 address\n", o.listen.c_str());
    return 2;
  }
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd, 4) != 0) {
    std::fprintf(stderr, "server-sim: cannot listen on %s:%d: %s\n", o.listen.c_str(), o.port,
                 std::strerror(errno));
    return 2;
  }
  // Reads back the bound port, which differs from o.port when --port 0 let the system choose.
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string where = o.listen + ":" + std::to_string(ntohs(addr.sin_port));
  // JSON needs a key to carry the value; the text form prints "listening ADDR:PORT" without one.
  if (o.json) {
    out.Event("listening", "address", where);
  } else {
    out.Event("listening", "", where);
  }

  Server server(o);
  // The listening socket is non-blocking, so accept4 returns EAGAIN while nobody connects.
  // WaitReady then blocks until a connection arrives, and the loop tests StopRequested again
  // before the next accept.
  while (!sim::StopRequested()) {
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    const int fd =
        ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == ECONNABORTED) {
        sim::WaitReady(lfd, POLLIN);
        continue;
      }
      if (errno == EINTR) continue;
      break;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // ip keeps "?" if inet_ntop fails. TCP_NODELAY, set above, sends each small reply at once
    // instead of holding it back to merge with later data.
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    out.Event("connected", "peer", std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port)));
    // No other connection is accepted while Serve runs; further drivers wait in the listen backlog
    // of 4.
    const bool goOn = server.Serve(fd);
    ::close(fd);
    out.Event("closed", "", "");
    // Serve returns false only when a stop came while it waited to read, so the program then ends.
    if (!goOn) break;
  }
  ::close(lfd);
  return 0;
}

}  // namespace
}  // namespace rodirazid

// Bad options end with status 2 before any handler is installed. SIGUSR1 gets its own handler
// after CatchStopSignals, for --on-signal.
int main(int argc, char** argv) {
  const auto options = rodirazid::ParseOptions(argc, argv);
  if (!options) {
    std::fputs("server-sim: bad options; see --help\n", stderr);
    return 2;
  }
  rodirazid::sim::CatchStopSignals();
  struct sigaction sa {};
  sa.sa_handler = rodirazid::OnUsr1;  // no SA_RESTART: a wait returns and looks again
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);
  return rodirazid::Run(*options);
}
