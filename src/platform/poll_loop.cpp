#include "platform/poll_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/pending_call.h"

namespace rodirazid {

PollLoop::PollLoop() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wakeFd_ < 0) throw std::runtime_error("eventfd failed");
}

PollLoop::~PollLoop() {
  Quit();
  close(wakeFd_);
}

void PollLoop::Wake() {
  const std::uint64_t one = 1;
  // A full counter already means "wake up"; nothing else can go wrong here.
  [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
}

void PollLoop::Post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    posted_.push_back(std::move(task));
  }
  Wake();
}

bool PollLoop::InvokeAndWait(Task task) {
  auto call = std::make_shared<PendingCall>(std::move(task));
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  posted_.push_back([this, call] { call->Run(mutex_, cv_); });
  Wake();
  return call->Wait(lock, cv_, [this] { return stopping_.load(); });
}

MainLoop::TimerId PollLoop::StartTimer(std::uint32_t intervalMs, Task task) {
  const TimerId id = nextId_++;
  const std::chrono::milliseconds interval(intervalMs == 0 ? 1 : intervalMs);
  timers_[id] = Timer{interval, std::chrono::steady_clock::now() + interval,
                      std::make_shared<Task>(std::move(task))};
  return id;
}

void PollLoop::KillTimer(TimerId id) { timers_.erase(id); }

MainLoop::WatchId PollLoop::WatchReadable(int fd, Task task) {
  const WatchId id = nextId_++;
  watches_[id] = Watch{fd, std::make_shared<Task>(std::move(task))};
  return id;
}

void PollLoop::Unwatch(WatchId id) { watches_.erase(id); }

void PollLoop::Quit() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  Wake();
}

bool PollLoop::Stopping() const { return stopping_; }

void PollLoop::Run() {
  while (!stopping_) RunOnce(Ms::max());
}

bool PollLoop::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const Ms limit = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (stopping_ || std::chrono::steady_clock::now() >= limit) return done();
    RunOnce(limit);
  }
  return true;
}

void PollLoop::RunOnce(Ms limit) {
  // Posted tasks first, those present now (a task that posts again waits for the next round).
  std::deque<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(posted_);
  }
  for (auto& task : tasks) {
    if (stopping_) return;
    task();
  }

  auto now = std::chrono::steady_clock::now();
  Ms wakeAt = limit;
  for (const auto& [id, timer] : timers_) {
    if (timer.due < wakeAt) wakeAt = timer.due;
  }
  int timeoutMs = -1;
  {
    std::lock_guard lock(mutex_);
    if (!posted_.empty() || stopping_) timeoutMs = 0;
  }
  if (timeoutMs != 0 && wakeAt != Ms::max()) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
    timeoutMs = wait <= 0 ? 0 : static_cast<int>(std::min<long long>(wait, 60000));
  }

  std::vector<pollfd> fds;
  std::vector<WatchId> ids;
  fds.push_back({wakeFd_, POLLIN, 0});
  for (const auto& [id, watch] : watches_) {
    fds.push_back({watch.fd, POLLIN, 0});
    ids.push_back(id);
  }
  int ready = poll(fds.data(), fds.size(), timeoutMs);
  if (ready < 0 && errno != EINTR) ready = 0;
  if (fds[0].revents & POLLIN) {
    std::uint64_t count;
    [[maybe_unused]] auto n = read(wakeFd_, &count, sizeof count);
  }
  for (std::size_t i = 1; i < fds.size() && ready > 0; ++i) {
    if (stopping_) return;
    if (fds[i].revents == 0) continue;
    auto it = watches_.find(ids[i - 1]);
    if (it == watches_.end()) continue;  // unwatched by an earlier task of this round
    auto task = it->second.task;
    (*task)();
  }

  now = std::chrono::steady_clock::now();
  std::vector<TimerId> due;
  for (const auto& [id, timer] : timers_) {
    if (timer.due <= now) due.push_back(id);
  }
  for (TimerId id : due) {
    if (stopping_) return;
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;  // killed by an earlier task of this round
    // The next expiry counts from this one; a loop that fell behind does not fire a burst.
    it->second.due += it->second.interval;
    if (it->second.due <= now) it->second.due = now + it->second.interval;
    auto task = it->second.task;
    (*task)();
  }
}

}  // namespace rodirazid
