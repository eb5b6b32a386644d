/*
 * ManualLoop's implementation: Post, InvokeAndWait and Stop share the posted queue and stopping
 * flag under the mutex and may come from any thread, while timers, watches and virtual time are
 * touched only from the main thread and take no lock. Advance drains posted tasks, fires the
 * earliest due timer (ties by arming order), re-arms it and repeats until target time.
 * InvokeAndWait wraps the task in a PendingCall so a worker released by Stop never has it run
 * later.
 */
#include "platform/manual_loop.h"

#include <utility>

namespace rodirazid {

ManualLoop::ManualLoop(ManualClock& clock) : clock_(clock) {}

ManualLoop::~ManualLoop() { Stop(); }

void ManualLoop::Post(Task task) {
  {
    std::lock_guard lock(mutex_);
    // After Stop the task is dropped silently, matching a loop that has ended.
    if (stopping_) return;
    posted_.push_back(std::move(task));
  }
  posted_cv_.notify_all();
}

bool ManualLoop::InvokeAndWait(Task task) {
  auto call = std::make_shared<PendingCall>(std::move(task));
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  // The queued lambda shares ownership of call, so it outlives a worker that gave up; Run then
  // finds it cancelled and skips the task.
  posted_.push_back([this, call] { call->Run(mutex_, posted_cv_); });
  posted_cv_.notify_all();
  return call->Wait(lock, posted_cv_, [this] { return stopping_; });
}

int ManualLoop::RunPending() {
  int ran = 0;
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) break;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    task();
    ++ran;
  }
  return ran;
}

bool ManualLoop::WaitAndRunPending(std::chrono::milliseconds bound) {
  {
    std::unique_lock lock(mutex_);
    posted_cv_.wait_for(lock, bound, [&] { return !posted_.empty() || stopping_; });
  }
  return RunPending() > 0;
}

MainLoop::TimerId ManualLoop::StartTimer(std::uint32_t intervalMs, Task task) {
  const TimerId id = nextId_++;
  timers_[id] = Timer{intervalMs, now_ + intervalMs, nextOrder_++,
                      std::make_shared<Task>(std::move(task))};
  return id;
}

void ManualLoop::KillTimer(TimerId id) { timers_.erase(id); }

MainLoop::WatchId ManualLoop::WatchReadable(int fd, Task task) {
  const WatchId id = nextId_++;
  watches_[id] = Watch{fd, std::make_shared<Task>(std::move(task))};
  return id;
}

void ManualLoop::Unwatch(WatchId id) { watches_.erase(id); }

void ManualLoop::Advance(std::uint32_t ms) {
  // Timers due exactly at target fire. Example: a 100 ms timer armed at 0 with Advance(250) fires
  // at 100 and 200, then the clock moves the last 50.
  const std::uint64_t target = now_ + ms;
  for (;;) {
    RunPending();
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (next == timers_.end() || it->second.due < next->second.due ||
          (it->second.due == next->second.due && it->second.order < next->second.order)) {
        next = it;
      }
    }
    if (next == timers_.end() || next->second.due > target) break;
    const std::uint64_t due = next->second.due;
    clock_.Advance(static_cast<std::uint32_t>(due - now_));
    now_ = due;
    // Re-arm before running, so the task may kill or restart its own timer.
    next->second.due = due + (next->second.interval == 0 ? 1 : next->second.interval);
    // A fresh order places the re-armed timer behind others due at the same time.
    next->second.order = nextOrder_++;
    auto task = next->second.task;  // keeps the task alive if it kills its timer
    (*task)();
  }
  clock_.Advance(static_cast<std::uint32_t>(target - now_));
  now_ = target;
  RunPending();
}

int ManualLoop::FireReadable(int fd) {
  // Tasks are copied first, so a task may unwatch or add watches; one unwatched by an earlier task
  // still runs this round.
  std::vector<std::shared_ptr<Task>> tasks;
  for (auto& [id, watch] : watches_) {
    if (watch.fd == fd) tasks.push_back(watch.task);
  }
  for (auto& task : tasks) (*task)();
  return static_cast<int>(tasks.size());
}

void ManualLoop::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  posted_cv_.notify_all();
}

bool ManualLoop::IsTimerActive(TimerId id) const { return timers_.count(id) != 0; }

std::size_t ManualLoop::ActiveTimerCount() const { return timers_.size(); }

bool ManualLoop::IsWatched(int fd) const {
  for (const auto& [id, watch] : watches_) {
    if (watch.fd == fd) return true;
  }
  return false;
}

std::uint32_t ManualLoop::TimerInterval(TimerId id) const {
  auto it = timers_.find(id);
  return it == timers_.end() ? 0 : it->second.interval;
}

}  // namespace rodirazid
