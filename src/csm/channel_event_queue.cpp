/*
 * Keeps messages in a deque, with a nominal capacity that grows by kGrowBy whenever a push finds
 * it full; Peek and Pop give an all-zero record when empty.
 */
#include "csm/channel_event_queue.h"

namespace rodirazid {

ChannelEventFifo::ChannelEventFifo() = default;

void ChannelEventFifo::Push(const TChannelEvent& record) {
  if (Count() >= capacity_) capacity_ += kGrowBy;
  records_.push_back(record);
}

TChannelEvent ChannelEventFifo::Peek() const {
  return records_.empty() ? TChannelEvent{} : records_.front();
}

TChannelEvent ChannelEventFifo::Pop() {
  if (records_.empty()) return {};
  TChannelEvent head = records_.front();
  records_.pop_front();
  return head;
}

}  // namespace rodirazid
