// The link, the replay and the record path against server-sim over loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/event_record.h"
#include "core/record_outbox.h"
#include "core/spool.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/poll_loop.h"
#include "server/server_link.h"
#include "support/child_process.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using namespace std::chrono_literals;

// server-sim as a child process, its JSON lines read through a pipe.
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args) : child_(WithDefaults(std::move(args))) {}

  int fd() const { return child_.Output(); }
  void Signal(int sig) { child_.Signal(sig); }

  // Takes in what has arrived; called when the pipe is readable.
  void Drain() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd(), buf, sizeof buf)) > 0)
      partial_.append(buf, static_cast<std::size_t>(n));
    for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
  }
  const std::vector<std::string>& lines() const { return lines_; }
  std::size_t Count(const std::string& part) const {
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  // The port from the first line, {"event":"listening","address":"127.0.0.1:PORT"}.
  int Port() {
    if (!testing::WaitFor(
            [&] {
              Drain();
              return !lines_.empty();
            },
            5s)) {
      return 0;
    }
    const auto colon = lines_[0].rfind(':');
    return std::atoi(lines_[0].c_str() + colon + 1);
  }

 private:
  static std::vector<std::string> WithDefaults(std::vector<std::string> args) {
    args.insert(args.begin(), {SERVER_SIM_PATH, "--listen", "127.0.0.1", "--port", "0", "--json"});
    return args;
  }

  testing::Child child_;
  std::string partial_;
  std::vector<std::string> lines_;
};

// The system's clocks with a tick the test may speed up or move ahead, so that what the link
// waits for on its clock comes sooner; the test measures on the same clock.
class TestClock final : public Clock {
 public:
  // Before the link starts: the tick runs `factor` times as fast as the system's.
  void SetSpeed(std::uint32_t factor) { factor_ = factor; }
  // Any time: the tick jumps `ms` ahead.
  void Skip(std::uint32_t ms) { skipped_ += ms; }

  std::uint32_t TickMs() const override {
    return start_ + (system_.TickMs() - start_) * factor_ + skipped_.load();
  }
  DateTime Now() const override { return system_.Now(); }

 private:
  SystemClock system_;
  const std::uint32_t start_ = system_.TickMs();
  std::uint32_t factor_ = 1;
  std::atomic<std::uint32_t> skipped_{0};
};

class ServerSimTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  TestClock clock;  // the link's and the outbox's
  PollLoop loop;
  testing::FakeView view;
  DriverState state;
  std::string spool = dir.path() + "/spool/";
  std::unique_ptr<RecordOutbox> outbox;
  std::unique_ptr<ServerLink> link;
  std::unique_ptr<SimProcess> sim;

  void SetUp() override { std::filesystem::create_directory(spool); }

  void StartAll(std::vector<std::string> simArgs) {
    sim = std::make_unique<SimProcess>(std::move(simArgs));
    const int port = sim->Port();
    ASSERT_GT(port, 0);
    WriteIniText(dir / "rodirazid.ini", "ServerHost", "Port", std::to_string(port));
    state.portReport.SetChosenPort("COM3");
    state.portReport.SetFirstNumber(19);
    // The outbox scans the spool directory as it starts: after the test put files there.
    outbox = std::make_unique<RecordOutbox>(clock, spool, dir / "error.txt");
    link = std::make_unique<ServerLink>(clock, loop, view, state, dir.path(), outbox.get(),
                                        TcpConnectionFactory());
    loop.WatchReadable(sim->fd(), [this] { sim->Drain(); });
    link->Start();
  }
  void TearDown() override {
    loop.Quit();
    if (link) link->Stop();
  }
  void Send(std::int32_t object) {
    const OutRecord r{StationRecordType, Record(object)};
    ASSERT_TRUE(outbox->Admit(std::span(&r, 1)));
  }

  // Runs the loop until `done` holds, for at most `bound`. What `done` reads may change on the
  // link's or the outbox writer's thread without waking the loop (a spool file is deleted
  // after the reply's glyph step was posted), so it is looked at again every 20 ms instead of
  // only at the bound.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    return testing::WaitFor([&] { return loop.RunUntil(done, 20ms); }, bound, 0ms);
  }
  std::size_t SpoolFiles() const { return ListFiles(spool, kSpoolSuffix).size(); }
  std::size_t Status(const std::string& text) const {
    return std::count(view.statusLines.begin(), view.statusLines.end(), text);
  }
  static std::vector<std::uint8_t> Record(std::int32_t object) {
    TEventRecord r;
    r.ObjectNumber = object;
    r.EventCode = EventCodeText::From("E130");
    r.SourceKind = kStationSourceKind;
    const auto bytes = r.Pack();
    return {bytes.begin(), bytes.end()};
  }
};

TEST_F(ServerSimTest, DeliversRecordsAndReplaysSpoolFilesUntilAcknowledged) {
  ASSERT_FALSE(
      WriteFileDurably(spool + "A.dd8", SpoolFileBytes(StationRecordType, Record(190001)), false));
  ASSERT_FALSE(
      WriteFileDurably(spool + "B.dd8", SpoolFileBytes(StationRecordType, Record(190002)), false));
  StartAll({});
  // The simulator's lines come through a pipe: wait for them too.
  ASSERT_TRUE(RunUntil(
      [&] {
        return SpoolFiles() == 0 && sim->Count("\"ObjectNumber\":190001") == 1 &&
               sim->Count("\"ObjectNumber\":190002") == 1;
      },
      10s));
  EXPECT_EQ(sim->Count("\"command\":\"cmdDriverVersion\""), 1u);

  Send(190003);
  ASSERT_TRUE(RunUntil([&] { return sim->Count("\"ObjectNumber\":190003") == 1; }, 5s));
  // Its file may be written after the reply came: it goes as soon as it is on disk.
  EXPECT_TRUE(RunUntil([&] { return SpoolFiles() == 0; }, 5s));
  // Polls follow cmdServerReady.
  ASSERT_TRUE(RunUntil([&] { return sim->Count("\"command\":\"cmdPoll\"") >= 2; }, 5s));
}

// A server that answers records with cmdPoll acknowledges no replay: live records are
// delivered, and not one of the waiting files is deleted by their replies.
TEST_F(ServerSimTest, RepliesToLiveRecordsDeleteNoWaitingFile) {
  for (int i = 0; i < 30; ++i) {
    ASSERT_FALSE(WriteFileDurably(spool + "F" + std::to_string(i) + ".dd8",
                                  SpoolFileBytes(StationRecordType, Record(190100 + i)), false));
  }
  StartAll({"--ack", "poll"});
  ASSERT_TRUE(RunUntil([&] { return link->ServerLinkUp(); }, 5s));
  for (int i = 0; i < 10; ++i) Send(190200 + i);
  ASSERT_TRUE(RunUntil(
      [&] {
        for (int i = 0; i < 10; ++i) {
          if (sim->Count("\"ObjectNumber\":" + std::to_string(190200 + i)) != 1) return false;
        }
        return true;
      },
      10s));
  // The last reply may still be on its way to the link when the simulator prints the record.
  EXPECT_TRUE(RunUntil([&] { return outbox->Waiting() == 30; }, 5s));
  ASSERT_TRUE(outbox->WaitUntilWritten(5000));
  EXPECT_EQ(SpoolFiles(), 30u);
}

TEST_F(ServerSimTest, ConnectionCutMidReplyReconnectsAndTheRecordArrivesAgain) {
  // Without cmdServerReady the link never polls, so frame 5 is the record whatever the
  // timing: a poll falls due 500 ms after the link's start, and on a slow machine it would
  // take the cut in the record's place.
  StartAll({"--cut-at", "5", "--no-ready"});
  ASSERT_TRUE(RunUntil([&] { return sim->Count("\"n\":4,") == 1 && link->ServerLinkUp(); }, 5s));
  Send(190007);
  // The read fails, failures pile up, the link drops and comes back; the record that got no
  // reply is still on disk and is replayed on the new connection. The link's clock skips the
  // 5 s it waits before connecting again.
  ASSERT_TRUE(RunUntil([&] { return Status("Ошибки по сети - переподсоединение.") == 1; }, 10s));
  clock.Skip(ServerLink::kReconnectMs);
  ASSERT_TRUE(RunUntil(
      [&] {
        return Status("Соединение установлено.") == 2 && SpoolFiles() == 0 &&
               sim->Count("\"ObjectNumber\":190007") == 2;
      },
      15s));
  EXPECT_EQ(Status("Ошибки по сети - переподсоединение."), 1u);
}

TEST_F(ServerSimTest, ReconnectOrderDropsTheLinkAndReconnectsFiveSecondsLater) {
  clock.SetSpeed(10);  // the link's 5 s pass in about one of the test's
  StartAll({"--reconnect-after", "4"});
  ASSERT_TRUE(RunUntil([&] { return Status("Сервер дал команду на рассоединение.") == 1; }, 5s));
  EXPECT_FALSE(link->ServerLinkUp());
  const std::uint32_t ordered = clock.TickMs();
  ASSERT_TRUE(RunUntil([&] { return Status("Соединение установлено.") == 2; }, 10s));
  EXPECT_GE(clock.TickMs() - ordered, 4900u);
  // The simulator accepts the new connection once it has seen the old one close.
  EXPECT_TRUE(RunUntil([&] { return sim->Count("\"event\":\"connected\"") == 2; }, 5s));
}

TEST_F(ServerSimTest, QueryOnSignalIsAnswered) {
  StartAll({"--on-signal", "query"});
  ASSERT_TRUE(RunUntil([&] { return sim->Count("\"command\":\"cmdPoll\"") >= 1; }, 5s));
  sim->Signal(SIGUSR1);
  ASSERT_TRUE(RunUntil([&] { return sim->Count("\"command\":\"cmdQueryAnswer\"") == 1; }, 5s));
  EXPECT_TRUE(link->ServerLinkUp());
}

TEST_F(ServerSimTest, AccessDeniedEndsConnectionAttempts) {
  StartAll({"--deny-after", "2"});
  ASSERT_TRUE(RunUntil([&] { return Status("Доступ запрещен.") == 1; }, 5s));
  EXPECT_FALSE(link->ServerLinkUp());
  EXPECT_EQ(Status("Соединение..."), 1u);
  // Records now wait in spool files.
  Send(190009);
  ASSERT_TRUE(outbox->WaitUntilWritten(10000));  // the outbox's writer makes the file
  EXPECT_EQ(SpoolFiles(), 1u);
}

}  // namespace
}  // namespace rodirazid
