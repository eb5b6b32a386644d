// The link thread around the pass logic: it wakes at once for queued frames and stops cleanly.
#include <gtest/gtest.h>

#include <chrono>

#include "core/event_record.h"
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

}  // namespace
}  // namespace rodirazid
