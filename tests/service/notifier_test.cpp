// What the service manager hears: readiness, the status line, the watchdog and the end, read
// from a NOTIFY_SOCKET the test listens on.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/manual_loop.h"
#include "platform/poll_loop.h"
#include "service/notify_listener.h"
#include "service/service_notifier.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using namespace std::chrono_literals;
using testing::NotifyListener;
using testing::TempDir;

// NOTIFY_SOCKET (and WATCHDOG_USEC when given) for the test's lifetime; the notifier reads
// them when it is made.
class ManagerEnvironment {
 public:
  ManagerEnvironment(const std::string& socket, const char* watchdogUsec) {
    setenv("NOTIFY_SOCKET", socket.c_str(), 1);
    if (watchdogUsec != nullptr) setenv("WATCHDOG_USEC", watchdogUsec, 1);
  }
  ~ManagerEnvironment() {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
  }
};

// The main loop and the turn counters of two workers, on the manual clock.
class NotifierTest : public ::testing::Test {
 protected:
  ServiceNotifier MakeNotifier() {
    return ServiceNotifier(
        loop, clock,
        {{"связь с сервером", [this] { return linkTurns.load(); }},
         {"запись буфера", [this] { return writerTurns.load(); }}},
        [this] { return summary; }, [this](const std::string& line) { reports.push_back(line); });
  }

  TempDir dir;
  NotifyListener manager{dir / "notify"};
  ManualClock clock;
  ManualLoop loop{clock};
  std::atomic<std::uint64_t> linkTurns{0};
  std::atomic<std::uint64_t> writerTurns{0};
  std::string summary = "сервер: связь есть";
  std::vector<std::string> reports;
};

TEST_F(NotifierTest, ReadyStatusWatchdogWhileEveryWorkerTurnsThenStopping) {
  ManagerEnvironment env(manager.path(), "20000000");  // WatchdogSec=20
  ServiceNotifier notifier = MakeNotifier();
  EXPECT_TRUE(notifier.Supervised());
  EXPECT_EQ(notifier.WatchdogMs(), 20000u);

  notifier.Ready();
  EXPECT_EQ(manager.Next(1s), "READY=1\nSTATUS=сервер: связь есть");
  EXPECT_EQ(manager.Next(1s), "WATCHDOG=1");
  EXPECT_EQ(loop.ActiveTimerCount(), 1u);

  // A changed summary is sent once; an unchanged one not again.
  summary = "сервер: связи нет";
  notifier.Refresh();
  notifier.Refresh();
  EXPECT_EQ(manager.Next(1s), "STATUS=сервер: связи нет");

  // Every 5 s (a quarter of the watchdog time) while both workers turn.
  for (int i = 0; i < 3; ++i) {
    ++linkTurns;
    ++writerTurns;
    loop.Advance(5000);
    EXPECT_EQ(manager.Next(1s), "WATCHDOG=1") << i;
  }

  // The outbox writer stops turning: 10 s (half the watchdog time) are still allowed, then
  // no more WATCHDOG=1 but the reason as the status, reported once.
  for (int i = 0; i < 2; ++i) {
    ++linkTurns;
    loop.Advance(5000);
    EXPECT_EQ(manager.Next(1s), "WATCHDOG=1") << i;
  }
  for (int i = 0; i < 2; ++i) {
    ++linkTurns;
    loop.Advance(5000);
    const auto message = manager.Next(1s);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->rfind("STATUS=Сторожевой таймер: поток «запись буфера» не продвигается", 0),
              0u)
        << *message;
    EXPECT_FALSE(manager.Next(0ms)) << "no WATCHDOG=1 while a worker is stalled";
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("запись буфера"), std::string::npos);

  // It turns again: the watchdog is fed again, with the summary back.
  ++writerTurns;
  loop.Advance(5000);
  EXPECT_EQ(manager.Next(1s), "STATUS=сервер: связи нет");
  EXPECT_EQ(manager.Next(1s), "WATCHDOG=1");

  notifier.Stopping();
  EXPECT_EQ(manager.Next(1s), "STOPPING=1");
  EXPECT_EQ(loop.ActiveTimerCount(), 0u);
  loop.Advance(20000);
  EXPECT_FALSE(manager.Next(0ms));
}

TEST_F(NotifierTest, OutsideAServiceManagerNothingIsSentAndNoTimerRuns) {
  {
    ServiceNotifier notifier = MakeNotifier();  // no NOTIFY_SOCKET
    EXPECT_FALSE(notifier.Supervised());
    notifier.Ready();
    notifier.Refresh();
    notifier.Stopping();
    EXPECT_EQ(loop.ActiveTimerCount(), 0u);
  }
  {
    ManagerEnvironment env(manager.path(), nullptr);  // a manager without a watchdog
    ServiceNotifier notifier = MakeNotifier();
    notifier.Ready();
    EXPECT_EQ(manager.Next(1s), "READY=1\nSTATUS=сервер: связь есть");
    EXPECT_EQ(loop.ActiveTimerCount(), 0u);
  }
  EXPECT_FALSE(manager.Next(0ms));
}

// A held main loop sends no WATCHDOG=1, however busy the workers are: its timer cannot run.
TEST(NotifierMainLoop, WatchdogStopsWhileTheMainLoopIsHeld) {
  TempDir dir;
  NotifyListener manager(dir / "notify");
  ManagerEnvironment env(manager.path(), "400000");  // 400 ms: a check every 100 ms
  SystemClock clock;
  PollLoop loop;
  std::atomic<std::uint64_t> turns{0};
  std::unique_ptr<ServiceNotifier> notifier;
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool release = false;

  std::thread main([&] {
    notifier = std::make_unique<ServiceNotifier>(
        loop, clock,
        std::vector<ServiceNotifier::Worker>{{"связь с сервером", [&] { return ++turns; }}},
        [] { return std::string("ok"); }, nullptr);
    notifier->Ready();
    loop.Run();
    notifier.reset();
  });
  ASSERT_TRUE(manager.WaitFor("READY=1", 5s));
  ASSERT_TRUE(manager.WaitFor("WATCHDOG=1", 5s));
  ASSERT_TRUE(manager.WaitFor("WATCHDOG=1", 5s));

  loop.Post([&] {
    std::unique_lock lock(mutex);
    holding = true;
    changed.notify_all();
    changed.wait_for(lock, 10s, [&] { return release; });
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return holding; }));
  }
  manager.Drain();  // whatever was sent before the hold began
  EXPECT_FALSE(manager.Next(600ms)) << "a watchdog notification while the main loop was held";
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", 5s));
  loop.Quit();
  main.join();
}

}  // namespace
}  // namespace rodirazid
