#pragma once

#include <cstdint>
#include <functional>

namespace rodirazid {

// The main thread's event loop as the components see it. In the program it is Qt's event
// loop (so modal dialogs keep everything running); tests use ManualLoop, tools PollLoop.
class MainLoop {
 public:
  using Task = std::function<void()>;
  using TimerId = std::uint64_t;  // 0 is never a valid id
  using WatchId = std::uint64_t;  // 0 is never a valid id

  virtual ~MainLoop() = default;

  // Any thread. Runs the task on the main thread after the tasks posted before it.
  // Tasks still waiting when the loop ends are dropped.
  virtual void Post(Task task) = 0;

  // Worker threads only. Runs the task on the main thread and returns true once it has run.
  // Returns false at once, without running it, when the loop is stopping or has stopped, so
  // that a worker never deadlocks against a main thread that is shutting down.
  virtual bool InvokeAndWait(Task task) = 0;

  // Main thread. A repeating timer: the task runs every intervalMs, the first time intervalMs
  // from now. The task may kill its own timer or start others.
  virtual TimerId StartTimer(std::uint32_t intervalMs, Task task) = 0;
  // Main thread. Killing an unknown or already killed timer does nothing.
  virtual void KillTimer(TimerId id) = 0;

  // Main thread. Runs the task on the main thread whenever fd has data to read (or has hung
  // up), for as long as the watch stands. The task must read or unwatch, or it runs again.
  virtual WatchId WatchReadable(int fd, Task task) = 0;
  virtual void Unwatch(WatchId id) = 0;
};

}  // namespace rodirazid
