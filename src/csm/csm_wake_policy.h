#pragma once

#include <cstdint>

#include "csm/channel_event_queue.h"
#include "csm/csm_line_protocol.h"

namespace rodirazid {

// When the CSM channel thread wakes, and what it does then. The line protocol offers a queued
// message at the end of a quiet 10 ms wait slice, and every batch of bytes read starts the
// slices afresh. Rather than waking at every slice end, the thread keeps only the start of
// the current run of slices and waits without a limit while nothing could be offered; while
// an offer is possible it waits until the next slice end, which is exactly where an unstopped
// 10 ms wait would have made the offer. Bytes arriving end any wait, and so does a wake-up
// from another thread (a message queued, or a protocol expiry that may leave one to offer).
//
// Ticks are 32-bit milliseconds compared by unsigned difference. Not thread-safe: the
// channel thread alone uses an instance.
class CsmWakePolicy {
 public:
  static constexpr std::uint32_t kSliceMs = 10;

  // What a wait that ended calls for.
  enum class Step : std::uint8_t {
    kNone,      // a wake-up only: the slices go on, and the thread waits again
    kInput,     // bytes are waiting: they are handled
    kIdlePoll,  // a quiet slice ended: the protocol's idle poll (which may offer a message)
  };

  // Whether the end of a quiet slice would offer a message now: the session is up, the
  // protocol is idle and a message waits in the out queue.
  static bool OfferPossible(const CsmLineProtocol& protocol, const CsmOutQueue* outQueue) {
    return protocol.SessionUp() && protocol.State() == 0 && outQueue != nullptr &&
           outQueue->Count() > 0;
  }

  // A new run of slices starts at `tick` (the thread starts).
  void Restart(std::uint32_t tick) { start_ = tick; }

  // Milliseconds from `tick` to the first slice end at or after it; 0 when `tick` is one.
  // The start of the run is not a slice end.
  std::uint32_t UntilSliceEnd(std::uint32_t tick) const {
    const std::uint32_t elapsed = tick - start_;
    if (elapsed == 0) return kSliceMs;
    const std::uint32_t into = elapsed % kSliceMs;
    return into == 0 ? 0 : kSliceMs - into;
  }

  // The limit of the thread's next wait in ms, from `tick`: the next slice end while an offer
  // is possible, else -1 (no limit).
  int WaitLimit(std::uint32_t tick, bool offerPossible) const {
    return offerPossible ? static_cast<int>(UntilSliceEnd(tick)) : -1;
  }

  // A wait ended: with bytes waiting on the line, or with its limit run out, or (neither) by
  // a wake-up.
  static Step AfterWait(bool bytesWaiting, bool limitReached) {
    if (bytesWaiting) return Step::kInput;
    if (limitReached) return Step::kIdlePoll;
    return Step::kNone;
  }

  // The step was served at `tick`: handled bytes and a quiet slice's end start a new run of
  // slices; a wake-up alone leaves the run as it is.
  void Served(Step step, std::uint32_t tick) {
    if (step != Step::kNone) start_ = tick;
  }

 private:
  std::uint32_t start_ = 0;
};

}  // namespace rodirazid
