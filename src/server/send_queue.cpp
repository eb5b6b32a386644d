/*
 * Keeps a fixed ring of kSlots frames under one mutex, together with the counter that numbers
 * every frame built and a wake flag paired with a condition variable. Producers on any thread
 * append numbered frames and wake the link thread. The link thread reads the head with Peek,
 * removes it with Drop, and sleeps in Wait between passes. OpenConnection rebuilds the ring so
 * that the handshake frames lead. Methods ending in Locked expect mutex_ to be held already.
 */
#include "server/send_queue.h"

#include <algorithm>

namespace rodirazid {

std::size_t SendQueue::SizeLocked() const {
  if (full_) return kSlots;
  // For example, head_ 98 and tail_ 3 give (3 + 100 - 98) % 100 = 5 frames, wrapping past the end
  // of the array.
  return (tail_ + kSlots - head_) % kSlots;
}

void SendQueue::PushLocked(FrameBytes frame) {
  ring_[tail_] = std::move(frame);
  tail_ = (tail_ + 1) % kSlots;
  // A push that brings tail_ onto head_ has filled every slot.
  full_ = tail_ == head_;
}

bool SendQueue::Append(std::int32_t command, std::span<const std::uint8_t> payload) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // The frame is numbered before the full check, so a refused frame still consumes a sequence
    // number.
    FrameBytes frame = BuildFrame(command, payload, sequence_++);
    if (full_) return false;
    PushLocked(std::move(frame));
    // Set under the lock, so a Wait that begins after this call returns at once.
    woken_ = true;
  }
  cv_.notify_all();
  return true;
}

FrameBytes SendQueue::Number(std::int32_t command, std::span<const std::uint8_t> payload) {
  std::lock_guard lock(mutex_);
  return BuildFrame(command, payload, sequence_++);
}

FrameBytes SendQueue::OpenConnection(const std::function<std::vector<PlainFrame>()>& handshake) {
  std::lock_guard lock(mutex_);
  const std::vector<PlainFrame> opening = handshake();
  auto repeated = [&](const FrameBytes& frame) {
    const auto parsed = ParseReply(frame);
    return parsed && std::any_of(opening.begin(), opening.end(),
                                 [&](const PlainFrame& p) { return p.command == parsed->command; });
  };
  std::vector<FrameBytes> kept;
  // Takes exactly the current count from the head, so the walk stops where the old tail was.
  for (std::size_t n = SizeLocked(); n > 0; --n) {
    if (!repeated(ring_[head_])) kept.push_back(std::move(ring_[head_]));
    ring_[head_] = {};
    head_ = (head_ + 1) % kSlots;
  }
  // The ring restarts empty at slot 0 before it is refilled.
  head_ = tail_ = 0;
  full_ = false;

  FrameBytes first;
  for (std::size_t i = 0; i < opening.size(); ++i) {
    FrameBytes frame = BuildFrame(opening[i].command, opening[i].payload, sequence_++);
    // The first handshake frame never enters the ring: the caller writes it directly.
    if (i == 0) {
      first = std::move(frame);
    } else if (!full_) {
      PushLocked(std::move(frame));
    }
  }
  for (FrameBytes& frame : kept) {
    if (full_) break;
    PushLocked(std::move(frame));
  }
  return first;
}

std::optional<FrameBytes> SendQueue::Peek() const {
  std::lock_guard lock(mutex_);
  if (EmptyLocked()) return std::nullopt;
  return ring_[head_];
}

void SendQueue::Drop() {
  std::lock_guard lock(mutex_);
  if (EmptyLocked()) return;
  ring_[head_] = {};
  head_ = (head_ + 1) % kSlots;
  full_ = false;  // after a drop there is always a free slot
}

std::size_t SendQueue::Size() const {
  std::lock_guard lock(mutex_);
  return SizeLocked();
}

std::int64_t SendQueue::NextSequence() const {
  std::lock_guard lock(mutex_);
  return sequence_;
}

void SendQueue::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void SendQueue::Wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  cv_.notify_all();
}

void SendQueue::Wait(std::stop_token stop, std::uint32_t ms) {
  std::unique_lock lock(mutex_);
  // With ms 0, or a wake already pending, there is no wait; the flag is cleared either way.
  if (ms > 0 && !woken_) {
    cv_.wait_for(lock, stop, std::chrono::milliseconds(ms), [this] { return woken_; });
  }
  woken_ = false;
}

}  // namespace rodirazid
