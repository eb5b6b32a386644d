#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/outbox/spool_store.h"
#include "platform/clock.h"

namespace rodirazid {

// Notices spool files put in the directory from outside (written in place, moved in, or
// linked in) through inotify, so that no caller ever lists the directory. Its own files are
// in the index before their events are read, so the caller skips those. One thread (the
// writer's); timing on the injected clock.
class SpoolWatch {
 public:
  // A file created from outside may still be being written: it is taken once this long has
  // passed since its creation, unless its close-write comes first.
  static constexpr std::uint32_t kSettleMs = 500;

  SpoolWatch(const Clock& clock, const SpoolStore& store);
  ~SpoolWatch();
  SpoolWatch(const SpoolWatch&) = delete;
  SpoolWatch& operator=(const SpoolWatch&) = delete;

  // Starts watching the directory; nothing when it is watched already or cannot be.
  void Start();
  // The paths of spool files that arrived since the last call (or are due now), in the order
  // seen. Starts the watch first when it is not on (at the first call, and again after the
  // directory went away and came back). When the kernel dropped events, the whole directory
  // is listed once instead, so nothing is missed.
  std::vector<std::string> Read();
  bool Watching() const { return fd_ >= 0; }

 private:
  const Clock& clock_;
  const SpoolStore& store_;
  int fd_ = -1;
  // Files created and not yet closed, with the tick of their creation.
  std::vector<std::pair<std::string, std::uint32_t>> created_;
};

}  // namespace rodirazid
