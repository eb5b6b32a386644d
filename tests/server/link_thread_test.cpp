// The link thread around the pass logic: it wakes at once for queued frames and stops cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/event_record.h"
#include "core/record_outbox.h"
#include "fake_connection.h"
#include "platform/manual_loop.h"
#include "server/server_link.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using namespace std::chrono_literals;

TEST(LinkThreadTest, QueuedFrameGoesOutAtOnceAndStopClosesTheConnection) {
  testing::TempDir dir;
  SystemClock clock;
  ManualClock loopClock;
  ManualLoop loop(loopClock);
  testing::FakeView view;
  DriverState state;
  testing::FakeNetwork net;
  ServerLink link(clock, loop, view, state, dir.path(), nullptr, net.Factory());

  auto waitFor = [&](auto done) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < limit) loop.WaitAndRunPending(10ms);
    return done();
  };

  link.Start();
  ASSERT_TRUE(waitFor([&] { return net.written().size() == 4; }));  // the handshake
  ASSERT_TRUE(link.ServerLinkUp());
  // Idle, not yet polling: the thread waits (up to a second) for work.
  const std::vector<std::uint8_t> record(20, 9);
  const auto queued = std::chrono::steady_clock::now();
  ASSERT_TRUE(link.QueueFrame(static_cast<std::int32_t>(StationRecordType), record));
  ASSERT_TRUE(waitFor([&] { return net.written().size() == 5; }));
  EXPECT_LT(std::chrono::steady_clock::now() - queued, 900ms);  // woken, not timed out
  EXPECT_EQ(net.written().back().payload, record);

  loop.Stop();  // the program's loop ends first; the link then stops
  link.Stop();
  EXPECT_FALSE(link.ServerLinkUp());
  EXPECT_GE(net.closes(), 1);
  EXPECT_FALSE(link.QueueFrame(cmdPoll, {}));
}

// A burst keeps the main thread busy handing records to the outbox: the link goes on
// delivering meanwhile, since it never waits for that thread after an exchange. The glyph's
// steps are drawn at the main thread's next turn, all at once.
TEST(LinkThreadTest, RecordsGoOnWhileTheMainThreadIsHeldUp) {
  testing::TempDir dir;
  SystemClock clock;
  ManualClock loopClock;
  ManualLoop loop(loopClock);
  testing::FakeView view;
  DriverState state;
  testing::FakeNetwork net;
  RecordOutbox outbox(clock, dir.path() + "/", dir / "error.txt");
  ASSERT_TRUE(outbox.WaitForScan(10000));
  ServerLink link(clock, loop, view, state, dir.path(), &outbox, net.Factory());

  link.Start();
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!(link.ServerLinkUp() && net.written().size() >= 4) &&
         std::chrono::steady_clock::now() < limit) {
    loop.WaitAndRunPending(10ms);
  }
  ASSERT_TRUE(link.ServerLinkUp());
  loop.RunPending();
  view.calls.clear();

  // From here on the main loop runs nothing.
  constexpr int kRecords = 20;
  for (int i = 0; i < kRecords; ++i) {
    const OutRecord r{StationRecordType,
                      std::vector<std::uint8_t>(20, static_cast<std::uint8_t>(i))};
    ASSERT_TRUE(outbox.Admit(std::span(&r, 1)));
  }
  while (outbox.Waiting() > 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(2ms);  // a bounded wait for the link thread
  }
  EXPECT_EQ(outbox.Waiting(), 0u);
  const auto written = net.written();
  EXPECT_EQ(std::count_if(written.begin(), written.end(),
                          [](const auto& w) {
                            return w.command == static_cast<std::int32_t>(StationRecordType);
                          }),
            kRecords);
  EXPECT_TRUE(view.calls.empty());

  loop.RunPending();
  ASSERT_EQ(view.calls.size(), 1u);
  EXPECT_EQ(view.calls[0].rfind("server up ", 0), 0u);

  loop.Stop();
  link.Stop();
}

}  // namespace
}  // namespace rodirazid
