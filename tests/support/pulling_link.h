#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/record_outbox.h"
#include "platform/clock.h"

namespace rodirazid::testing {

// The server link as the outbox sees it: it takes records with NextToSend and settles the
// exchange that carried each, as the real link's thread does, and records what it sent. The
// test runs its passes (Pull) on its own thread, which then plays the link's thread.
class PullingLink {
 public:
  struct Frame {
    std::int32_t command = 0;
    std::vector<std::uint8_t> payload;
    bool replay = false;
  };

  PullingLink(RecordOutbox& outbox, const Clock& clock) : outbox_(outbox), clock_(clock) {}

  // The server acknowledges every record it gets; off, no exchange delivers.
  std::atomic<bool> delivers{true};

  // Down: Pull takes nothing. Coming up is a new connection, as for the real link.
  void SetUp(bool up) {
    if (up && !up_) outbox_.OnLinkUp();
    up_ = up;
  }
  bool Up() const { return up_; }

  // Every exchange due now, one after the other; returns how many there were.
  std::size_t Pull() {
    std::size_t n = 0;
    while (up_) {
      std::optional<OutFrame> f = outbox_.NextToSend(clock_.TickMs());
      if (!f) break;
      {
        std::lock_guard lock(mutex_);
        frames_.push_back({static_cast<std::int32_t>(f->typeCode), f->bytes, f->replay});
      }
      outbox_.Settle(f->id, delivers);
      ++n;
    }
    return n;
  }

  // Runs the passes due now, then gives every frame sent so far: what a link keeping up with
  // the outbox has sent by this time.
  std::vector<Frame> Pulled() {
    Pull();
    return frames();
  }
  std::vector<Frame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  RecordOutbox& outbox_;
  const Clock& clock_;
  std::atomic<bool> up_{true};
  mutable std::mutex mutex_;
  std::vector<Frame> frames_;
};

}  // namespace rodirazid::testing
