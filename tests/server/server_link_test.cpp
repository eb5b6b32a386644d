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

using testing::DirectLoop;
using ::testing::ElementsAre;
using testing::FakeNetwork;
using testing::FakeView;
using ::testing::HasSubstr;
using testing::ReadBytes;
using testing::ReplyWith;
using testing::TempDir;

constexpr std::int32_t kStation = static_cast<std::int32_t>(StationRecordType);
constexpr const char* kConnecting = "Соединение...";
constexpr const char* kConnected = "Соединение установлено.";
constexpr const char* kNetworkErrors = "Ошибки по сети - переподсоединение.";

// A view that also keeps each status line's level and reason.
class LineView : public FakeView {
 public:
  struct Line {
    std::string text;
    StatusLevel level;
    std::string reason;
  };
  std::vector<Line> lines;

  void ShowStatusLine(const std::string& text, StatusLevel level,
                      const std::string& reason) override {
    lines.push_back({text, level, reason});
    ShowStatus(text);
  }
};

// A link with a directory, clock, network and outbox of its own: the fixture's, or one per
// case of a table.
struct LinkWorld {
  TempDir dir;
  ManualClock clock;
  DirectLoop loop;
  LineView view;
  DriverState state;
  FakeNetwork net{&clock};
  RecordOutbox outbox{clock, dir.path() + "/", dir / "error.txt"};
  ServerLink link{clock, loop, view, state, dir.path(), &outbox, net.Factory()};

  // Passes until `ms` have gone by on the manual clock, as the thread would run them.
  void RunFor(std::uint32_t ms) {
    const std::uint32_t start = clock.TickMs();
    while (clock.TickMs() - start < ms) {
      link.RunPass();
      clock.Advance(std::clamp<std::uint32_t>(link.MsUntilNextPass(), 1, 100));
    }
  }
  // The commands written, on one connection (0: on all).
  std::vector<std::int32_t> Commands(int connection = 0) const {
    std::vector<std::int32_t> out;
    for (const auto& w : net.written()) {
      if (connection == 0 || w.connection == connection) out.push_back(w.command);
    }
    return out;
  }
  std::vector<std::uint8_t> Record(std::uint8_t fill) const {
    return std::vector<std::uint8_t>(20, fill);
  }
};

class ServerLinkTest : public ::testing::Test, public LinkWorld {
 protected:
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
  std::size_t SpoolFiles() const { return ListFiles(dir.path() + "/", ".dd8").size(); }
};

TEST_F(ServerLinkTest, UnreachableServerIsTriedEveryFiveSeconds) {
  net.SetRefuse(true);
  for (int ms = 0; ms <= 12000; ms += 100) {
    link.RunPass();
    clock.Advance(100);
  }
  // At 0, after more than 5000 ms (5100), and again (10200).
  EXPECT_EQ(net.connects().size(), 3u);
  EXPECT_THAT(view.statusLines, ElementsAre(kConnecting, kConnecting, kConnecting));
  // Each attempt's line tells where and why, for a log read from outside.
  EXPECT_EQ(view.lines.back().level, StatusLevel::kWarning);
  EXPECT_EQ(view.lines.back().reason, "127.0.0.1:12543: connect: refused");
  EXPECT_FALSE(link.ServerLinkUp());
  EXPECT_EQ(view.calls.front(), "server down 1");
  EXPECT_EQ(std::count_if(view.calls.begin(), view.calls.end(),
                          [](const std::string& c) { return c.rfind("server up", 0) == 0; }),
            0);
  // The thread sleeps until the next attempt is due: after more than 5000 ms since 10200.
  EXPECT_EQ(link.MsUntilNextPass(), 10200u + 5001u - 12100u);
}

// A connection opens with its own handshake, cmdHello first. A port state queued while the
// link was down (the unattended start reports its port before the link is up) is not sent:
// the handshake reports the port as it is now. Other frames keep their place behind it.
TEST_F(ServerLinkTest, FirstConnectionOpensWithHelloAndDropsAPortStateQueuedBeforeIt) {
  WriteIniText(dir / "rodirazid.ini", "ServerHost", "Address", "server.example");
  WriteIniText(dir / "rodirazid.ini", "ServerHost", "Port", "4000");
  ASSERT_TRUE(link.QueueFrame(cmdPortState, PortStatePayload("COM1", false)));
  ASSERT_TRUE(link.QueueFrame(cmdQueryAnswer, {}));
  Connect();
  EXPECT_THAT(net.connects(), ElementsAre("server.example:4000"));
  EXPECT_THAT(view.statusLines, ElementsAre(kConnecting, kConnected));
  EXPECT_EQ(view.lines[1].level, StatusLevel::kInfo);
  EXPECT_EQ(view.lines[1].reason, "server.example:4000");

  const auto written = net.written();
  ASSERT_THAT(Commands(),
              ElementsAre(cmdHello, cmdPortState, cmdObjectBase, cmdDriverVersion, cmdQueryAnswer));
  // Numbers as built: the two early frames took 0 and 1.
  EXPECT_EQ(written[0].sequence, 2);
  EXPECT_EQ(written[3].sequence, 5);
  EXPECT_EQ(written[4].sequence, 1);
  EXPECT_EQ(written[0].payload, testing::Hex("21 00"));
  EXPECT_EQ(written[1].payload, testing::Hex("04 43 4F 4D 33 00 00 01"));  // COM3, open
  EXPECT_EQ(written[2].payload, testing::Hex("13"));
  EXPECT_EQ(written[3].payload, testing::Hex("08 00 01 00 02 00 39 00"));
  EXPECT_EQ(link.ErrorCount(), 0);
  EXPECT_EQ(state.counters.connections, 1u);
}

// A connection that died in the middle of its handshake leaves the rest of it queued. The next
// connection sends its own, with the port as it is then, and nothing of the old one.
TEST_F(ServerLinkTest, ANewConnectionSendsNoFrameOfTheHandshakeOfADeadOne) {
  net.respond = [](const FakeNetwork::Written& w) {
    return w.command == cmdPortState && w.connection == 1 ? std::vector<std::uint8_t>()
                                                          : ReplyWith(cmdPoll);
  };
  link.RunPass();  // connects; cmdHello answered
  ASSERT_TRUE(link.ServerLinkUp());
  link.RunPass();  // cmdPortState unanswered: the link drops
  ASSERT_FALSE(link.ServerLinkUp());
  EXPECT_EQ(link.QueuedFrames(), 2u);  // cmdObjectBase and cmdDriverVersion of connection 1
  state.portReport.SetStationPortOpen(false);
  ASSERT_TRUE(link.QueueFrame(cmdPortState, PortStatePayload("COM3", false)));  // the window's

  clock.Advance(5001);
  Connect();
  EXPECT_THAT(Commands(1), ElementsAre(cmdHello, cmdPortState));
  EXPECT_THAT(Commands(2), ElementsAre(cmdHello, cmdPortState, cmdObjectBase, cmdDriverVersion));
  EXPECT_EQ(net.written().back().connection, 2);
  EXPECT_EQ(net.written()[3].payload, testing::Hex("04 43 4F 4D 33 00 00 00"));  // now closed
  EXPECT_EQ(link.QueuedFrames(), 0u);
}

TEST_F(ServerLinkTest, FullRingDiscardsTheFrameUsesItsNumberButARecordWaitsOnDisk) {
  net.SetRefuse(true);
  link.RunPass();  // stays down: nothing is sent
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(link.QueueFrame(cmdPoll, {}));
  EXPECT_FALSE(link.QueueFrame(cmdPoll, {}));
  EXPECT_EQ(link.NextSequence(), 101);
  EXPECT_EQ(link.QueuedFrames(), 100u);

  // A record never enters the ring: it waits on disk and goes once the ring has drained.
  net.SetRefuse(false);
  clock.Advance(5001);
  link.RunPass();  // up; the handshake goes ahead, the last frames that no longer fit are gone
  ASSERT_TRUE(link.ServerLinkUp());
  EXPECT_EQ(link.NextSequence(), 105);
  EXPECT_EQ(link.QueuedFrames(), 100u);
  ASSERT_TRUE(Admit(1));
  EXPECT_EQ(SpoolFiles(), 1u);
  net.respond = [](const FakeNetwork::Written& w) {
    return ReplyWith(w.command == kStation ? cmdReplayAccepted : cmdPoll);
  };
  for (int i = 0; i < 100; ++i) link.RunPass();
  EXPECT_EQ(link.QueuedFrames(), 0u);
  const auto commands = Commands();
  EXPECT_THAT(std::vector<std::int32_t>(commands.begin(), commands.begin() + 5),
              ElementsAre(cmdHello, cmdPortState, cmdObjectBase, cmdDriverVersion, cmdPoll));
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
// be read as the next one's): the link is dropped at once, and the unanswered record stays on
// disk for the next connection.
TEST_F(ServerLinkTest, AnUnansweredRecordDropsTheLinkAndStaysOnDisk) {
  Connect();
  net.respond = [](const FakeNetwork::Written&) { return std::vector<std::uint8_t>(); };
  ASSERT_TRUE(Admit(5));
  const std::size_t written = net.written().size();
  link.RunPass();  // written, the read runs out
  EXPECT_EQ(net.written().size(), written + 1);
  EXPECT_FALSE(link.ServerLinkUp());
  EXPECT_EQ(view.statusLines.back(), kNetworkErrors);
  EXPECT_EQ(view.lines.back().level, StatusLevel::kWarning);
  EXPECT_EQ(view.lines.back().reason, "127.0.0.1:12543: no reply: read: nothing within 1000 ms");
  EXPECT_EQ(SpoolFiles(), 1u);  // no valid reply: the record is kept on disk
  link.RunPass();
  EXPECT_EQ(net.written().size(), written + 1);  // nothing more goes out on the old connection
}

// A server that accepts connections and answers nothing (a stopped process: its kernel still
// accepts) is no link: each attempt waits for the answer to cmdHello until the next is due.
TEST_F(ServerLinkTest, ASilentServerNeverCountsAsConnected) {
  net.respond = [](const FakeNetwork::Written&) { return std::vector<std::uint8_t>(); };
  RunFor(12000);
  EXPECT_FALSE(link.ServerLinkUp());
  EXPECT_EQ(net.connects().size(), 3u);
  EXPECT_THAT(Commands(), ElementsAre(cmdHello, cmdHello, cmdHello));
  EXPECT_THAT(view.statusLines, ElementsAre(kConnecting, kConnecting));
  EXPECT_EQ(view.lines.back().reason, "127.0.0.1:12543: no answer to cmdHello within 5000 ms");
  EXPECT_TRUE(link.Greeting());
  EXPECT_EQ(state.counters.connections, 0u);
}

TEST_F(ServerLinkTest, FailedWriteDropsTheLinkAndKeepsTheRecord) {
  Connect();
  ASSERT_TRUE(Admit(1));
  net.FailNextWrite();
  link.RunPass();
  EXPECT_FALSE(link.ServerLinkUp());
  EXPECT_EQ(view.statusLines.back(), kNetworkErrors);
  EXPECT_EQ(view.lines.back().reason, "127.0.0.1:12543: write: broken pipe");
  EXPECT_EQ(SpoolFiles(), 1u);

  clock.Advance(5001);
  link.RunPass();  // reconnects, with no failure counted
  ASSERT_TRUE(link.ServerLinkUp());
  EXPECT_EQ(link.ErrorCount(), 0);
  Drain();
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

TEST_F(ServerLinkTest, HugeFrameLengthDropsTheLink) {
  Connect();
  auto prefix = BuildPrefix(kMaxFrameLength + 1);
  net.respond = [&](const FakeNetwork::Written&) {
    return std::vector<std::uint8_t>(prefix.begin(), prefix.end());
  };
  link.QueueFrame(cmdPortState, std::vector<std::uint8_t>(8, 0));
  link.RunPass();
  // Nothing was allocated, and the rest of the stream cannot be trusted.
  EXPECT_FALSE(link.ServerLinkUp());
  EXPECT_THAT(view.lines.back().reason, HasSubstr("announcing 16777217 frame bytes"));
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

// What the window and a supervisor read of the link: connections made, when the link last
// changed, the last valid reply, and one turn per pass (idle ones too).
TEST_F(ServerLinkTest, KeepsItsFiguresAsItGoes) {
  const DriverCounters& c = state.counters;
  net.SetRefuse(true);
  link.RunPass();
  EXPECT_EQ(c.linkTurns, 1u);
  EXPECT_EQ(c.linkChangedAt, 0.0);

  net.SetRefuse(false);
  clock.Advance(5001);
  const DateTime upAt = clock.Now();
  link.RunPass();
  ASSERT_TRUE(link.ServerLinkUp());
  EXPECT_EQ(c.connections, 1u);
  EXPECT_EQ(c.linkChangedAt, upAt);
  EXPECT_EQ(c.lastValidReply, upAt);

  Drain();
  clock.Advance(700);
  const std::uint64_t turns = c.linkTurns;
  for (int i = 0; i < 10; ++i) link.RunPass();  // idle: nothing queued, not polling
  EXPECT_EQ(c.linkTurns, turns + 10);
  EXPECT_EQ(c.lastValidReply, upAt);

  net.respond = [](const FakeNetwork::Written&) { return std::vector<std::uint8_t>(); };
  link.QueueFrame(cmdPortState, std::vector<std::uint8_t>(8, 0));
  link.RunPass();  // no reply: dropped once the read has given up
  ASSERT_FALSE(link.ServerLinkUp());
  EXPECT_EQ(c.linkChangedAt, clock.Now());
  EXPECT_EQ(c.connections, 1u);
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
    LinkWorld w;
    ASSERT_TRUE(w.outbox.WaitForScan(10000));
    w.link.Begin();
    const OutRecord spooled[] = {{StationRecordType, Record(1)}, {StationRecordType, Record(2)}};
    ASSERT_TRUE(w.outbox.Admit(spooled));  // while the link is down: spool files
    w.net.respond = c.answer;
    w.link.RunPass();  // connects
    ASSERT_TRUE(w.link.ServerLinkUp());
    for (int i = 0; i < 10 && w.link.ServerLinkUp(); ++i) w.link.RunPass();  // handshake, replay
    const OutRecord live{StationRecordType, Record(9)};
    ASSERT_TRUE(w.outbox.Admit(std::span(&live, 1)));
    for (int i = 0; i < 20 && w.link.ServerLinkUp(); ++i) w.link.RunPass();
    ASSERT_TRUE(w.outbox.WaitUntilWritten(10000));
    std::vector<std::uint8_t> left;
    for (const std::string& f : ListFiles(w.dir.path() + "/", ".dd8")) {
      left.push_back(ReadBytes(f)[4]);
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
  }
}

// A reply that comes after its exchange gave up must not be taken for the answer to the next
// frame: the connection it would come on is dropped at once, and the file goes again on the
// next one.
TEST_F(ServerLinkTest, ALateReplySettlesNothing) {
  ASSERT_TRUE(Admit(1));  // link down: a spool file
  ASSERT_TRUE(Admit(2));
  Connect();  // the handshake; then replay 1 goes out
  std::vector<std::uint8_t> sentFills;
  bool silent = true;
  net.respond = [&](const FakeNetwork::Written& w) {
    if (w.command == kStation) sentFills.push_back(w.payload[0]);
    if (w.command == cmdHello) return ReplyWith(cmdPoll);
    return silent ? std::vector<std::uint8_t>() : ReplyWith(cmdReplayAccepted);
  };
  clock.Advance(3000);
  link.RunPass();  // replay 1 (again), unanswered: the read gives up and the link drops
  ASSERT_FALSE(sentFills.empty());
  EXPECT_FALSE(link.ServerLinkUp());
  // Its acknowledgement arrives late, on a connection the link no longer reads.
  net.Send(ReplyWith(cmdReplayAccepted));
  const std::size_t written = net.written().size();
  clock.Advance(500);
  link.RunPass();  // down: waits for the next attempt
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

// The server process is stopped for a while (kill -STOP) with a record in flight, and goes on
// again. The link drops once, when the record's exchange gets no reply; a connection made
// during the stall is accepted by the server's kernel but not answered, so it never counts as
// up; the one the server answers when it goes on is the only new connection, whatever the
// stall's length. It starts clean: no failure of the old connection counts against it, no
// answer meant for the old one settles anything, and the record arrives.
TEST_F(ServerLinkTest, AStalledServerCostsOneReconnection) {
  for (const std::uint32_t stallMs : {1500u, 2500u, 3500u, 5500u, 8000u, 12000u}) {
    SCOPED_TRACE(stallMs);
    LinkWorld w;
    ASSERT_TRUE(w.outbox.WaitForScan(10000));
    w.net.respond = [](const FakeNetwork::Written& f) {
      if (f.command == kStation) return ReplyWith(cmdReplayAccepted);
      return ReplyWith(f.command == cmdDriverVersion ? cmdServerReady : cmdPoll);
    };
    w.link.Begin();
    w.RunFor(6000);  // connected, polling
    ASSERT_TRUE(w.link.ServerLinkUp());
    ASSERT_TRUE(w.link.ServerReady());
    const std::size_t linesBefore = w.view.lines.size();

    w.net.Stall();
    const OutRecord r{StationRecordType, Record(7)};
    ASSERT_TRUE(w.outbox.Admit(std::span(&r, 1)));
    w.RunFor(stallMs);
    w.net.Resume();
    w.RunFor(4000);

    std::vector<std::string> after;
    for (std::size_t i = linesBefore; i < w.view.lines.size(); ++i) {
      const LineView::Line& line = w.view.lines[i];
      // The attempts that found no answer (warnings) are left aside.
      if (line.level == StatusLevel::kInfo || line.text != kConnecting) after.push_back(line.text);
    }
    EXPECT_THAT(after, ElementsAre(kNetworkErrors, kConnecting, kConnected));
    EXPECT_TRUE(w.link.ServerLinkUp());
    EXPECT_EQ(w.link.ErrorCount(), 0);
    EXPECT_EQ(w.state.counters.connections, 2u);
    EXPECT_EQ(w.outbox.Waiting(), 0u);  // the record was replayed and acknowledged
    // The new connection's frames: its own handshake, then the record again.
    std::vector<std::int32_t> commands = w.Commands(w.net.connectionsOpened());
    std::erase(commands, cmdPoll);
    EXPECT_THAT(commands,
                ElementsAre(cmdHello, cmdPortState, cmdObjectBase, cmdDriverVersion, kStation));
  }
}

}  // namespace
}  // namespace rodirazid
