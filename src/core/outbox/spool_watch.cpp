#include "core/outbox/spool_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

namespace rodirazid {

SpoolWatch::SpoolWatch(const Clock& clock, const SpoolStore& store)
    : clock_(clock), store_(store) {}

SpoolWatch::~SpoolWatch() {
  if (fd_ >= 0) close(fd_);
}

void SpoolWatch::Start() {
  if (fd_ >= 0) return;
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  if (inotify_add_watch(fd_, store_.Directory().c_str(),
                        IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF) <
      0) {
    close(fd_);
    fd_ = -1;
  }
}

std::vector<std::string> SpoolWatch::Read() {
  std::vector<std::string> found;
  Start();
  if (fd_ < 0) return found;
  alignas(inotify_event) char buffer[16384];
  bool rescan = false;
  bool gone = false;
  const std::uint32_t now = clock_.TickMs();
  for (int round = 0; round < 64; ++round) {
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if ((ev->mask & IN_Q_OVERFLOW) != 0) rescan = true;
      if ((ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) gone = true;
      if (ev->len == 0) continue;
      const std::string name = ev->name;
      if (!store_.IsSpoolName(name)) continue;
      if ((ev->mask & IN_CREATE) != 0) {
        // A link made in one step needs no more; a file still being written is taken at its
        // close-write, or once it had time to be written.
        created_.emplace_back(store_.PathOf(name), now);
        continue;
      }
      found.push_back(store_.PathOf(name));
    }
  }
  std::size_t due = 0;
  while (due < created_.size() && now - created_[due].second >= kSettleMs)
    found.push_back(created_[due++].first);
  created_.erase(created_.begin(), created_.begin() + static_cast<std::ptrdiff_t>(due));
  if (gone) {
    // The directory went away; the next write makes it again and the watch follows.
    close(fd_);
    fd_ = -1;
  }
  if (rescan) {
    // Events were dropped: one listing catches up. Rare (the kernel's queue holds 16384).
    for (std::string& path : store_.List()) found.push_back(std::move(path));
  }
  return found;
}

}  // namespace rodirazid
