// station-sim: plays the station receiver. Sends 12-byte station messages on a serial line,
// either an existing device or a pseudo-terminal it creates, and prints each message it sent.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/stop_signals.h"

namespace {

using Message = std::vector<std::uint8_t>;
// Size of a whole station message. The hex and field forms of MESSAGE always give exactly this
// many bytes, while raw: may give any count from 1 to 256.
constexpr std::size_t kMessageSize = 12;

namespace sim = rodirazid::sim;

// Set when standard input ends before the line --wait-stdin waits for: the end, as on a signal.
bool inputEnded = false;
// Lets the end of input act like SIGINT or SIGTERM: the send loop stops and no further message is
// written.
bool Stopping() { return inputEnded || sim::StopRequested(); }

// Printed by --help or -h, which exit with 0 before any MESSAGE is parsed.
const char* const kHelp = R"(Usage: station-sim [options] [MESSAGE...]
Plays the station receiver: sends 12-byte station messages on a serial line, for tests,
demonstrations and commissioning of the driver's station port.

Where it sends:
  (default)          creates a pseudo-terminal and prints its path on the first line,
                       pty /dev/pts/4
                     Give the program that path as the port, or map a port name to it in
                     section [Ports] of rodirazid.ini (COM3=/dev/pts/4).
  --device PATH      sends on an existing serial device instead (9600 bit/s, 8 data bits,
                     no parity, 1 stop bit), e.g. one end of a null-modem cable
  --link PATH        with a pseudo-terminal: also makes PATH a symbolic link to it, a
                     stable name for [Ports] (replaced if it exists, removed at the end)

What it sends, in this order:
  MESSAGE            24 hexadecimal digits, blanks allowed ("00 00 00 00 00 12 34 56 78 25
                     00 00"), or the fields OBJECT,CODE,ITEM,EXTRA: object number 0-999,
                     event code of two hexadecimal characters, item number 0-999 and extra
                     number 0-99, e.g. 123,45,678,25. Bytes 0-4, 10 and 11 are sent as 00.
                     raw:HEX sends 1 to 256 bytes just as given, whole message or not: line
                     noise ("raw:FF 00 7E") or a message broken off ("raw:00 00 00 00 00 12 34")
  --random N         then N random valid messages (0: without end, until stopped)
  --interval MS      pause between two messages (default 1000)
  --rate N           N messages per second (the same as --interval 1000/N)
  --baud N           paces the bytes of a message as a line of N bit/s would, ten bits a
                     byte (default 9600); 0 writes each message in one go
  --seed N           seed of the random messages (default: from the clock)

When it starts sending:
  --wait-open        with a pseudo-terminal (the default): waits until a program opens
                     the terminal, then --settle MS (default 500) more, so that the
                     program's purge at opening does not eat the first message
  --no-wait          sends at once
  --wait-stdin       waits for a line on standard input first (for scripts and tests)

When it ends:
  With --device, once the last message has left the line. With a pseudo-terminal it keeps
  the terminal open after the last message (closing it looks like an unplugged device to
  the program): until interrupted (Ctrl-C), until standard input ends (--wait-stdin), or
  for --linger MS. Ctrl-C also stops a --random 0 stream.

Output: one line per message sent, the bytes in hexadecimal and the digit fields of
bytes 5 to 9 as the driver reads them:
  sent 00 00 00 00 00 12 34 56 78 25 00 00  object 123 code 45 item 678 extra 25
and for raw bytes:
  sent raw FF 00 7E
Errors go to standard error; the exit status is 0 on success, 1 on an error, 2 on bad
options.
)";

// Gives -1 for any character that is not a hex digit, and every caller treats that as a parse
// failure.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts plain digits only, at most nine of them, so std::stol can neither overflow a long nor
// throw. An empty string, a sign or a value above max gives nullopt; "1000" with max 999 fails.
std::optional<long> ParseNumber(const std::string& text, long max) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const long v = std::stol(text);
  if (v > max) return std::nullopt;
  return v;
}

// Bytes 5 to 9 carry the digits: object (3), event code (2), item (3), extra (2).
Message Encode(int object, int code1, int code2, int item, int extra) {
  // Each of bytes 5 to 9 takes two digits, the first in the high nibble: object 123, code 4 and 5,
  // item 678 and extra 25 give 12 34 56 78 25. code1 and code2 are hex digits 0 to 15; the others
  // are decimal digits split from ranges the callers keep.
  Message m(kMessageSize, 0);
  const int digits[10] = {object / 100, object / 10 % 10, object % 10, code1, code2,
                          item / 100,   item / 10 % 10,   item % 10,   extra / 10, extra % 10};
  for (int i = 0; i < 5; ++i) {
    m[5 + i] = static_cast<std::uint8_t>(digits[2 * i] << 4 | digits[2 * i + 1]);
  }
  return m;
}

// Tries the forms in a fixed order: a raw: prefix, then any comma, then 24 hex digits. Blanks,
// colons and dashes are skipped among hex digits, so "00:00-00 ..." is accepted, but not in the
// comma form.
std::optional<Message> ParseMessage(const std::string& text) {
  if (text.rfind("raw:", 0) == 0) {
    std::string digits;
    for (char c : text.substr(4)) {
      if (c == ' ' || c == ':' || c == '-') continue;
      if (HexValue(c) < 0) return std::nullopt;
      digits += c;
    }
    // Refuses an odd number of digits, more than 512 digits (256 bytes), or raw: with nothing
    // after it.
    if (digits.empty() || digits.size() % 2 != 0 || digits.size() > 2 * 256) return std::nullopt;
    Message m(digits.size() / 2);
    for (std::size_t i = 0; i < m.size(); ++i) {
      m[i] = static_cast<std::uint8_t>(HexValue(digits[2 * i]) << 4 | HexValue(digits[2 * i + 1]));
    }
    return m;
  }
  if (text.find(',') != std::string::npos) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
      const auto comma = text.find(',', from);
      // Splits on every comma and keeps empty parts, so "1,,2,3" gives four parts and fails on the
      // empty code. substr with npos takes the rest of the text.
      parts.push_back(text.substr(from, comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    // The event code must be exactly two characters, so "123,4,678,25" is refused rather than
    // padded.
    if (parts.size() != 4 || parts[1].size() != 2) return std::nullopt;
    const auto object = ParseNumber(parts[0], 999);
    const auto item = ParseNumber(parts[2], 999);
    const auto extra = ParseNumber(parts[3], 99);
    const int c1 = HexValue(parts[1][0]), c2 = HexValue(parts[1][1]);
    if (!object || !item || !extra || c1 < 0 || c2 < 0) return std::nullopt;
    return Encode(static_cast<int>(*object), c1, c2, static_cast<int>(*item),
                  static_cast<int>(*extra));
  }
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-') continue;
    if (HexValue(c) < 0) return std::nullopt;
    digits += c;
  }
  if (digits.size() != 2 * kMessageSize) return std::nullopt;
  Message m(kMessageSize);
  for (std::size_t i = 0; i < kMessageSize; ++i) {
    m[i] = static_cast<std::uint8_t>(HexValue(digits[2 * i]) << 4 | HexValue(digits[2 * i + 1]));
  }
  return m;
}

// For a whole message it also reads the ten nibbles of bytes 5 to 9 back in Encode's 3/2/3/2
// split. A message given as hex digits may therefore show a letter in a decimal field. Raw bytes
// get no field part, since they may be shorter than 10 bytes.
std::string Describe(const Message& m, bool raw) {
  static const char* hex = "0123456789ABCDEF";
  std::string line = raw ? "sent raw" : "sent";
  for (auto b : m) {
    line += ' ';
    line += hex[b >> 4];
    line += hex[b & 15];
  }
  if (raw) return line;
  std::string nibbles;
  for (int i = 5; i <= 9; ++i) {
    nibbles += hex[m[i] >> 4];
    nibbles += hex[m[i] & 15];
  }
  return line + "  object " + nibbles.substr(0, 3) + " code " + nibbles.substr(3, 2) + " item " +
         nibbles.substr(5, 3) + " extra " + nibbles.substr(8, 2);
}

// `t` is on CLOCK_MONOTONIC, the steady clock's own.
void SleepUntil(const timespec& t) {
  sim::SleepUntil(
      sim::Deadline(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

// Adds ns to t and carries once into seconds, which is enough while t.tv_nsec and ns % 10^9 are
// each below 10^9. Adding 200 ms to a tv_nsec of 900,000,000 gives 1,100,000,000, so tv_sec rises
// by 1 and tv_nsec becomes 100,000,000.
timespec After(timespec t, long long ns) {
  t.tv_sec += static_cast<time_t>(ns / 1000000000);
  t.tv_nsec += static_cast<long>(ns % 1000000000);
  if (t.tv_nsec >= 1000000000) {
    t.tv_nsec -= 1000000000;
    ++t.tv_sec;
  }
  return t;
}

// Measures from now on the monotonic clock, so setting the wall clock neither stretches nor cuts
// the pause.
void SleepMs(long long ms) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  SleepUntil(After(now, ms * 1000000));
}

// Writes to the non-blocking line; waits while nobody takes the bytes, until a signal to end.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN) && !Stopping()) {
      const short ready = errno == EAGAIN ? sim::WaitReady(fd, POLLOUT) : POLLOUT;
      // A terminal whose other side nobody holds reports a hang-up, not room: wait it out.
      if (!(ready & POLLOUT)) SleepMs(20);
    } else {
      return false;
    }
  }
  return true;
}

// Writes a message, a byte at a time at the pace of the line when baud > 0.
bool Send(int fd, const Message& m, long baud) {
  if (baud <= 0) return WriteAll(fd, m.data(), m.size());
  // Ten bits per byte: at 9600 bit/s, byteNs is 10,000,000,000 / 9600 = 1,041,666 ns, so a 12-byte
  // message takes about 12.5 ms. Deadlines count from t, so time spent in write does not build up
  // over the message. The pause after the last byte holds that byte's time as well.
  const long long byteNs = 10LL * 1000000000 / baud;
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (!WriteAll(fd, &m[i], 1)) return false;
    t = After(t, byteNs);
    SleepUntil(t);
  }
  return true;
}

// With no program holding the terminal's other side, its master reports a hang-up.
void WaitUntilOpened(int master) {
  // Polls without waiting, every 20 ms, until POLLHUP clears because some program has opened the
  // slave side. A stop request also ends the wait.
  while (!Stopping()) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP)) return;
    SleepMs(20);
  }
}

// Standard input is read only once it has something, so a signal to end is never missed.
bool ReadLine() {
  std::string line;
  char c;
  for (;;) {
    // Reads one byte at a time, so whatever follows the newline stays unread for
    // WaitForEndOfInput. Returns false on end of input (read gives 0), on a read error or on a
    // stop.
    if (sim::WaitReady(STDIN_FILENO, POLLIN) == 0) return false;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1 && c == '\n') return true;
    if (n == 1) continue;
    if (n < 0 && (errno == EINTR || errno == EAGAIN) && !Stopping()) continue;
    return false;
  }
}

// Reads and discards standard input until it ends or fails, or a stop is requested. This holds the
// pseudo-terminal open as long as a script keeps its pipe open.
void WaitForEndOfInput() {
  char buffer[256];
  for (;;) {
    if (sim::WaitReady(STDIN_FILENO, POLLIN) == 0) return;
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && (errno == EINTR || errno == EAGAIN) && !Stopping()) continue;
    return;
  }
}

int OpenDevice(const std::string& path) {
  // O_NONBLOCK keeps open from waiting for the modem lines, and O_NOCTTY keeps the device from
  // becoming the controlling terminal. Every failure below closes the descriptor, says why and
  // gives -1.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    std::fprintf(stderr, "station-sim: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return -1;
  }
  // The exclusive advisory lock fails at once when another process holds a flock on the device, so
  // two programs do not write to one line.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "station-sim: %s is held by another program\n", path.c_str());
    close(fd);
    return -1;
  }
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    std::fprintf(stderr, "station-sim: %s is not a serial device\n", path.c_str());
    close(fd);
    return -1;
  }
  // cfmakeraw sets 8 data bits and turns off byte translation. CLOCAL ignores the modem lines and
  // CREAD enables the receiver. Clearing CSTOPB, PARENB and CRTSCTS gives one stop bit, no parity
  // and no hardware flow control, at 9600 bit/s each way.
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS);
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    std::fprintf(stderr, "station-sim: line settings refused on %s\n", path.c_str());
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string devicePath, linkPath;
  // randomCount -1 means no --random, and 0 means an endless stream. lingerMs -1 keeps the
  // pseudo-terminal open until a stop or the end of input.
  long randomCount = -1, intervalMs = 1000, baud = 9600, settleMs = 500, lingerMs = -1;
  std::optional<unsigned long> seed;
  bool waitOpen = true, waitStdin = false;

  // Long option codes start at 1000 so they cannot collide with the short option 'h' or with
  // getopt_long's '?'.
  enum {
    kDevice = 1000, kLink, kRandom, kInterval, kRate, kBaud, kSeed, kWaitOpen, kNoWait,
    kSettle, kWaitStdin, kLinger, kHelpOpt,
  };
  const option options[] = {
      {"device", required_argument, nullptr, kDevice},
      {"link", required_argument, nullptr, kLink},
      {"random", required_argument, nullptr, kRandom},
      {"interval", required_argument, nullptr, kInterval},
      {"rate", required_argument, nullptr, kRate},
      {"baud", required_argument, nullptr, kBaud},
      {"seed", required_argument, nullptr, kSeed},
      {"wait-open", no_argument, nullptr, kWaitOpen},
      {"no-wait", no_argument, nullptr, kNoWait},
      {"settle", required_argument, nullptr, kSettle},
      {"wait-stdin", no_argument, nullptr, kWaitStdin},
      {"linger", required_argument, nullptr, kLinger},
      {"help", no_argument, nullptr, kHelpOpt},
      {nullptr, 0, nullptr, 0},
  };
  // Any bad number ends the program with status 2 and a message naming the allowed range.
  auto number = [](const char* opt, const char* text, long max) {
    const auto v = ParseNumber(text, max);
    if (!v) {
      std::fprintf(stderr, "station-sim: --%s wants a number from 0 to %ld, not \"%s\"\n", opt,
                   max, text);
      std::exit(2);
    }
    return *v;
  };
  int opt;
  while ((opt = getopt_long(argc, argv, "h", options, nullptr)) != -1) {
    switch (opt) {
      case kDevice: devicePath = optarg; break;
      case kLink: linkPath = optarg; break;
      case kRandom: randomCount = number("random", optarg, 100000000); break;
      case kInterval: intervalMs = number("interval", optarg, 86400000); break;
      case kRate: {
        const long rate = number("rate", optarg, 1000);
        // --rate 0 falls back to one message a second. Otherwise the division is integer: 3 gives
        // 333 ms and 1000 gives 1 ms. --rate and --interval override each other in the order
        // given.
        intervalMs = rate == 0 ? 1000 : 1000 / rate;
        break;
      }
      case kBaud: baud = number("baud", optarg, 4000000); break;
      case kSeed: seed = static_cast<unsigned long>(number("seed", optarg, 999999999)); break;
      // Of --wait-open and --no-wait, the last one given wins.
      case kWaitOpen: waitOpen = true; break;
      case kNoWait: waitOpen = false; break;
      case kSettle: settleMs = number("settle", optarg, 600000); break;
      case kWaitStdin: waitStdin = true; break;
      case kLinger: lingerMs = number("linger", optarg, 86400000); break;
      case 'h':
      case kHelpOpt: std::fputs(kHelp, stdout); return 0;
      default: std::fputs("Try station-sim --help\n", stderr); return 2;
    }
  }
  // raw runs parallel to messages, index for index, and tells Describe which lines get no field
  // part.
  std::vector<Message> messages;
  std::vector<bool> raw;
  for (int i = optind; i < argc; ++i) {
    auto m = ParseMessage(argv[i]);
    if (!m) {
      std::fprintf(stderr,
                   "station-sim: \"%s\" is neither 24 hexadecimal digits, "
                   "OBJECT,CODE,ITEM,EXTRA nor raw:HEX (see --help)\n",
                   argv[i]);
      return 2;
    }
    messages.push_back(*m);
    raw.push_back(std::string(argv[i]).rfind("raw:", 0) == 0);
  }
  // Without messages or --random there is nothing to send; --random 0 counts as an endless stream.
  if (messages.empty() && randomCount < 0) {
    std::fputs("station-sim: nothing to send: give messages or --random N (see --help)\n", stderr);
    return 2;
  }

  // Installed before any of the waits below, so Stopping() sees a stop request during each of
  // them.
  sim::CatchStopSignals();

  int fd = -1;
  const bool pty = devicePath.empty();
  if (pty) {
    int slave = -1;
    char name[256];
    // fd becomes the master. The slave is set raw so the terminal passes bytes unchanged, then
    // closed, so the master reports a hang-up until another program opens the slave;
    // WaitUntilOpened watches for that.
    if (openpty(&fd, &slave, name, nullptr, nullptr) != 0) {
      std::fprintf(stderr, "station-sim: cannot create a pseudo-terminal: %s\n",
                   std::strerror(errno));
      return 1;
    }
    termios tio{};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    close(slave);
    // Non-blocking, so a write with nobody reading returns EAGAIN for WriteAll to handle instead
    // of hanging.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::printf("pty %s\n", name);
    if (!linkPath.empty()) {
      // The link is made under a temporary name, then renamed onto PATH, which replaces an
      // existing file or link in one step. The temporary name is removed first in case an earlier
      // run left it behind.
      const std::string temporary = linkPath + ".station-sim";
      unlink(temporary.c_str());
      if (symlink(name, temporary.c_str()) != 0 || rename(temporary.c_str(), linkPath.c_str()) != 0) {
        std::fprintf(stderr, "station-sim: cannot make the link %s: %s\n", linkPath.c_str(),
                     std::strerror(errno));
        return 1;
      }
      std::printf("link %s\n", linkPath.c_str());
    }
    // Flushed so a script reading the first lines learns the path before the program starts
    // waiting.
    std::fflush(stdout);
  } else {
    fd = OpenDevice(devicePath);
    if (fd < 0) return 1;
  }

  // Standard input is read before the open wait. If it ends instead of giving a line, Stopping()
  // becomes true, and neither the open wait nor any message follows.
  if (waitStdin && !ReadLine()) inputEnded = true;
  if (pty && waitOpen && !Stopping()) {
    WaitUntilOpened(fd);
    SleepMs(settleMs);
  }

  // Without --seed the clock's seconds seed the generator, so two runs started in the same second
  // send the same random messages.
  std::mt19937 random(seed ? *seed : static_cast<unsigned long>(std::time(nullptr)));
  int status = 0;
  bool first = true;
  // Pauses intervalMs before every message but the first, then checks for a stop, so no pause
  // comes before the first message or after the last. A failed write is reported, and status set
  // to 1, only when the failure did not come from a stop. The line is printed only after the whole
  // message was written.
  auto sendOne = [&](const Message& m, bool isRaw) {
    if (!first) SleepMs(intervalMs);
    first = false;
    if (Stopping()) return false;
    if (!Send(fd, m, baud)) {
      if (!Stopping()) {
        std::fprintf(stderr, "station-sim: write failed: %s\n", std::strerror(errno));
        status = 1;
      }
      return false;
    }
    std::printf("%s\n", Describe(m, isRaw).c_str());
    std::fflush(stdout);
    return true;
  };
  bool going = true;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!(going = sendOne(messages[i], raw[i]))) break;
  }
  // Runs randomCount times, or without end when it is 0. It does not run at all when randomCount
  // is -1 or a given message failed.
  for (long i = 0; going && randomCount >= 0 && (randomCount == 0 || i < randomCount); ++i) {
    // Object and item range from 0 to 999 and extra from 0 to 99. Each code character ranges from
    // 0 to 15, so random codes can contain the letters A to F.
    std::uniform_int_distribution<int> thousand(0, 999), hundred(0, 99), nibble(0, 15);
    going = sendOne(Encode(thousand(random), nibble(random), nibble(random), thousand(random),
                           hundred(random)),
                    false);
  }

  // The pseudo-terminal is held open after the last message. It stays open for --linger MS if
  // given, else until standard input ends with --wait-stdin, else until a stop request, checked
  // every 200 ms. The link is removed afterwards.
  if (pty) {
    if (lingerMs >= 0) {
      SleepMs(lingerMs);
    } else if (waitStdin) {
      WaitForEndOfInput();
    } else {
      while (!Stopping()) SleepMs(200);
    }
    if (!linkPath.empty()) unlink(linkPath.c_str());
  } else if (!Stopping()) {
    // tcdrain waits until the device's output queue has left the line before close; it is skipped
    // on a stop, so Ctrl-C ends at once.
    tcdrain(fd);
  }
  close(fd);
  // 0 unless a write failed for a reason other than a stop.
  return status;
}
