#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "csm/csm_types.h"

namespace rodirazid {

// A first-in first-out list of messages. Not thread-safe: it is used inside the lock of its
// owner (CsmOutQueue). Capacity counts slots the way the queue always has (50 at first, 10
// more whenever it is full, never fewer); adding at the tail and removing the head both take
// constant time, whatever the length.
class ChannelEventFifo {
 public:
  static constexpr std::int32_t kInitialCapacity = 50;
  static constexpr std::int32_t kGrowBy = 10;

  ChannelEventFifo();

  std::int32_t Count() const { return static_cast<std::int32_t>(records_.size()); }
  std::int32_t Capacity() const { return capacity_; }

  void Push(const TChannelEvent& record);
  // The head record; an empty queue gives an all-zero record (callers check Count first).
  TChannelEvent Peek() const;
  // Removes and returns the head; on an empty queue returns an all-zero record and the
  // count stays at 0.
  TChannelEvent Pop();

 private:
  std::int32_t capacity_ = kInitialCapacity;
  std::deque<TChannelEvent> records_;
};

// The channel's queue of outgoing messages. Any thread: every operation takes the lock for
// its whole duration, and only for that.
class CsmOutQueue {
 public:
  std::int32_t Count() const {
    std::lock_guard lock(mutex_);
    return queue_.Count();
  }
  TChannelEvent Peek() const {
    std::lock_guard lock(mutex_);
    return queue_.Peek();
  }
  TChannelEvent Pop() {
    std::lock_guard lock(mutex_);
    return queue_.Pop();
  }
  void Push(const TChannelEvent& record) {
    std::lock_guard lock(mutex_);
    queue_.Push(record);
  }

 private:
  mutable std::mutex mutex_;
  ChannelEventFifo queue_;
};

}  // namespace rodirazid
