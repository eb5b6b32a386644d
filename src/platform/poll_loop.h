#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "platform/main_loop.h"
#include "platform/task_mailbox.h"

namespace rodirazid {

// A real main loop on poll(), without a window toolkit: for the simulators, for integration
// tests over pseudo-terminals and sockets, and for running components headless. The thread
// that calls Run() (or RunUntil()) is the main thread; timers and watches may be set up
// before it runs.
class PollLoop final : public MainLoop {
 public:
  PollLoop();
  ~PollLoop() override;
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  void Post(Task task) override;
  bool InvokeAndWait(Task task) override;
  TimerId StartTimer(std::uint32_t intervalMs, Task task) override;
  void KillTimer(TimerId id) override;
  WatchId WatchReadable(int fd, Task task) override;
  void Unwatch(WatchId id) override;

  // Runs until Quit(). Returns at once if Quit() came before.
  void Run();
  // Runs until done() is true (checked after every dispatch) or the bound has passed.
  // Returns done(). For tests: a wait on a condition with a bound, never a fixed delay.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds bound);
  // Any thread, also from a signal-safe context's posted task. Ends Run() and releases
  // every InvokeAndWait; the loop cannot be run again.
  void Quit();
  bool Stopping() const;

 private:
  using Ms = std::chrono::steady_clock::time_point;
  struct Timer {
    std::chrono::milliseconds interval;
    Ms due;
    std::shared_ptr<Task> task;
  };
  struct Watch {
    int fd;
    std::shared_ptr<Task> task;
  };

  // One round: waits at most until `limit` for something to do, then does it.
  void RunOnce(Ms limit);

  TaskMailbox mailbox_;  // its wake-up descriptor is polled with the watches
  std::uint64_t nextId_ = 1;
  std::map<TimerId, Timer> timers_;
  std::map<WatchId, Watch> watches_;
};

}  // namespace rodirazid
