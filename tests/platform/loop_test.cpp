/*
 * Tests the two event loops. ManualLoop is driven by a ManualClock and by scripted calls, for
 * deterministic timers and readable watches. PollLoop runs real timers, descriptor watches, posted
 * calls and InvokeAndWait calls from other threads on the thread that runs it. Both return false
 * from InvokeAndWait once stopped or quit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/manual_loop.h"
#include "platform/poll_loop.h"

namespace rodirazid {
namespace {

using namespace std::chrono_literals;

TEST(ManualLoop, TimersFireInDueOrderAndMoveTheClock) {
  ManualClock clock(0.0, 0);
  ManualLoop loop(clock);
  std::vector<std::pair<char, std::uint32_t>> fired;
  loop.StartTimer(30, [&] { fired.push_back({'a', clock.TickMs()}); });
  loop.StartTimer(20, [&] { fired.push_back({'b', clock.TickMs()}); });
  // Timers repeat: 'b' is due at 20, 40 and 60, and 'a' at 30 and 60. The clock is set to each due
  // time before its callback, so TickMs inside reads that time; at the tie at 60, 'a' runs first.
  loop.Advance(60);
  EXPECT_EQ(fired, (std::vector<std::pair<char, std::uint32_t>>{
                       {'b', 20}, {'a', 30}, {'b', 40}, {'a', 60}, {'b', 60}}));
  EXPECT_EQ(clock.TickMs(), 60u);
}

TEST(ManualLoop, ATimerMayKillItselfAndStartAnother) {
  ManualClock clock(0.0, 0);
  ManualLoop loop(clock);
  int first = 0, second = 0;
  MainLoop::TimerId id = 0;
  id = loop.StartTimer(10, [&] {
    ++first;
    loop.KillTimer(id);
    // The new 5 ms timer counts from 10, where it was started, hence it fires at 15, 20, 25 and
    // 30; the killed timer never fires again.
    loop.StartTimer(5, [&] { ++second; });
  });
  loop.Advance(30);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 4);  // at 15, 20, 25, 30
  EXPECT_FALSE(loop.IsTimerActive(id));
}

TEST(ManualLoop, InvokeAndWaitRunsOnTheMainThreadAndIsReleasedByStop) {
  ManualClock clock;
  ManualLoop loop(clock);
  std::thread::id ranOn;
  std::atomic<bool> result{false};
  std::thread worker([&] { result = loop.InvokeAndWait([&] { ranOn = std::this_thread::get_id(); }); });
  ASSERT_TRUE(loop.WaitAndRunPending(5s));
  worker.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(ranOn, std::this_thread::get_id());

  // A call that the main thread never runs is released, and cancelled, by Stop().
  int touched = 0;
  std::thread blocked([&] { result = loop.InvokeAndWait([&] { ++touched; }); });
  // Whether this run catches the call is a race, so the result is not asserted.
  ASSERT_TRUE(loop.WaitAndRunPending(0ms) || true);
  loop.Stop();
  blocked.join();
  loop.RunPending();
  // Stop both releases the waiting thread with false and drops the call, so the RunPending after
  // it cannot run it late.
  EXPECT_EQ(touched + (result ? 0 : 1), 1);  // either it ran before Stop, or never
  EXPECT_FALSE(loop.InvokeAndWait([] {}));
}

TEST(ManualLoop, ReadableWatchesFireOnlyWhenScripted) {
  ManualClock clock;
  ManualLoop loop(clock);
  int calls = 0;
  auto id = loop.WatchReadable(7, [&] { ++calls; });
  EXPECT_TRUE(loop.IsWatched(7));
  // FireReadable returns how many callbacks it ran; an unwatched descriptor gets none.
  EXPECT_EQ(loop.FireReadable(7), 1);
  EXPECT_EQ(loop.FireReadable(8), 0);
  loop.Unwatch(id);
  EXPECT_EQ(loop.FireReadable(7), 0);
  EXPECT_EQ(calls, 1);
}

TEST(PollLoop, PostsFromOtherThreadsRunInOrderOnTheLoopThread) {
  PollLoop loop;
  std::vector<int> seen;
  std::thread::id ranOn;
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) loop.Post([&, i] { seen.push_back(i); ranOn = std::this_thread::get_id(); });
  });
  worker.join();
  // Calls posted from one worker run in posting order, and on the thread that drives RunUntil.
  ASSERT_TRUE(loop.RunUntil([&] { return seen.size() == 100; }, 5s));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(PollLoop, TimersAndInvokeAndWaitAndQuit) {
  PollLoop loop;
  int ticks = 0;
  loop.StartTimer(5, [&] { ++ticks; });
  std::atomic<int> invoked{0};
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) loop.InvokeAndWait([&] { ++invoked; });
  });
  // The worker's InvokeAndWait calls return only after the loop has run them, interleaved with the
  // 5 ms timer.
  ASSERT_TRUE(loop.RunUntil([&] { return ticks >= 3 && invoked == 3; }, 10s));
  worker.join();

  std::atomic<bool> released{false};
  std::thread late([&] {
    loop.InvokeAndWait([] {});
    loop.Quit();  // from another thread, Quit ends Run()
    released = true;
  });
  loop.Run();
  late.join();
  EXPECT_TRUE(released);
  EXPECT_FALSE(loop.InvokeAndWait([] {}));
}

TEST(PollLoop, WatchesReadableDescriptors) {
  PollLoop loop;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  // The callback reads one byte per call, so the descriptor stays readable until all three bytes
  // are taken.
  auto id = loop.WatchReadable(fds[0], [&] {
    char c;
    if (read(fds[0], &c, 1) == 1) got += c;
  });
  std::thread writer([&] { [[maybe_unused]] auto n = write(fds[1], "xyz", 3); });
  EXPECT_TRUE(loop.RunUntil([&] { return got == "xyz"; }, 5s));
  writer.join();
  loop.Unwatch(id);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace rodirazid
