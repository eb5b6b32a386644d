#include "server/server_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/event_record.h"
#include "fake_connection.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using ::testing::ElementsAre;
using testing::DirectLoop;
using testing::FakeNetwork;
using testing::FakeView;
using testing::ReplyWith;
using testing::ReadBytes;
using testing::TempDir;

constexpr std::int32_t kStation = static_cast<std::int32_t>(StationRecordType);

class ServerLinkTest : public ::testing::Test {
 protected:
  TempDir dir;
  ManualClock clock;
  DirectLoop loop;
  FakeView view;
  DriverState state;
  FakeNetwork net{&clock};
  RecordOutbox outbox{clock, dir.path() + "/", dir / "error.txt"};
  ServerLink link{clock, loop, view, state, dir.path(), &outbox, net.Factory()};

  void SetUp() override {
    state.portReport.SetChosenPort("COM3");
    state.portReport.SetStationPortOpen(true);
    state.portReport.SetFirstNumber(19);
    ASSERT_TRUE(outbox.WaitForScan(10000));
    link.Begin();
  }
  // Takes a record into custody and waits for its spool file (the outbox's writer makes it).
  bool Admit(std::uint8_t fill) {
    const OutRecord r{StationRecordType, Record(fill)};
    const bool taken = outbox.Admit(std::span(&r, 1));
    return outbox.WaitUntilWritten(10000) && taken;
  }

  // Runs passes until the queue is empty and the handshake's reply has been read.
  void Connect() {
    link.RunPass();
    ASSERT_TRUE(link.ServerLinkUp());
    Drain();
  }
  void Drain() {
    for (int i = 0; i < 200 && link.ServerLinkUp() && link.MsUntilNextPass() == 0; ++i) {
      link.RunPass();
    }
  }
  std::vector<std::int32_t> Commands() const {
    std::vector<std::int32_t> out;
    for (const auto& w : net.written()) out.push_back(w.command);
    return out;
  }
  std::size_t SpoolFiles() const { return ListFiles(dir.path() + "/", ".dd8").size(); }
  std::vector<std::uint8_t> Record(std::uint8_t fill) const { return std::vector<std::uint8_t>(20, fill); }
};

TEST_F(ServerLinkTest, UnreachableServerIsTriedEveryFiveSeconds) {
  net.SetRefuse(true);
  for (int ms = 0; ms <= 12000; ms += 100) {
    link.RunPass();
    clock.Advance(100);
  }
  // At 0, after more than 5000 ms (5100), and again (10200).
  EXPECT_EQ(net.connects().size(), 3u);
  EXPECT_THAT(view.statusLines, ElementsAre("Соединение...", "Соединение...", "Соединение..."));
  EXPECT_FALSE(link.ServerLinkUp());
  EXPECT_EQ(view.calls.front(), "server down 1");
  EXPECT_EQ(std::count_if(view.calls.begin(), view.calls.end(),
                          [](const std::string& c) { return c.rfind("server up", 0) == 0; }),
            0);
  // The thread sleeps until the next attempt is due.
  // The thread sleeps until the next attempt is due: after more than 5000 ms since 10200.
  EXPECT_EQ(link.MsUntilNextPass(), 10200u + 5001u - 12100u);
}

TEST_F(ServerLinkTest, ConnectionSendsHandshakeAfterFramesQueuedWhileDown) {
  WriteIniText(dir / "rodirazid.ini", "ServerHost", "Address", "server.example");
  WriteIniText(dir / "rodirazid.ini", "ServerHost", "Port", "4000");
  ASSERT_TRUE(link.QueueFrame(cmdPortState, std::vector<std::uint8_t>(8, 0)));
  const DateTime before = clock.Now();
  Connect();
  EXPECT_THAT(net.connects(), ElementsAre("server.example:4000"));
  EXPECT_THAT(view.statusLines, ElementsAre("Соединение...", "Соединение установлено."));
  EXPECT_EQ(state.replay.LastReplayTime(), before - 1.0);

  const auto written = net.written();
  ASSERT_EQ(written.size(), 5u);
  EXPECT_THAT(Commands(),
              ElementsAre(cmdPortState, cmdHello, cmdPortState, cmdObjectBase, cmdDriverVersion));
  for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(written[i].sequence, std::int64_t(i));
  EXPECT_EQ(written[1].payload, testing::Hex("21 00"));
  EXPECT_EQ(written[2].payload, testing::Hex("04 43 4F 4D 33 00 00 01"));
  EXPECT_EQ(written[3].payload, testing::Hex("13"));
  EXPECT_EQ(written[4].payload, testing::Hex("08 00 01 00 02 00 39 00"));
  EXPECT_EQ(link.ErrorCount(), 0);
}

TEST_F(ServerLinkTest, FullRingDiscardsTheFrameUsesItsNumberButARecordWaitsOnDisk) {
  net.respond = [](const FakeNetwork::Written&) { return std::vector<std::uint8_t>(); };
  net.SetRefuse(true);
  link.RunPass();  // stays down: nothing is sent
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(link.QueueFrame(cmdPoll, {}));
  EXPECT_FALSE(link.QueueFrame(cmdPoll, {}));
  EXPECT_EQ(link.NextSequence(), 101);
  EXPECT_EQ(link.QueuedFrames(), 100u);

  // A record never enters the ring: it waits on disk and goes once the ring has drained.
  net.SetRefuse(false);
  clock.Advance(5001);
  link.RunPass();  // up; the handshake frames are discarded by the full ring
  ASSERT_TRUE(link.ServerLinkUp());
  EXPECT_EQ(link.NextSequence(), 105);
  ASSERT_TRUE(Admit(1));
  EXPECT_EQ(SpoolFiles(), 1u);
  net.respond = [](const FakeNetwork::Written& w) {
    return ReplyWith(w.command == kStation ? cmdReplayAccepted : cmdPoll);
  };
  for (int i = 0; i < 100; ++i) link.RunPass();
  EXPECT_EQ(link.QueuedFrames(), 0u);
  link.RunPass();
  EXPECT_EQ(Commands().back(), kStation);
  EXPECT_EQ(SpoolFiles(), 0u);
}

TEST_F(ServerLinkTest, PollsEvery500MsOnlyAfterServerReady) {
  Connect();
  for (int i = 0; i < 2000; ++i) {
    clock.Advance(1);
    link.RunPass();
  }
  const auto commands = Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), cmdPoll), 0);
  EXPECT_EQ(link.MsUntilNextPass(), ServerLink::kIdleWaitMs);

  net.respond = [](const FakeNetwork::Written& w) {
    return ReplyWith(w.command == cmdQueryAnswer ? cmdServerReady : cmdPoll);
  };
  net.AnswerNextWith(ReplyWith(cmdServerQuery));
  link.QueueFrame(cmdPortState, std::vector<std::uint8_t>(8, 0));
  Drain();  // port state -> query; answer -> ready
  ASSERT_TRUE(link.ServerReady());

  std::vector<std::uint32_t> pollTicks;
  const std::size_t before = net.written().size();
  const std::int64_t nextSequence = link.NextSequence();
  for (int i = 0; i < 1600; ++i) {
    clock.Advance(1);
    link.RunPass();
    if (net.written().size() > before + pollTicks.size()) pollTicks.push_back(clock.TickMs());
  }
  ASSERT_EQ(pollTicks.size(), 3u);
  EXPECT_EQ(pollTicks[1] - pollTicks[0], 501u);
  EXPECT_EQ(pollTicks[2] - pollTicks[1], 501u);
  EXPECT_EQ(net.written().back().sequence, 0);
  // Polls leave the numbering alone: the next frame carries the next number.
  EXPECT_EQ(link.NextSequence(), nextSequence);
  link.QueueFrame(cmdPortState, std::vector<std::uint8_t>(8, 0));
  link.RunPass();
  EXPECT_EQ(net.written().back().sequence, nextSequence);
  // Between polls the thread sleeps until the next is due.
  EXPECT_GT(link.MsUntilNextPass(), 100u);
}

// An exchange without a reply leaves the reply stream in doubt (the answer may still come and
// be read as the next one's): the link is dropped at the next pass, as after more than twenty
// failures, and the unanswered record stays on disk for the next connection.
TEST_F(ServerLinkTest, AnUnansweredRecordDropsTheLinkAndStaysOnDisk) {
  Connect();
  net.respond = [](const FakeNetwork::Written&) { return std::vector<std::uint8_t>(); };
  ASSERT_TRUE(Admit(5));
  link.RunPass();  // written, the read runs out
  EXPECT_GT(link.ErrorCount(), ServerLink::kMaxErrors);
  EXPECT_EQ(SpoolFiles(), 1u);  // no valid reply: the record is kept on disk
  EXPECT_TRUE(link.ServerLinkUp());
  const std::size_t written = net.written().size();
  link.RunPass();
  EXPECT_FALSE(link.ServerLinkUp());
  EXPECT_EQ(view.statusLines.back(), "Ошибки по сети - переподсоединение.");
  EXPECT_EQ(net.written().size(), written);  // nothing more goes out on the old connection
  EXPECT_EQ(SpoolFiles(), 1u);
}

// A server that accepts the connection and then answers nothing: the link drops it with the
// network-errors line and tries again later.
TEST_F(ServerLinkTest, ASilentServerIsDropped) {
  net.respond = [](const FakeNetwork::Written&) { return std::vector<std::uint8_t>(); };
  link.RunPass();  // connects; the handshake asks for one reply
  ASSERT_TRUE(link.ServerLinkUp());
  int passes = 0;
  for (; passes < 100 && link.ServerLinkUp(); ++passes) link.RunPass();
  EXPECT_FALSE(link.ServerLinkUp());
  EXPECT_EQ(view.statusLines.back(), "Ошибки по сети - переподсоединение.");
}

TEST_F(ServerLinkTest, FailedWriteKeepsTheRecordAndErrorCountCarriesOver) {
  Connect();
  ASSERT_TRUE(Admit(1));
  net.FailNextWrite();
  link.RunPass();
  EXPECT_FALSE(link.ServerLinkUp());  // closed with notification
  EXPECT_EQ(SpoolFiles(), 1u);
  EXPECT_EQ(link.ErrorCount(), 1);

  clock.Advance(5001);
  link.RunPass();  // reconnects
  ASSERT_TRUE(link.ServerLinkUp());
  EXPECT_EQ(link.ErrorCount(), 1);  // carried over until a valid reply
  Drain();
  EXPECT_EQ(link.ErrorCount(), 0);
  // Sent again after the handshake, as a replay: the server's cmdPoll does not acknowledge it.
  EXPECT_EQ(Commands().back(), kStation);
  EXPECT_EQ(SpoolFiles(), 1u);
}

TEST_F(ServerLinkTest, ServerCommands) {
  Connect();
  const std::size_t statusBefore = view.statusLines.size();

  // Query: the answer is queued and goes out next.
  net.AnswerNextWith(ReplyWith(cmdServerQuery));
  link.QueueFrame(cmdPortState, std::vector<std::uint8_t>(8, 0));
  link.RunPass();
  ASSERT_EQ(link.QueuedFrames(), 1u);
  link.RunPass();
  EXPECT_EQ(Commands().back(), cmdQueryAnswer);

  // An unknown code only counts as a valid reply.
  net.AnswerNextWith(ReplyWith(0x02123456));
  link.QueueFrame(cmdPortState, std::vector<std::uint8_t>(8, 0));
  link.RunPass();
  EXPECT_TRUE(link.ServerLinkUp());
  EXPECT_EQ(view.statusLines.size(), statusBefore);

  // Disconnect on an old connection: the next attempt comes in the very next pass.
  clock.Advance(6000);
  net.AnswerNextWith(ReplyWith(cmdDisconnect));
  link.QueueFrame(cmdPortState, std::vector<std::uint8_t>(8, 0));
  link.RunPass();
  EXPECT_FALSE(link.ServerLinkUp());
  EXPECT_EQ(link.MsUntilNextPass(), 0u);
  link.RunPass();
  EXPECT_TRUE(link.ServerLinkUp());
  Drain();

  // Reconnect order: status line, the address read anew, the next attempt 5000 ms later.
  WriteIniText(dir / "rodirazid.ini", "ServerHost", "Port", "4001");
  net.AnswerNextWith(ReplyWith(cmdReconnectOrder));
  link.QueueFrame(cmdPortState, std::vector<std::uint8_t>(8, 0));
  link.RunPass();
  EXPECT_FALSE(link.ServerLinkUp());
  EXPECT_EQ(view.statusLines.back(), "Сервер дал команду на рассоединение.");
  clock.Advance(5000);
  link.RunPass();
  EXPECT_FALSE(link.ServerLinkUp());
  clock.Advance(1);
  link.RunPass();
  EXPECT_TRUE(link.ServerLinkUp());
  EXPECT_EQ(net.connects().back(), "127.0.0.1:4001");
  Drain();

  // Access denied: one status line, never another attempt.
  net.AnswerNextWith(ReplyWith(cmdAccessDenied));
  link.QueueFrame(cmdPortState, std::vector<std::uint8_t>(8, 0));
  link.RunPass();
  EXPECT_FALSE(link.ServerLinkUp());
  EXPECT_FALSE(link.AutoReconnect());
  const std::size_t connects = net.connects().size();
  for (int i = 0; i < 5; ++i) {
    clock.Advance(6000);
    link.RunPass();
  }
  EXPECT_EQ(net.connects().size(), connects);
  EXPECT_EQ(std::count(view.statusLines.begin(), view.statusLines.end(), "Доступ запрещен."), 1);
  EXPECT_EQ(link.MsUntilNextPass(), ServerLink::kIdleWaitMs);
}

TEST_F(ServerLinkTest, DisconnectOnYoungConnectionWaitsForFiveSecondsSinceItsAttempt) {
  Connect();
  clock.Advance(1000);
  net.AnswerNextWith(ReplyWith(cmdDisconnect));
  link.QueueFrame(cmdPortState, std::vector<std::uint8_t>(8, 0));
  link.RunPass();
  ASSERT_FALSE(link.ServerLinkUp());
  const std::size_t connects = net.connects().size();
  EXPECT_GT(link.MsUntilNextPass(), 3000u);
  clock.Advance(link.MsUntilNextPass() - 1);
  link.RunPass();
  EXPECT_EQ(net.connects().size(), connects);
  clock.Advance(1);
  link.RunPass();
  EXPECT_EQ(net.connects().size(), connects + 1);
}

TEST_F(ServerLinkTest, IdleHealthyLinkCountsNothingAndBadMarksChangeNothing) {
  Connect();
  for (int i = 0; i < 100; ++i) link.RunPass();
  EXPECT_EQ(link.ErrorCount(), 0);

  // A reply with bad marks is no reply: the live record is kept on disk, nothing counted.
  net.respond = [](const FakeNetwork::Written&) {
    auto bytes = ReplyWith(cmdPoll);
    bytes.back() = 0x00;
    return bytes;
  };
  ASSERT_TRUE(Admit(3));
  link.RunPass();
  EXPECT_EQ(link.ErrorCount(), 0);
  EXPECT_EQ(SpoolFiles(), 1u);
  EXPECT_TRUE(link.ServerLinkUp());
}

TEST_F(ServerLinkTest, HugeFrameLengthCountsAsUnexpectedFailure) {
  Connect();
  auto prefix = BuildPrefix(kMaxFrameLength + 1);
  net.respond = [&](const FakeNetwork::Written&) {
    return std::vector<std::uint8_t>(prefix.begin(), prefix.end());
  };
  link.QueueFrame(cmdPortState, std::vector<std::uint8_t>(8, 0));
  link.RunPass();
  // Counted, and the rest of the stream cannot be trusted: the link goes at the next pass.
  EXPECT_GT(link.ErrorCount(), ServerLink::kMaxErrors);
  link.RunPass();
  EXPECT_FALSE(link.ServerLinkUp());
}

TEST_F(ServerLinkTest, StopRefusesNewFramesAndRecordsStayOnDisk) {
  net.SetRefuse(true);
  link.RunPass();
  ASSERT_TRUE(Admit(1));
  link.QueueFrame(cmdPortState, std::vector<std::uint8_t>(8, 0));
  link.Stop();
  EXPECT_EQ(SpoolFiles(), 1u);
  EXPECT_FALSE(link.QueueFrame(kStation, Record(2)));
}

// Each exchange settles only the record its own frame carried. Records are told apart by their
// fill byte; `answer` gives the server's reply to each written frame (none: no reply).
TEST_F(ServerLinkTest, AnAcknowledgementDeletesOnlyTheFileItAnswers) {
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>(const FakeNetwork::Written&)> answer;
    std::vector<std::uint8_t> left;  // fill bytes of the files still on disk afterwards
  };
  auto fill = [](const FakeNetwork::Written& w) { return w.payload.empty() ? 0 : w.payload[0]; };
  const Case cases[] = {
      {"replays acknowledged", [](const auto&) { return ReplyWith(cmdReplayAccepted); }, {}},
      // A record sent for the first time counts as received by any valid reply; a file sent
      // again needs cmdReplayAccepted.
      {"records answered with poll", [](const auto&) { return ReplyWith(cmdPoll); }, {1, 2}},
      {"records answered with query",
       [](const auto& w) { return ReplyWith(w.command == kStation ? cmdServerQuery : cmdPoll); },
       {1, 2}},
      // The live record (9) is acknowledged while replay 1 waits for its resend: only 9 goes.
      {"live acknowledged while a replay is out",
       [=](const auto& w) { return ReplyWith(fill(w) == 9 ? cmdReplayAccepted : cmdPoll); },
       {1, 2}},
      // Handshake frames and polls answered with cmdReplayAccepted delete nothing.
      {"acknowledgements to other frames",
       [](const auto& w) { return ReplyWith(w.command == kStation ? cmdPoll : cmdReplayAccepted); },
       {1, 2}},
      // A live record answered with a command that drops the link is not counted as received.
      {"live answered with disconnect",
       [=](const auto& w) { return ReplyWith(fill(w) == 9 ? cmdDisconnect : cmdPoll); },
       {1, 2, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    ManualClock clk;
    FakeNetwork n{&clk};
    FakeView v;
    DriverState st;
    RecordOutbox box{clk, d.path() + "/", d / "error.txt"};
    ServerLink l{clk, loop, v, st, d.path(), &box, n.Factory()};
    ASSERT_TRUE(box.WaitForScan(10000));
    l.Begin();
    const OutRecord spooled[] = {{StationRecordType, Record(1)}, {StationRecordType, Record(2)}};
    ASSERT_TRUE(box.Admit(spooled));  // while the link is down: spool files
    n.respond = c.answer;
    l.RunPass();  // connects
    ASSERT_TRUE(l.ServerLinkUp());
    for (int i = 0; i < 10 && l.ServerLinkUp(); ++i) l.RunPass();  // handshake, first replay
    const OutRecord live{StationRecordType, Record(9)};
    ASSERT_TRUE(box.Admit(std::span(&live, 1)));
    for (int i = 0; i < 20 && l.ServerLinkUp(); ++i) l.RunPass();
    ASSERT_TRUE(box.WaitUntilWritten(10000));
    std::vector<std::uint8_t> left;
    for (const std::string& f : ListFiles(d.path() + "/", ".dd8")) left.push_back(ReadBytes(f)[4]);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
  }
}

// A reply that comes after its exchange gave up must not be taken for the answer to the next
// frame: the connection it comes on settles nothing more and is replaced, and the file goes
// again on the next one.
TEST_F(ServerLinkTest, ALateReplySettlesNothing) {
  ASSERT_TRUE(Admit(1));  // link down: a spool file
  ASSERT_TRUE(Admit(2));
  Connect();  // the handshake; then replay 1 goes out
  std::vector<std::uint8_t> sentFills;
  bool silent = true;
  net.respond = [&](const FakeNetwork::Written& w) {
    if (w.command == kStation) sentFills.push_back(w.payload[0]);
    return silent ? std::vector<std::uint8_t>() : ReplyWith(cmdReplayAccepted);
  };
  clock.Advance(3000);
  link.RunPass();  // replay 1 (again), unanswered: the read gives up
  ASSERT_FALSE(sentFills.empty());
  EXPECT_TRUE(link.OutOfStep());
  // Its acknowledgement arrives late, and the file is due again.
  net.Send(ReplyWith(cmdReplayAccepted));
  clock.Advance(2000);
  const std::size_t written = net.written().size();
  link.RunPass();  // the link drops; the late reply is read and settles nothing
  EXPECT_FALSE(link.ServerLinkUp());
  EXPECT_EQ(net.written().size(), written);
  EXPECT_EQ(SpoolFiles(), 2u);
  // A new connection starts in step, and both files are acknowledged there.
  silent = false;
  clock.Advance(6000);
  link.RunPass();
  ASSERT_TRUE(link.ServerLinkUp());
  EXPECT_FALSE(link.OutOfStep());
  Drain();
  EXPECT_EQ(SpoolFiles(), 0u);
}

}  // namespace
}  // namespace rodirazid
