#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

namespace rodirazid {

// One InvokeAndWait in flight. The worker waits until the main thread has run the task, or
// gives up when the loop stops. A task that has not started by then is cancelled and never
// runs later (it may refer to the worker's stack); a task already running is waited for.
// Every member is guarded by the loop's mutex, which the caller passes in.
class PendingCall {
 public:
  explicit PendingCall(std::function<void()> task) : task_(std::move(task)) {}

  // Main thread, without the mutex held.
  void Run(std::mutex& mutex, std::condition_variable& cv) {
    {
      std::lock_guard lock(mutex);
      if (state_ != State::kQueued) return;
      state_ = State::kRunning;
    }
    task_();
    {
      std::lock_guard lock(mutex);
      state_ = State::kDone;
    }
    cv.notify_all();
  }

  // Worker thread, with the mutex held through `lock`. Returns whether the task ran.
  template <typename Stopping>
  bool Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Stopping stopping) {
    cv.wait(lock, [&] { return state_ == State::kDone || (stopping() && state_ != State::kRunning); });
    if (state_ == State::kDone) return true;
    state_ = State::kCancelled;
    return false;
  }

 private:
  enum class State { kQueued, kRunning, kDone, kCancelled };
  std::function<void()> task_;
  State state_ = State::kQueued;
};

}  // namespace rodirazid
