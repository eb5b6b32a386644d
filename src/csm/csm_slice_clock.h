#pragma once

#include <cstdint>

namespace rodirazid {

// Where the channel thread's quiet wait slices end. The line protocol offers a queued message
// at the end of a quiet slice of 10 ms, and every batch of bytes read starts the slices
// afresh. Rather than waking at every slice end, the thread keeps only the start of the
// current run of slices and sleeps without a limit while nothing could be offered; when an
// offer becomes possible it sleeps until the next slice end, which is exactly where an
// unstopped 10 ms wait would have made the offer.
//
// Ticks are 32-bit milliseconds compared by unsigned difference. Not thread-safe: the
// channel thread alone uses it.
class CsmSliceClock {
 public:
  static constexpr std::uint32_t kSliceMs = 10;

  // A new run of slices starts at `tick` (bytes were read, or a slice end was served).
  void Restart(std::uint32_t tick) { start_ = tick; }

  // Milliseconds from `tick` to the first slice end at or after it; 0 when `tick` is one.
  // The start of the run is not a slice end.
  std::uint32_t UntilSliceEnd(std::uint32_t tick) const {
    const std::uint32_t elapsed = tick - start_;
    if (elapsed == 0) return kSliceMs;
    const std::uint32_t into = elapsed % kSliceMs;
    return into == 0 ? 0 : kSliceMs - into;
  }

 private:
  std::uint32_t start_ = 0;
};

}  // namespace rodirazid
