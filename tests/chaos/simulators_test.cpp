// The simulator features the chaos test relies on: server-sim's refusals of records and
// csm-sim's numbered events with the line that says the driver took each.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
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

// Reads exactly n bytes within the bound.
bool ReadExactly(int fd, std::uint8_t* out, std::size_t n, std::chrono::milliseconds bound) {
  std::size_t got = 0;
  return WaitFor(
      [&] {
        const ssize_t r = read(fd, out + got, n - got);
        if (r > 0) got += static_cast<std::size_t>(r);
        return got == n;
      },
      bound);
}

// One exchange with server-sim: a record frame out, the reply's command back; none when no
// reply came within a second.
std::optional<std::int32_t> Exchange(int fd, std::uint32_t type, std::vector<std::uint8_t> record) {
  const FrameBytes frame = BuildFrame(static_cast<std::int32_t>(type), record, 1);
  const auto prefix = BuildPrefix(static_cast<std::int32_t>(frame.size()));
  std::vector<std::uint8_t> bytes(prefix.begin(), prefix.end());
  bytes.insert(bytes.end(), frame.begin(), frame.end());
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return {};
  std::array<std::uint8_t, kPrefixSize> replyPrefix{};
  if (!ReadExactly(fd, replyPrefix.data(), replyPrefix.size(), 1s)) return {};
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
    const int port =
        std::stoi(FirstMatch(ReadText(dir / "server.log"), R"(listening [0-9.]+:([0-9]+))"));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    const auto reply = c.csm ? Exchange(fd, CsmRecordType, CsmRecordAged(clock, c.age))
                             : Exchange(fd, StationRecordType, StationRecordAged(clock, c.age));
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

}  // namespace
}  // namespace rodirazid
