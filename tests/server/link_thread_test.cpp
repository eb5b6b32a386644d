// The link thread around the pass logic: it wakes at once for queued frames and stops cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "core/event_record.h"
#include "core/record_outbox.h"
#include "fake_connection.h"
#include "platform/manual_loop.h"
#include "server/server_link.h"
#include "support/child_process.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using namespace std::chrono_literals;

// Runs the main loop's posted tasks (the link's status lines wait for them) until `done`
// holds, for at most 10 s.
template <typename Done>
bool RunUntil(ManualLoop& loop, Done done) {
  return testing::WaitFor(
      [&] {
        loop.WaitAndRunPending(1ms);
        return done();
      },
      10s, 1ms);
}

// The link thread sleeps in its send queue between passes: a frame appended from another
// thread ends that sleep, however long it was to last.
TEST(LinkThreadTest, AnAppendedFrameEndsTheThreadsWait) {
  SendQueue queue;
  std::promise<void> returned;
  std::jthread sleeper([&](std::stop_token stop) {
    queue.Wait(stop, 3'600'000);  // an hour: only the frame can end it within the test's bound
    returned.set_value();
  });
  const std::vector<std::uint8_t> record(20, 9);
  ASSERT_TRUE(queue.Append(static_cast<std::int32_t>(StationRecordType), record));
  EXPECT_EQ(returned.get_future().wait_for(10s), std::future_status::ready);
}

TEST(LinkThreadTest, QueuedFrameGoesOutAndStopClosesTheConnection) {
  testing::TempDir dir;
  SystemClock clock;
  ManualClock loopClock;
  ManualLoop loop(loopClock);
  testing::FakeView view;
  DriverState state;
  testing::FakeNetwork net;
  ServerLink link(clock, loop, view, state, dir.path(), nullptr, net.Factory());

  link.Start();
  ASSERT_TRUE(RunUntil(loop, [&] { return net.written().size() == 4; }));  // the handshake
  ASSERT_TRUE(link.ServerLinkUp());
  // Idle, not yet polling: the thread waits for work in its send queue, which the frame
  // ends (AnAppendedFrameEndsTheThreadsWait).
  const std::vector<std::uint8_t> record(20, 9);
  ASSERT_TRUE(link.QueueFrame(static_cast<std::int32_t>(StationRecordType), record));
  ASSERT_TRUE(RunUntil(loop, [&] { return net.written().size() == 5; }));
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
  ASSERT_TRUE(RunUntil(loop, [&] { return link.ServerLinkUp() && net.written().size() >= 4; }));
  loop.RunPending();
  view.calls.clear();

  // From here on the main loop runs nothing.
  constexpr int kRecords = 20;
  for (int i = 0; i < kRecords; ++i) {
    const OutRecord r{StationRecordType,
                      std::vector<std::uint8_t>(20, static_cast<std::uint8_t>(i))};
    ASSERT_TRUE(outbox.Admit(std::span(&r, 1)));
  }
  // A bounded wait for the link thread, the main loop running nothing.
  EXPECT_TRUE(testing::WaitFor([&] { return outbox.Waiting() == 0; }, 10s, 1ms));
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
