// The figures the window shows, counted by the real record path: station decoding, CSM
// translation, spooling, the server link and the spool replay, on the manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "core/record_outbox.h"
#include "core/spool.h"
#include "csm/csm_event_translator.h"
#include "driver/driver.h"
#include "driver/fake_ui.h"
#include "platform/files.h"
#include "server/fake_connection.h"
#include "server/server_link.h"
#include "station/station_decoder.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using testing::DirectLoop;
using testing::FakeNetwork;
using testing::FakeUi;
using testing::ReplyWith;
using testing::TempDir;

class NoCommands : public CsmCommandSink {
 public:
  void SendCommand(std::uint8_t, std::uint8_t) override {}
};

class FiguresTest : public ::testing::Test {
 protected:
  TempDir dir;
  ManualClock clock;
  DirectLoop loop;
  FakeUi ui;
  DriverState state;
  FakeNetwork net{&clock};
  std::string spool = dir.path() + "/spool/";
  RecordOutbox outbox{clock, spool, dir / "error.txt"};
  ServerLink link{clock, loop, ui, state, dir.path(), &outbox, net.Factory()};
  StationPacketHandler station{state, clock, outbox, ui, dir / "drvnerim.log"};
  NoCommands commands;
  CsmEventTranslator csm{state, ui, outbox, commands};
  TermiosSerialDevice device;
  PacketSerialPort port{device, clock, loop, dir / "rodirazid.ini"};
  Driver driver{state, clock, loop, ui, Driver::Parts{port, link, {}, {}, {}}, dir / "error.txt",
                1};

  void SetUp() override {
    std::filesystem::create_directories(spool);
    testing::WriteText(dir / "rodirazid.ini", "[main]\r\nPathForSoob=" + spool + "\r\n");
    state.StartDir = dir.path();
    outbox.SetCounters(&state.counters, [this] { return link.ServerLinkUp(); });
    // The server accepts every record it is sent.
    net.respond = [](const FakeNetwork::Written& w) {
      const bool record = w.command == static_cast<std::int32_t>(StationRecordType) ||
                          w.command == static_cast<std::int32_t>(CsmRecordType);
      return ReplyWith(record ? cmdReplayAccepted : cmdPoll);
    };
    driver.SetCsmPortSource(
        [] { return std::pair<std::string, CsmPortState>("COM4", CsmPortState::kOpen); });
    // As the program wires it: the table of the last alarms follows the outbox.
    outbox.SetAdmittedObserver([this](std::uint32_t type, std::span<const std::uint8_t> bytes) {
      driver.RecordAdmitted(type, bytes);
    });
    outbox.SetAcknowledgedObserver([this](std::uint32_t type, std::span<const std::uint8_t> bytes) {
      driver.RecordAcknowledged(type, bytes);
    });
    driver.Start();
  }

  // One 200 ms tick, then the link's passes until it has nothing more to do at once.
  void Tick() {
    clock.Advance(200);
    driver.Tick();
    for (int i = 0; i < 50 && link.ServerLinkUp() && link.MsUntilNextPass() == 0; ++i)
      link.RunPass();
  }

  static std::vector<std::uint8_t> StationMessages(int count) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < count; ++i) {
      const std::vector<std::uint8_t> m{0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x25, 0, 0};
      bytes.insert(bytes.end(), m.begin(), m.end());
    }
    return bytes;
  }
};

TEST_F(FiguresTest, CountsSpoolingAndReplayAsTheyHappen) {
  ASSERT_FALSE(ui.figures.empty());
  EXPECT_EQ(ui.figures.back().stationRecords, 0u);
  EXPECT_FALSE(ui.figures.back().serverLinkUp);
  EXPECT_EQ(ui.figures.back().csmPort, "COM4");

  // The server is away: two station messages in one packet and one CSM event are spooled.
  const DateTime stationAt = clock.Now();
  station.HandlePacket(StationMessages(2));
  clock.Advance(50);
  TObjectEvent event;
  event.ObjectNumber = 15;
  event.CodeLow = 0x0A;
  csm.OnObjectEvent(event);
  Tick();
  StatusFigures f = ui.figures.back();
  EXPECT_EQ(f.stationRecords, 2u);
  EXPECT_EQ(f.csmRecords, 1u);
  EXPECT_EQ(f.spooled, 3u);
  EXPECT_EQ(f.waiting, 3u);
  EXPECT_EQ(f.acknowledged, 0u);
  EXPECT_EQ(f.lastStationMessage, stationAt);
  EXPECT_EQ(f.stationState, StationPortState::kClosed);
  // The table: the CSM record on top, then the two station records, all waiting.
  ASSERT_EQ(f.alarms.size(), 3u);
  EXPECT_TRUE(f.alarms[0].fromCsm);
  EXPECT_EQ(f.alarms[0].object, 190015);
  EXPECT_EQ(f.lastCsmAlarm, stationAt + 50.0 / 86400000.0);
  for (const AlarmRow& row : f.alarms) EXPECT_FALSE(row.delivered);
  EXPECT_EQ(f.alarms[1].object, 190123);
  EXPECT_EQ(f.alarms[1].code, "45");
  EXPECT_EQ(f.alarms[1].time, stationAt);
  EXPECT_EQ(f.health.problems.front(), "Сервер недоступен 0 с — ждут 3 записи, старейшая 0 с");

  // An unchanged tick hands nothing new to the window.
  const std::size_t updates = ui.figures.size();
  Tick();
  EXPECT_EQ(ui.figures.size(), updates);

  // The writer has put the three records on disk (it works on its own thread: without this
  // wait an acknowledgement could overtake a write, and the writer would delete that file a
  // moment after the check below).
  ASSERT_TRUE(outbox.WaitUntilWritten(10000));
  EXPECT_EQ(ListFiles(spool, kSpoolSuffix).size(), 3u);

  // The server comes: the replay sends the files one exchange after another, and the depth
  // falls as each is accepted.
  link.Begin();
  link.RunPass();
  ASSERT_TRUE(link.ServerLinkUp());
  std::vector<std::size_t> depths;
  for (int i = 0; i < 8; ++i) {
    Tick();
    depths.push_back(ui.figures.back().waiting);
  }
  // The first tick shows the depth before the replay ran; it never rises and ends at 0.
  EXPECT_EQ(depths.front(), 3u);
  EXPECT_TRUE(std::is_sorted(depths.rbegin(), depths.rend()));
  EXPECT_EQ(depths.back(), 0u);
  EXPECT_EQ(ListFiles(spool, kSpoolSuffix).size(), 0u);
  f = ui.figures.back();
  EXPECT_TRUE(f.serverLinkUp);
  EXPECT_EQ(f.acknowledged, 3u);
  EXPECT_EQ(f.spooled, 3u);
  for (const AlarmRow& row : f.alarms) EXPECT_TRUE(row.delivered);

  // A live message while the link is up goes straight through.
  station.HandlePacket(StationMessages(1));
  for (int i = 0; i < 50 && link.MsUntilNextPass() == 0; ++i) link.RunPass();
  Tick();
  f = ui.figures.back();
  EXPECT_EQ(f.stationRecords, 3u);
  EXPECT_EQ(f.acknowledged, 4u);
  EXPECT_EQ(f.spooled, 3u);
  EXPECT_EQ(f.waiting, 0u);
  ASSERT_EQ(f.alarms.size(), 4u);
  EXPECT_FALSE(f.alarms[0].fromCsm);
  EXPECT_TRUE(f.alarms[0].delivered);
}

// The tick runs only after a change: every change of a figure marks one, and the link's
// polls and their answers at rest mark none, so a quiet program never ticks.
TEST_F(FiguresTest, ChangesOfFiguresAreMarkedAndPollsAreNot) {
  net.respond = [](const FakeNetwork::Written& w) {
    const bool record = w.command == static_cast<std::int32_t>(StationRecordType) ||
                        w.command == static_cast<std::int32_t>(CsmRecordType);
    return ReplyWith(record ? cmdReplayAccepted : cmdServerReady);
  };
  const auto marks = [this](const std::function<void()>& action) {
    state.counters.TakeChanged();
    action();
    return state.counters.HasChanged();
  };
  const auto passes = [this] {
    for (int i = 0; i < 50 && link.ServerLinkUp() && link.MsUntilNextPass() == 0; ++i)
      link.RunPass();
  };
  TObjectEvent event;
  event.ObjectNumber = 15;
  event.CodeLow = 0x0A;

  EXPECT_TRUE(marks([&] { station.HandlePacket(StationMessages(1)); }));
  EXPECT_TRUE(marks([&] { csm.OnObjectEvent(event); }));
  EXPECT_FALSE(marks([&] { station.HandlePacket(std::vector<std::uint8_t>(5, 0x42)); }));
  EXPECT_TRUE(marks([&] {  // the link comes up
    link.Begin();
    link.RunPass();
  }));
  ASSERT_TRUE(link.ServerLinkUp());
  EXPECT_TRUE(marks([&] {  // the waiting records are replayed and acknowledged
    for (int i = 0; i < 10; ++i) {
      clock.Advance(200);
      passes();
    }
  }));
  ASSERT_EQ(outbox.Waiting(), 0u);
  EXPECT_FALSE(marks([&] {  // at rest: polls every 500 ms, each answered
    for (int i = 0; i < 20; ++i) {
      clock.Advance(300);
      passes();
    }
  }));
  const auto written = net.written();
  const auto polls =
      std::count_if(written.begin(), written.end(),
                    [](const FakeNetwork::Written& w) { return w.command == cmdPoll; });
  EXPECT_GE(polls, 5);
  EXPECT_TRUE(marks([&] {  // the link goes down
    net.PeerCloses();
    for (int i = 0; i < 30 && link.ServerLinkUp(); ++i) {
      clock.Advance(600);
      link.RunPass();
    }
  }));
  EXPECT_FALSE(link.ServerLinkUp());
}

}  // namespace
}  // namespace rodirazid
