// csm-sim: plays the central monitoring station on a serial line, for trying the driver by
// hand and for integration tests. See --help.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/stop_signals.h"
#include "csm/csm_line_protocol.h"
#include "csm/csm_types.h"
#include "platform/serial_device.h"

namespace {

using namespace rodirazid;
using Clock = std::chrono::steady_clock;

// The limits it states for --first, --numbered and --raw are the ones Parse and ParseRaw check.
const char kHelp[] = R"(csm-sim: plays the central monitoring station (CSM) on a serial line.

Usage: csm-sim [options]

Without --device it creates a pseudo-terminal and prints its path on the first line of
output ("pty: /dev/pts/N"); point the driver's [CSM] ComPort at it through [Ports]
(COM9=/dev/pts/N in rodirazid.ini). With --device it opens that device at 9600 baud,
8 data bits, no parity, two stop bits.

The simulator opens the session with a restore frame, then sends the given messages in
order, then a silence frame at every interval. Each frame is offered with ENQ and sent after
the driver's EOT; an unanswered or refused offer is repeated. A refused silence or data frame
makes it restore the session first. It answers the driver's ENQ with EOT and every frame it
receives with ACK, and prints each frame decoded (the time sync command among them).

Options:
  --device PATH        use this serial device instead of a new pseudo-terminal
  --no-restore         do not open the session (silence and data frames are then refused)
  --silence MS         interval of silence frames once the session is up (default 1000,
                       0 for none)
  --event T:FIELDS     an object event of type T (1, 5 or 11); FIELDS are comma-separated
                       key=value pairs (numbers decimal or 0x hexadecimal):
                         object=N     object number as the driver reports it (the line
                                      carries one less); default 1
                         code=X       event code (types 1 and 5: high byte 0 to 3); default 0
                         qualifier=Q  types 1 and 5: bits 0-5 of the qualifier byte
                                      (bits 0-2 index, bits 3-5 second index - 1); default 0
                         date=YYYY-MM-DD  default today
                         time=HH:MM[:SS]  default now (type 1 carries no seconds)
                         lead=N extra=N low=N mid=N tail=N   type 11 fields; lead also 1, 5
  --raw T:HEX          a message of type T (decimal or 0x) with the data bytes in hex,
                       e.g. --raw 2:0E00 or --raw 0x01:000E00834A1E0D110518
  --numbered N         after the given messages, N object events of type 5 (code 0x0A, the
                       time of sending), numbered by their object: --first, --first + 1, ...
  --first N            object number of the first numbered event (default 1; at most 65534)
  --interval MS        one numbered event every MS milliseconds (default 100); those held
                       up by the line (the driver away or refusing) follow back to back once
                       it takes them again, as a CSM empties its buffer
  --answer MODE        how to answer the driver's frames: ack (default), nak, or silent
                       (no EOT and no answer at all)
  --bad-sum            send every frame with a wrong check byte (the driver refuses them)
  --quit-after S       exit after S seconds (default: run until interrupted)
  --baud N             pace the line as N bit/s with two stop bits would (11 bits a byte):
                       each byte written takes its time, and each byte read is taken only
                       after its time on the line (default 0: as fast as the terminal goes)
  --ack-times          after each acknowledged frame, a line "ack after N us": the time
                       from the frame's last byte written to the driver's ACK read
  --help               this text

Output lines: "pty: PATH", "tx ..." for frames sent and their fate, "rx ..." for frames
and stray bytes received. A sent object event names its object number:
  tx message seq 4: 0E 04 05 ... (object 17) acknowledged
The driver has taken every event whose line ends in "acknowledged".
)";

// Filled by Parse and read by Station through a reference for the whole run. messages keeps
// --event and --raw frames in command-line order. quitAfter and baud of 0 mean no limit and no
// pacing.
struct Options {
  std::string device;
  bool restore = true;
  int silenceMs = 1000;
  std::vector<TChannelEvent> messages;
  std::string answer = "ack";
  bool badSum = false;
  double quitAfter = 0;
  long numbered = 0;
  long first = 1;
  long intervalMs = 100;
  bool ackTimes = false;
  long baud = 0;
};

// Every parse error ends the process with status 2, apart from the 0 of --help and a normal end.
[[noreturn]] void Fail(const std::string& text) {
  std::fprintf(stderr, "csm-sim: %s (see --help)\n", text.c_str());
  std::exit(2);
}

// Base 0 lets strtol read decimal, 0x hexadecimal and, with a leading 0, octal. The whole text
// must be consumed, so "12ms" or an empty string fails instead of giving 12 or 0.
long Number(const std::string& text) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0') Fail("not a number: " + text);
  return v;
}

// Uppercase pairs separated by spaces, e.g. {0x0E, 0x04} gives "0E 04". buf holds a space, two
// digits and the terminator.
std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
    s += buf;
  }
  return s;
}

// Spaces inside the hex are dropped, so "0E 00" and "0E00" give the same two data bytes. Each pair
// goes through Number as 0x.., so a non-hex digit fails the whole option.
TChannelEvent ParseRaw(const std::string& arg) {
  const auto colon = arg.find(':');
  if (colon == std::string::npos) Fail("--raw wants TYPE:HEX");
  TChannelEvent m;
  m.MessageType = static_cast<std::uint8_t>(Number(arg.substr(0, colon)));
  std::string hex;
  for (char c : arg.substr(colon + 1)) {
    if (c != ' ') hex += c;
  }
  // An odd count would leave half a byte. The data may take at most kMaxCsmFrameLength minus three
  // bytes.
  if (hex.size() % 2 != 0 || hex.size() / 2 > kMaxCsmFrameLength - 3u) {
    Fail("--raw data must be whole bytes, at most 27");
  }
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    m.Data[m.DataLength++] = static_cast<std::uint8_t>(Number("0x" + hex.substr(i, 2)));
  }
  return m;
}

// Starts from today's local date and time and the listed defaults, and lets each key=value field
// override one of them. It then lays out the data bytes for the type. Without a colon the whole
// argument is the type and no fields apply.
TChannelEvent ParseEvent(const std::string& arg) {
  const auto colon = arg.find(':');
  const int type = static_cast<int>(Number(arg.substr(0, colon)));
  if (type != 1 && type != 5 && type != 11) Fail("--event type must be 1, 5 or 11");
  std::time_t t = std::time(nullptr);
  std::tm now{};
  localtime_r(&t, &now);
  long object = 1, code = 0, qualifier = 0, lead = 0, extra = 0, low = 0, mid = 0, tail = 0;
  int year = now.tm_year + 1900, month = now.tm_mon + 1, day = now.tm_mday;
  int hour = now.tm_hour, minute = now.tm_min, second = now.tm_sec;
  std::istringstream fields(colon == std::string::npos ? "" : arg.substr(colon + 1));
  std::string field;
  while (std::getline(fields, field, ',')) {
    const auto eq = field.find('=');
    if (eq == std::string::npos) Fail("field without '=': " + field);
    const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
    if (key == "object")
      object = Number(value);
    else if (key == "code")
      code = Number(value);
    else if (key == "qualifier")
      qualifier = Number(value);
    else if (key == "lead")
      lead = Number(value);
    else if (key == "extra")
      extra = Number(value);
    else if (key == "low")
      low = Number(value);
    else if (key == "mid")
      mid = Number(value);
    else if (key == "tail")
      tail = Number(value);
    else if (key == "date") {
      // All three numbers must parse. Values are not range-checked and are later cut to one byte
      // each.
      if (std::sscanf(value.c_str(), "%d-%d-%d", &year, &month, &day) != 3)
        Fail("bad date " + value);
    } else if (key == "time") {
      // Seconds are reset first so that HH:MM leaves them at 0 rather than at the current second.
      // Two numbers are enough.
      second = 0;
      if (std::sscanf(value.c_str(), "%d:%d:%d", &hour, &minute, &second) < 2)
        Fail("bad time " + value);
    } else {
      Fail("unknown field " + key);
    }
  }
  // Example: object=17 puts 16 on the line as bytes 0x10, 0x00, low byte first. object=0 wraps to
  // 0xFFFF.
  const auto wire = static_cast<std::uint16_t>(object - 1);  // the line carries one less
  TChannelEvent m;
  m.MessageType = static_cast<std::uint8_t>(type);
  auto& d = m.Data;
  // Type 11 has its own 19-byte layout: the object is at bytes 4 and 5 and seconds are carried.
  // Bytes 0, 9 and 12 are not written here.
  if (type == 11) {
    d[1] = static_cast<std::uint8_t>(lead);
    d[2] = static_cast<std::uint8_t>(extra), d[3] = static_cast<std::uint8_t>(extra >> 8);
    d[4] = static_cast<std::uint8_t>(wire), d[5] = static_cast<std::uint8_t>(wire >> 8);
    d[6] = static_cast<std::uint8_t>(low);
    d[7] = static_cast<std::uint8_t>(code), d[8] = static_cast<std::uint8_t>(code >> 8);
    d[10] = static_cast<std::uint8_t>(mid);
    d[11] = static_cast<std::uint8_t>(tail);
    d[13] = static_cast<std::uint8_t>(second), d[14] = static_cast<std::uint8_t>(minute);
    d[15] = static_cast<std::uint8_t>(hour), d[16] = static_cast<std::uint8_t>(day);
    d[17] = static_cast<std::uint8_t>(month), d[18] = static_cast<std::uint8_t>(year - 2000);
    m.DataLength = 19;
    return m;
  }
  // The two top bits of the qualifier carry the code's high byte: 2, 1, 0, 3 for 00 to 11.
  static constexpr std::uint8_t kTopBitsOfHigh[4] = {2, 1, 0, 3};
  // The range check also keeps code >> 8 between 0 and 3, the bounds of the table lookup below.
  if (code < 0 || code > 0x3FF) Fail("types 1 and 5 carry codes 0 to 0x3FF");
  d[0] = static_cast<std::uint8_t>(lead);
  d[1] = static_cast<std::uint8_t>(wire), d[2] = static_cast<std::uint8_t>(wire >> 8);
  d[3] = static_cast<std::uint8_t>(code);
  // Only the low six bits of qualifier are kept, so higher bits given on the command line are
  // masked off.
  d[4] = static_cast<std::uint8_t>((kTopBitsOfHigh[code >> 8] << 6) | (qualifier & 0x3F));
  d[5] = static_cast<std::uint8_t>(minute), d[6] = static_cast<std::uint8_t>(hour);
  d[7] = static_cast<std::uint8_t>(day), d[8] = static_cast<std::uint8_t>(month);
  d[9] = static_cast<std::uint8_t>(year - 2000);
  m.DataLength = 10;
  // Type 1 ends after the year with 10 bytes. Type 5 adds seconds as an eleventh.
  if (type == 5) {
    d[10] = static_cast<std::uint8_t>(second);
    m.DataLength = 11;
  }
  return m;
}

// The value lambda fails when an option that needs a value comes last, and otherwise moves i past
// the value. Repeated --event and --raw append; other repeated options keep their last value.
Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(a + " wants a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      std::exit(0);
    } else if (a == "--device")
      o.device = value();
    else if (a == "--no-restore")
      o.restore = false;
    else if (a == "--silence")
      o.silenceMs = static_cast<int>(Number(value()));
    else if (a == "--event")
      o.messages.push_back(ParseEvent(value()));
    else if (a == "--raw")
      o.messages.push_back(ParseRaw(value()));
    else if (a == "--answer") {
      o.answer = value();
      if (o.answer != "ack" && o.answer != "nak" && o.answer != "silent") Fail("bad --answer");
    } else if (a == "--bad-sum")
      o.badSum = true;
    else if (a == "--numbered")
      o.numbered = Number(value());
    else if (a == "--first")
      o.first = Number(value());
    else if (a == "--interval")
      o.intervalMs = Number(value());
    else if (a == "--baud")
      o.baud = Number(value());
    else if (a == "--ack-times")
      o.ackTimes = true;
    else if (a == "--quit-after")
      o.quitAfter = std::strtod(value().c_str(), nullptr);
    else
      Fail("unknown option " + a);
  }
  if (o.baud < 0) Fail("--baud wants 0 or more");
  // first + numbered at most 65535 keeps the last object, first + numbered - 1, at 65534 or below.
  // Example: --first 65530 --numbered 5 ends at object 65534.
  if (o.numbered < 0 || o.first < 1 || o.first + o.numbered > 65535 || o.intervalMs < 0) {
    Fail("numbered events need object numbers 1 to 65534 and an interval of 0 or more");
  }
  return o;
}

// Plays the station on one descriptor. Run picks one step at a time in a fixed priority, Offer
// pushes a frame through the ENQ/EOT/ACK handshake, and Listen answers the driver's own offers.
// These share the pending restore, the message queue, the sequence number and the silence and
// numbered-event timers.
class Station {
 public:
  Station(int fd, const Options& o) : fd_(fd), o_(o) {
    if (o.quitAfter > 0) {
      // Example: --quit-after 2.5 gives 2500 ms, counted from construction.
      quitAt_ = Clock::now() + std::chrono::milliseconds(static_cast<long>(o.quitAfter * 1000));
    }
    if (o.restore) restoreWanted_ = true;
    for (const auto& m : o.messages) queue_.push_back(m);
  }

  // Each pass does at most one thing and returns to the top. A wanted restore comes before
  // messages, messages before numbered events, those before silence, and listening fills the rest.
  // Stop and quit are checked only between passes, and one offer can wait a second for EOT and
  // another for the answer.
  void Run() {
    nextSilence_ = Clock::now();
    while (!sim::StopRequested() && (!quitAt_ || Clock::now() < *quitAt_)) {
      if (restoreWanted_) {
        TChannelEvent restore;
        restore.MessageType = kRestoreType;
        // Each restore attempt resets the sequence, so the restore goes out as seq 0 and the first
        // frame after it as seq 1.
        txSeq_ = 0;
        if (Offer(restore, "restore")) {
          restoreWanted_ = false;
          restored_ = true;
          nextSilence_ = Clock::now() + std::chrono::milliseconds(o_.silenceMs);
        }
        continue;
      }
      if (!queue_.empty()) {
        // A message that is not accepted stays at the front and is offered again on the next pass,
        // unless a restore is now wanted.
        if (Offer(queue_.front(), "message")) queue_.pop_front();
        continue;
      }
      // restored_ is set only by an accepted restore, so with --no-restore neither numbered events
      // nor silence frames are ever sent.
      if (restored_ && numberedSent_ < o_.numbered) {
        if (!streamStart_) streamStart_ = Clock::now();
        // Due times count from the stream start, not from the last send. With --interval 100 the
        // fourth event is due at 300 ms, and events whose time passed while the line held them up
        // are already due and go back to back.
        const auto due = *streamStart_ + std::chrono::milliseconds(o_.intervalMs * numberedSent_);
        if (Clock::now() >= due) {
          if (Offer(NumberedEvent(o_.first + numberedSent_), "message")) ++numberedSent_;
          continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
        // Listens while waiting, at least 1 ms and at most 100 ms so the stop and quit checks run
        // often. Example: 250 ms left listens for 100.
        Listen(static_cast<int>(std::clamp<long>(left.count(), 1, 100)));
        continue;
      }
      if (restored_ && o_.silenceMs > 0 && Clock::now() >= nextSilence_) {
        TChannelEvent silence;
        silence.MessageType = kSilenceType;
        // A failed silence offer is not retried early; the next one waits a full interval. A
        // refusal may already have asked for a restore inside Offer.
        Offer(silence, "silence");
        nextSilence_ = Clock::now() + std::chrono::milliseconds(o_.silenceMs);
        continue;
      }
      Listen(100);
    }
  }

 private:
  // An object event of type 5, code 0x0A, stamped with the time of sending.
  static TChannelEvent NumberedEvent(long object) {
    // Going through ParseEvent stores the object one less and reads the clock when the event is
    // built, not when it was due.
    return ParseEvent("5:code=0x0A,object=" + std::to_string(object));
  }

  // Nothing when the time ran out or a signal to end came.
  std::optional<std::uint8_t> ReadByte(int timeoutMs) {
    // One deadline for the whole call, so polling again after a wake-up never stretches the wait.
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      std::uint8_t b;
      // fd_ is non-blocking, so a byte already buffered returns without any poll.
      const ssize_t n = read(fd_, &b, 1);
      if (n == 1) {
        LineTime(1);  // the byte's own time on the line, which a terminal does not take
        return b;
      }
      if (sim::StopRequested() || Clock::now() >= until) return std::nullopt;
      // A pseudo-terminal without anyone on the other side reports a hang-up: wait it out.
      if (sim::WaitReady(fd_, POLLIN, until) & (POLLHUP | POLLERR)) {
        // A hang-up makes every poll return at once. The short sleep keeps this loop from spinning
        // until the other side is opened or the deadline passes.
        sim::SleepFor(std::chrono::milliseconds(20));
      }
    }
  }

  // Sleeps as long as `bytes` bytes take on a paced line (--baud); nothing otherwise.
  void LineTime(std::size_t bytes) const {
    // Example: at --baud 9600 one byte sleeps 11 * 10^9 / 9600 ns, about 1.15 ms.
    if (o_.baud <= 0) return;
    sim::SleepFor(
        std::chrono::nanoseconds(static_cast<long long>(bytes) * 11 * 1000000000LL / o_.baud));
  }

  void Write(std::span<const std::uint8_t> bytes) {
    // A span of several bytes is split into single-byte calls, so each byte waits its own line
    // time after it is written.
    if (o_.baud > 0 && bytes.size() > 1) {
      // A paced line: byte by byte, each after the previous one's time.
      for (const std::uint8_t b : bytes) Write(std::span(&b, 1));
      return;
    }
    std::size_t done = 0;
    // Partial writes carry on from done. A write that moves nothing waits up to 100 ms for POLLOUT
    // and tries again. A stop drops the remaining bytes.
    while (done < bytes.size() && !sim::StopRequested()) {
      const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        LineTime(static_cast<std::size_t>(n));
      } else {
        sim::WaitReady(fd_, POLLOUT, Clock::now() + std::chrono::milliseconds(100));
      }
    }
  }
  void WriteByte(std::uint8_t b) { Write(std::span(&b, 1)); }

  static void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Flushed at once so a test reading through a pipe sees each line as it happens.
    std::fflush(stdout);
  }

  // Offers one frame: ENQ, the driver's EOT, the frame, the driver's ACK.
  bool Offer(const TChannelEvent& m, const char* what) {
    WriteByte(kEnq);
    std::optional<std::uint8_t> b;
    do {
      // ENQs that cross ours are skipped and do not end the offer. Any other byte, or a second of
      // silence, fails it and the caller offers again.
      b = ReadByte(1000);  // the driver's own ENQ waits: it gives way to ours
    } while (b && *b == kEnq);
    if (!b || *b != kEot) {
      if (b) Say("rx " + Hex(std::span(&*b, 1)) + " instead of EOT");
      return false;
    }
    auto frame = BuildCsmFrame(txSeq_, m);
    // Adding one to the last byte always spoils the sum; 0xFF wraps to 0x00.
    if (o_.badSum) frame.back() = static_cast<std::uint8_t>(frame.back() + 1);
    Write(frame);
    // Timed from the return of Write, so on a paced line the frame's own line time is not in the
    // --ack-times figure.
    const auto written = Clock::now();
    const auto answer = ReadByte(1000);
    const auto answeredUs =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - written).count();
    std::string head =
        std::string("tx ") + what + " seq " + std::to_string(txSeq_) + ": " + Hex(frame);
    if (IsObjectEventType(m.MessageType)) head += " (object " + std::to_string(ObjectOf(m)) + ")";
    if (answer && *answer == kAck) {
      Say(head + " acknowledged");
      if (o_.ackTimes) Say("ack after " + std::to_string(answeredUs) + " us");
      // The sequence moves on only after ACK, so a repeated offer goes out with the same seq;
      // being a byte, it wraps from 255 to 0.
      ++txSeq_;
      return true;
    }
    Say(head + (answer && *answer == kNak ? " refused" : " not answered"));
    // A refused frame on a session we believe up: the driver has dropped it; start again.
    if (answer && *answer == kNak && m.MessageType != kRestoreType && !o_.badSum && o_.restore) {
      restoreWanted_ = true;
    }
    return false;
  }

  // Handles one byte from the driver. Anything but ENQ is logged as stray. An ENQ is answered with
  // EOT, and the frame that follows is read, checked and answered with ACK or NAK per --answer.
  void Listen(int timeoutMs) {
    const auto b = ReadByte(timeoutMs);
    if (!b) return;
    if (*b != kEnq) {
      Say("rx stray " + Hex(std::span(&*b, 1)));
      return;
    }
    if (o_.answer == "silent") {
      Say("rx ENQ, not answered");
      return;
    }
    WriteByte(kEot);
    std::vector<std::uint8_t> frame;
    const auto length = ReadByte(1000);
    if (!length) {
      Say("rx no frame after EOT");
      return;
    }
    frame.push_back(*length);
    // A frame is its length byte plus length + 1 more bytes; e.g. length 5 gives 7. A byte missing
    // for a second ends the read with what came.
    while (frame.size() < static_cast<std::size_t>(*length) + 2) {
      const auto next = ReadByte(1000);
      if (!next) break;
      frame.push_back(*next);
    }
    std::uint8_t sum = 0;
    // A good frame sums to 0 modulo 256 over every byte after the length, check byte included.
    for (std::size_t i = 1; i < frame.size(); ++i) sum = static_cast<std::uint8_t>(sum + frame[i]);
    // A length of at least 3 also makes sure frame[2] exists and Describe's data offset is in
    // range.
    const bool whole = frame.size() == static_cast<std::size_t>(*length) + 2 && *length >= 3;
    std::string line = "rx frame " + Hex(frame);
    if (!whole)
      line += " incomplete";
    else if (sum != 0)
      line += " bad sum";
    else
      line += " seq " + std::to_string(frame[1]) + " type " + Hex(std::span(&frame[2], 1)) +
              Describe(frame);
    const bool good = whole && sum == 0;
    // With --answer nak even good frames are refused. A bad or incomplete frame always gets NAK.
    if (o_.answer == "ack" && good)
      WriteByte(kAck);
    else
      WriteByte(kNak);
    Say(line + (o_.answer == "ack" && good ? ", ACK" : ", NAK"));
  }

  // The object number as the driver reports it: the line carries one less.
  static long ObjectOf(const TChannelEvent& m) {
    // Reads the object from where ParseEvent writes it. The mask maps wire 0xFFFF back to object
    // 0, undoing the wrap of object 0.
    const std::size_t at = m.MessageType == 11 ? 4 : 1;
    return ((m.Data[at] | (m.Data[at + 1] << 8)) + 1) & 0xFFFF;
  }

  static std::string Describe(const std::vector<std::uint8_t>& f) {
    const std::uint8_t type = f[2];
    // Called only on whole frames, so f[0] is at least 3 and n counts the data bytes after length,
    // seq and type.
    const std::size_t n = f[0] - 3u;
    const std::uint8_t* d = f.data() + 3;
    char text[96];
    switch (type) {
      case 0xE9:
        if (n < 6) return " (time sync, short)";
        // The time sync data is read from the sixth byte back to the first: year less 2000, month,
        // day, hour, minute, second.
        std::snprintf(text, sizeof text, " (time sync %04d-%02d-%02d %02d:%02d:%02d)", 2000 + d[5],
                      d[4], d[3], d[2], d[1], d[0]);
        return text;
      case 0xE0:
        return " (end of session)";
      case 0xE2:
      case 0x90:
      case 0x91:
      case 0xE3:
      case 0xE4:
      case 0xE5:
      case 0xE6:
        return n > 0 ? " (command, data " + Hex(std::span(d, n)) + ")" : " (command)";
      default:
        return n > 0 ? " (data " + Hex(std::span(d, n)) + ")" : "";
    }
  }

  int fd_;
  // Refers to the Options owned by main, which outlive Run.
  const Options& o_;
  std::optional<Clock::time_point> quitAt_;
  std::deque<TChannelEvent> queue_;
  bool restoreWanted_ = false;
  bool restored_ = false;
  std::uint8_t txSeq_ = 0;
  Clock::time_point nextSilence_;
  long numberedSent_ = 0;
  std::optional<Clock::time_point> streamStart_;
};

}  // namespace

int main(int argc, char** argv) {
  // Options are parsed before the handlers go in, so a bad option or --help exits straight away.
  const Options o = Parse(argc, argv);
  sim::CatchStopSignals();
  int fd = -1;
  TermiosSerialDevice device;
  int slave = -1;
  if (!o.device.empty()) {
    if (auto ec = device.Open(o.device)) Fail("cannot open " + o.device + ": " + ec.message());
    LineSettings line;
    // The device gets two stop bits and DTR off; the other line settings are left as LineSettings
    // sets them.
    line.stopBits = StopBits::kTwo;
    line.dtrOn = false;
    if (auto ec = device.Apply(line)) Fail("cannot configure " + o.device + ": " + ec.message());
    fd = device.Fd();
  } else {
    char name[256];
    // openpty writes the slave's path into name, which is printed below.
    if (openpty(&fd, &slave, name, nullptr, nullptr) != 0) Fail("cannot create a pseudo-terminal");
    // Raw line on both sides: no echo, no line editing, until the driver sets its own.
    termios tio{};
    tcgetattr(slave, &tio);
    // The raw mode is set on the slave, the side the driver opens.
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    // ReadByte and Write expect read and write to return at once when nothing can move, and wait
    // in WaitReady instead.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Printed first and flushed, so a caller can read the path before any frame lines.
    std::printf("pty: %s\n", name);
    std::fflush(stdout);
  }
  Station(fd, o).Run();
  if (slave >= 0) close(slave);
  return 0;
}
