#include "platform/task_mailbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "platform/pending_call.h"

namespace rodirazid {

TaskMailbox::TaskMailbox() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wakeFd_ < 0) throw std::runtime_error("eventfd failed");
}

TaskMailbox::~TaskMailbox() {
  Stop();
  // No Post writes to the descriptor any more: it checks stopping_ under the same lock.
  close(wakeFd_);
}

void TaskMailbox::Wake() {
  const std::uint64_t one = 1;
  // A full counter already means "wake up"; nothing else can go wrong here.
  [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
}

void TaskMailbox::ClearWake() {
  std::uint64_t count;
  [[maybe_unused]] auto n = read(wakeFd_, &count, sizeof count);
}

bool TaskMailbox::Post(Task task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  posted_.push_back(std::move(task));
  Wake();
  return true;
}

bool TaskMailbox::InvokeAndWait(Task task) {
  auto call = std::make_shared<PendingCall>(std::move(task));
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  posted_.push_back([this, call] { call->Run(mutex_, cv_); });
  Wake();
  return call->Wait(lock, cv_, [this] { return stopping_.load(); });
}

std::deque<TaskMailbox::Task> TaskMailbox::TakeAll() {
  std::deque<Task> tasks;
  std::lock_guard lock(mutex_);
  ClearWake();
  if (!stopping_) tasks.swap(posted_);
  return tasks;
}

std::optional<TaskMailbox::Task> TaskMailbox::TakeOne() {
  std::lock_guard lock(mutex_);
  ClearWake();
  if (stopping_ || posted_.empty()) return std::nullopt;
  Task task = std::move(posted_.front());
  posted_.pop_front();
  if (!posted_.empty()) Wake();
  return task;
}

void TaskMailbox::Stop() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(posted_);
    Wake();  // a loop waiting in poll() sees the stop at once
  }
  cv_.notify_all();
  // `dropped` dies here, outside the lock: a task's captures may take locks of their own.
}

}  // namespace rodirazid
