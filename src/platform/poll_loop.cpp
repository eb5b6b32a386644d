#include "platform/poll_loop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>
#include <vector>


namespace rodirazid {

PollLoop::PollLoop() = default;

PollLoop::~PollLoop() { Quit(); }

void PollLoop::Post(Task task) { mailbox_.Post(std::move(task)); }

bool PollLoop::InvokeAndWait(Task task) { return mailbox_.InvokeAndWait(std::move(task)); }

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

void PollLoop::Quit() { mailbox_.Stop(); }

bool PollLoop::Stopping() const { return mailbox_.Stopping(); }

void PollLoop::Run() {
  while (!Stopping()) RunOnce(Ms::max());
}

bool PollLoop::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const Ms limit = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (Stopping() || std::chrono::steady_clock::now() >= limit) return done();
    RunOnce(limit);
  }
  return true;
}

void PollLoop::RunOnce(Ms limit) {
  // Posted tasks first, those present now (a task that posts again waits for the next round).
  bool ranTasks = false;
  for (auto& task : mailbox_.TakeAll()) {
    if (Stopping()) return;
    task();
    ranTasks = true;
  }

  auto now = std::chrono::steady_clock::now();
  Ms wakeAt = limit;
  for (const auto& [id, timer] : timers_) {
    if (timer.due < wakeAt) wakeAt = timer.due;
  }
  // A task posted meanwhile makes the wake-up descriptor readable, so poll returns at once.
  // After tasks ran it only looks: what they changed may be what RunUntil waits for.
  int timeoutMs = Stopping() || ranTasks ? 0 : -1;
  if (timeoutMs != 0 && wakeAt != Ms::max()) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
    timeoutMs = wait <= 0 ? 0 : static_cast<int>(std::min<long long>(wait, 60000));
  }

  std::vector<pollfd> fds;
  std::vector<WatchId> ids;
  fds.push_back({mailbox_.WakeFd(), POLLIN, 0});
  for (const auto& [id, watch] : watches_) {
    fds.push_back({watch.fd, POLLIN, 0});
    ids.push_back(id);
  }
  int ready = poll(fds.data(), fds.size(), timeoutMs);
  if (ready < 0 && errno != EINTR) ready = 0;
  for (std::size_t i = 1; i < fds.size() && ready > 0; ++i) {
    if (Stopping()) return;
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
    if (Stopping()) return;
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
