#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace rodirazid {

// The tasks posted to a main loop from any thread, and the wake-up that tells the main
// thread about them: an eventfd that the loop watches (poll() or Qt's socket notifier).
// Posting and InvokeAndWait work as MainLoop describes them; once stopped, posted tasks are
// dropped and InvokeAndWait returns false at once, so no worker deadlocks against a main
// thread that is ending.
class TaskMailbox {
 public:
  using Task = std::function<void()>;

  TaskMailbox();
  ~TaskMailbox();
  TaskMailbox(const TaskMailbox&) = delete;
  TaskMailbox& operator=(const TaskMailbox&) = delete;

  // The descriptor to watch for readability on the main thread.
  int WakeFd() const { return wakeFd_; }

  // Any thread. False when stopped (the task is dropped).
  bool Post(Task task);
  // Worker threads. Returns once the main thread has run the task, or false at once when
  // stopped; a task that has not started by then never runs.
  bool InvokeAndWait(Task task);

  // Main thread. Clears the wake-up and takes every waiting task, in posting order.
  std::deque<Task> TakeAll();
  // Main thread. Takes the oldest task and, when more wait, asks for another wake-up, so
  // that they are taken one by one even inside a modal loop the task may open.
  std::optional<Task> TakeOne();

  // Any thread. Drops the waiting tasks and releases every InvokeAndWait.
  void Stop();
  bool Stopping() const { return stopping_; }

 private:
  void Wake();       // with mutex_ held
  void ClearWake();  // with mutex_ held

  int wakeFd_ = -1;
  std::mutex mutex_;  // guards posted_ and the pending calls' states
  std::condition_variable cv_;
  std::deque<Task> posted_;
  std::atomic<bool> stopping_{false};
};

}  // namespace rodirazid
