#pragma once

#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/pending_call.h"

namespace rodirazid {

// A main loop for tests: virtual time moves only through Advance(), which fires the due
// timers in order of their due time (ties in order of arming) and moves the ManualClock with
// them. Posted tasks run at RunPending() and before every timer. Readable watches fire only
// when the test calls FireReadable(). The thread that creates it is the main thread.
class ManualLoop final : public MainLoop {
 public:
  explicit ManualLoop(ManualClock& clock);
  ~ManualLoop() override;

  void Post(Task task) override;
  bool InvokeAndWait(Task task) override;
  TimerId StartTimer(std::uint32_t intervalMs, Task task) override;
  void KillTimer(TimerId id) override;
  WatchId WatchReadable(int fd, Task task) override;
  void Unwatch(WatchId id) override;

  // Runs posted tasks until none is left. Returns how many ran.
  int RunPending();
  // Waits in real time (at most `bound`) until a task has been posted, then runs the posted
  // tasks. For tests that drive a real worker thread. Returns whether a task ran.
  bool WaitAndRunPending(std::chrono::milliseconds bound);
  // Moves virtual time forward by ms, firing every timer that falls due on the way.
  void Advance(std::uint32_t ms);
  // Runs the watches of fd once. Returns how many ran.
  int FireReadable(int fd);
  // Releases every InvokeAndWait and refuses new ones, as a loop that is ending.
  void Stop();

  bool IsTimerActive(TimerId id) const;
  std::size_t ActiveTimerCount() const;
  bool IsWatched(int fd) const;
  // Interval of an active timer, 0 when none.
  std::uint32_t TimerInterval(TimerId id) const;

 private:
  struct Timer {
    std::uint32_t interval;
    std::uint64_t due;
    std::uint64_t order;
    std::shared_ptr<Task> task;
  };
  struct Watch {
    int fd;
    std::shared_ptr<Task> task;
  };

  ManualClock& clock_;
  std::uint64_t now_ = 0;  // virtual ms since creation, never wraps
  std::uint64_t nextId_ = 1;
  std::uint64_t nextOrder_ = 1;
  std::map<TimerId, Timer> timers_;
  std::map<WatchId, Watch> watches_;

  mutable std::mutex mutex_;  // guards posted_ and stopping_
  std::condition_variable posted_cv_;
  std::deque<Task> posted_;
  bool stopping_ = false;
};

}  // namespace rodirazid
