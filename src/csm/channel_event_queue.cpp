#include "csm/channel_event_queue.h"

#include <algorithm>

namespace rodirazid {

TChannelEventQueue::TChannelEventQueue() : slots_(kInitialCapacity) {}

void TChannelEventQueue::Push(const TChannelEvent& record) {
  if (count_ >= capacity_) {
    capacity_ += kGrowBy;
    slots_.resize(static_cast<std::size_t>(capacity_));
  }
  slots_[static_cast<std::size_t>(count_)] = record;
  ++count_;
}

TChannelEvent TChannelEventQueue::Peek() const { return count_ > 0 ? slots_[0] : TChannelEvent{}; }

TChannelEvent TChannelEventQueue::Pop() {
  if (count_ == 0) return {};
  TChannelEvent head = slots_[0];
  std::move(slots_.begin() + 1, slots_.begin() + count_, slots_.begin());
  --count_;
  return head;
}

}  // namespace rodirazid
