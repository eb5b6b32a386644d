#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "server/frames.h"

namespace rodirazid {

// A frame before it is numbered: its command and payload.
struct PlainFrame {
  std::int32_t command = 0;
  std::vector<std::uint8_t> payload;
};

// The server link's send queue: a ring of frames waiting to go out, one per exchange, and
// the sequence counter that numbers every frame built, under one lock. It also carries the
// link thread's wake-up: appending a frame, or Wake(), ends a Wait().
//
// Threads: Append, Wake and Close from any thread; everything else from the link thread
// (or a test driving the link's passes).
class SendQueue {
 public:
  static constexpr std::size_t kSlots = 100;

  // Numbers the frame and appends it. False when the ring is full (the frame is discarded,
  // its number used up all the same) or the queue is closed.
  bool Append(std::int32_t command, std::span<const std::uint8_t> payload);
  // Numbers a frame that does not go through the ring (a record from the outbox).
  FrameBytes Number(std::int32_t command, std::span<const std::uint8_t> payload);

  // Opens the queue to a new connection, all under the lock: `handshake()` gives the frames
  // that open every connection (called here, so that a frame appended afterwards carries
  // news they lack and goes after them). Queued frames with one of their commands were made
  // for an earlier connection and are dropped, since the handshake repeats them with what
  // holds now. The handshake's frames are numbered in order; the first is returned, for the
  // caller to write at once, and the others go ahead of what is left in the ring, which
  // keeps its order (frames that no longer fit are discarded from its end). `handshake` runs
  // under the queue's lock: it must not use the queue, and a lock it takes must never be held
  // while appending.
  FrameBytes OpenConnection(const std::function<std::vector<PlainFrame>()>& handshake);

  // The frame at the head, if any.
  std::optional<FrameBytes> Peek() const;
  // Removes the frame at the head.
  void Drop();
  std::size_t Size() const;
  std::int64_t NextSequence() const;

  // From now on every frame is refused.
  void Close();
  // Ends the current or next Wait.
  void Wake();
  // Waits until a frame is appended, Wake() is called, `stop` is requested or `ms` pass;
  // returns at once when woken since the last Wait.
  void Wait(std::stop_token stop, std::uint32_t ms);

 private:
  bool EmptyLocked() const { return head_ == tail_ && !full_; }
  std::size_t SizeLocked() const;
  void PushLocked(FrameBytes frame);

  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::array<FrameBytes, kSlots> ring_;
  std::size_t head_ = 0;  // the oldest frame
  std::size_t tail_ = 0;  // the next free slot
  bool full_ = false;     // tells a full ring from an empty one when head_ == tail_
  std::int64_t sequence_ = 0;
  bool woken_ = false;
  bool closed_ = false;
};

}  // namespace rodirazid
