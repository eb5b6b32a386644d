#include "core/record_outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <tuple>

#include "core/error_log.h"
#include "core/event_record.h"
#include "core/spool.h"
#include "platform/files.h"

namespace rodirazid {
namespace {

// One batch of writes: the files are written, then synced together, then linked into place
// and the directory synced once. Bounded so a large backlog of held records does not open
// thousands of descriptors at once.
constexpr std::size_t kMaxBatch = 256;
// Far beyond any burst in one millisecond; a bound so a directory that refuses every name
// cannot loop for ever.
constexpr int kMaxNameAttempts = 10000;
// NextToSend reads at most this many bad or vanished files before it gives the link a turn.
constexpr int kMaxSkipsPerCall = 64;

std::error_code Errno() { return {errno, std::generic_category()}; }

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::error_code WriteFd(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code SyncDir(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno();
  std::error_code ec;
  if (fsync(fd) != 0) ec = Errno();
  close(fd);
  return ec;
}

// A regular file only: a FIFO or device is never opened here, so it cannot block a read.
bool IsRegular(const std::string& path, struct stat* out = nullptr) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (out != nullptr) *out = st;
  return true;
}

}  // namespace

RecordOutbox::RecordOutbox(const Clock& clock, std::string pathForSoob, std::string errorLogPath)
    : clock_(clock),
      pathForSoob_(std::move(pathForSoob)),
      dir_([this] {
        const auto slash = pathForSoob_.rfind('/');
        if (slash == std::string::npos) return std::string(".");
        return slash == 0 ? std::string("/") : pathForSoob_.substr(0, slash);
      }()),
      namePrefix_([this] {
        const auto slash = pathForSoob_.rfind('/');
        return slash == std::string::npos ? pathForSoob_ : pathForSoob_.substr(slash + 1);
      }()),
      errorLogPath_(std::move(errorLogPath)) {
  thread_ = std::jthread([this](std::stop_token stop) { ThreadMain(stop); });
}

RecordOutbox::~RecordOutbox() {
  thread_.request_stop();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (watchFd_ >= 0) close(watchFd_);
}

void RecordOutbox::SetFailureReporter(FailureReporter reporter) {
  // Lines from the start-up scan may come before anyone listens: they wait for the reporter.
  std::vector<std::string> early;
  {
    std::lock_guard lock(mutex_);
    reporter_ = reporter;
    if (reporter_) early.swap(earlyReports_);
  }
  for (const std::string& line : early) reporter(line);
}

void RecordOutbox::SetReadyHandler(std::function<void()> handler) {
  // Under the lock that calls hold: once this returns, the old handler is not running.
  std::lock_guard lock(readyMutex_);
  ready_ = std::move(handler);
}

void RecordOutbox::SetLink(RecordLink* link) {
  if (link == nullptr) {
    SetReadyHandler(nullptr);
  } else {
    SetReadyHandler([this, link] { HandOver(*link); });
  }
}

void RecordOutbox::SetSpoolCounter(std::atomic<std::uint64_t>* counter,
                                   std::function<bool()> linkUp) {
  spoolCounter_ = counter;
  linkUp_ = std::move(linkUp);
}

void RecordOutbox::SetChangeHandler(std::function<void()> handler) {
  std::lock_guard lock(changeMutex_);
  change_ = std::move(handler);
}

void RecordOutbox::SetRecordObservers(RecordObserver admitted, RecordObserver acknowledged) {
  std::lock_guard lock(observersMutex_);
  admitted_ = std::move(admitted);
  acknowledged_ = std::move(acknowledged);
}

void RecordOutbox::Observe(bool acknowledged, std::uint32_t typeCode,
                           std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(observersMutex_);
  const RecordObserver& observer = acknowledged ? acknowledged_ : admitted_;
  if (observer) observer(typeCode, bytes);
}

void RecordOutbox::NoteChange() {
  std::lock_guard lock(changeMutex_);
  if (change_) change_();
}

void RecordOutbox::CountWaiting(Entry& e) {
  if (e.counted) return;
  e.counted = true;
  if (spoolCounter_ != nullptr) ++*spoolCounter_;
  NoteChange();
}

void RecordOutbox::HandOver(RecordLink& link) {
  while (link.ServerLinkUp()) {
    std::optional<OutFrame> f = NextToSend(0);
    if (!f) return;
    if (f->replay) {
      Settle(f->id, false);
      return;
    }
    Settle(f->id, link.QueueFrame(static_cast<std::int32_t>(f->typeCode), f->bytes));
  }
}

void RecordOutbox::Report(const std::string& line) {
  FailureReporter reporter;
  {
    std::lock_guard lock(mutex_);
    reporter = reporter_;
    if (!reporter) {
      earlyReports_.push_back(line);
      return;
    }
  }
  reporter(line);
}

void RecordOutbox::LogError(std::int32_t number) {
  // A log that cannot be written cannot be reported anywhere better.
  (void)WriteErrorLog(errorLogPath_, number);
}

void RecordOutbox::Wake() {
  std::lock_guard lock(readyMutex_);
  if (ready_) ready_();
}

// ---- admission --------------------------------------------------------------------------

bool RecordOutbox::Admit(std::span<const OutRecord> records) {
  if (records.empty()) return true;
  std::vector<std::uint64_t> ids;
  std::vector<const OutRecord*> taken;
  std::size_t lost = 0;
  std::size_t refused = 0;
  std::uint64_t failedBefore = 0;
  const bool linkDown = linkUp_ && !linkUp_();
  {
    std::lock_guard lock(mutex_);
    const DateTime now = clock_.Now();
    for (const OutRecord& r : records) {
      // Only records travel through here: nothing admitted can make the link send a command.
      if (!IsRecordOfType(r.typeCode, r.bytes.size())) {
        ++refused;
        continue;
      }
      if (held_ >= kMaxHeld) {
        ++lost;
        continue;
      }
      const std::uint64_t id = nextId_++;
      Entry e;
      e.typeCode = r.typeCode;
      e.bytes = r.bytes;
      e.admitted = now;
      e.live = true;
      e.toWrite = true;
      if (linkDown) CountWaiting(e);
      entries_.emplace(id, std::move(e));
      live_.push_back(id);
      toWrite_.push_back(id);
      ++held_;
      ids.push_back(id);
      taken.push_back(&r);
    }
    if (!ids.empty()) fresh_ = true;
    failedBefore = failedAttempts_;
  }
  if (lost > 0) {
    LogError(kErrorSpoolWrite);
    Report("Буфер в памяти переполнен: " + std::to_string(lost) + " записей потеряно.");
  }
  if (refused > 0) {
    LogError(kErrorSpoolWrite);
    Report("Отброшено " + std::to_string(refused) +
           " записей с неизвестным кодом типа или неверной длиной.");
  }
  if (ids.empty()) return false;
  for (const OutRecord* r : taken) Observe(false, r->typeCode, r->bytes);
  NoteChange();
  Wake();  // first: the link sends from memory while the outbox thread writes
  cv_.notify_all();

  std::unique_lock lock(mutex_);
  // Done when every record is on disk (or delivered), or when a write attempt made after
  // this batch came in has failed: the disk refuses, and the batch would fail the same.
  const auto settled = [&] {
    if (failedAttempts_ != failedBefore) return true;
    for (const std::uint64_t id : ids) {
      const auto it = entries_.find(id);
      if (it != entries_.end() && !it->second.delivered && it->second.toWrite) return false;
    }
    return true;
  };
  cv_.wait_for(lock, std::chrono::milliseconds(kAdmitWaitMs), settled);
  bool durable = lost == 0 && refused == 0;
  for (const std::uint64_t id : ids) {
    const auto it = entries_.find(id);
    if (it != entries_.end() && !it->second.delivered && it->second.toWrite) durable = false;
  }
  return durable;
}

void RecordOutbox::SendOrSpool(std::uint32_t typeCode, std::span<const std::uint8_t> record) {
  const OutRecord r{typeCode, std::vector<std::uint8_t>(record.begin(), record.end())};
  (void)Admit(std::span(&r, 1));
}

// ---- the outbox thread ------------------------------------------------------------------

void RecordOutbox::ThreadMain(std::stop_token stop) {
  Scan();
  WatchStart();
  Wake();
  while (true) {
    {
      // While the disk refuses, held records are tried again at the retry pace, and at once
      // only for a new batch, whose caller waits for its answer.
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, stop, std::chrono::milliseconds(kRetryMs),
                   [this] { return !toWrite_.empty() && (!diskRefused_ || fresh_); });
      if (stop.stop_requested()) break;
      fresh_ = false;
    }
    WriteWaiting();
    if (watchFd_ < 0) WatchStart();
    WatchRead();
  }
  // An orderly end: what the disk takes now is safe for the next start.
  WriteWaiting();
  std::size_t lost = 0;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, e] : entries_) {
      if (e.toWrite && !e.delivered) ++lost;
    }
  }
  if (lost > 0) LogError(kErrorSpoolWrite);
}

void RecordOutbox::WriteWaiting() {
  struct Job {
    std::uint64_t id;
    std::vector<std::uint8_t> fileBytes;
    std::string path;
    std::string temp;
    int fd = -1;
    std::error_code ec;
  };
  std::vector<Job> jobs;
  std::vector<std::string> taken;  // names chosen in this batch
  {
    std::lock_guard lock(mutex_);
    while (!toWrite_.empty() && jobs.size() < kMaxBatch) {
      const std::uint64_t id = toWrite_.front();
      toWrite_.pop_front();
      const auto it = entries_.find(id);
      if (it == entries_.end() || !it->second.toWrite) continue;
      Entry& e = it->second;
      if (e.delivered) {
        // Acknowledged before it reached the disk: nothing to keep.
        --held_;
        entries_.erase(it);
        continue;
      }
      Job job;
      job.id = id;
      job.fileBytes = SpoolFileBytes(e.typeCode, e.bytes);
      auto base = MakeSpoolName(e.admitted);
      if (!base) {
        LogError(kErrorSpoolName);
        base = std::string();
      }
      // A name neither waiting in the index nor chosen in this batch; a file of that name
      // made by someone else is found when it is linked into place.
      for (int n = 0; n < kMaxNameAttempts; ++n) {
        std::string path = pathForSoob_ + *base;
        if (n > 0) path += "-" + std::to_string(n);
        path += kSpoolSuffix;
        if (byPath_.count(path) == 0 && forgotten_.count(path) == 0 &&
            std::find(taken.begin(), taken.end(), path) == taken.end()) {
          job.path = std::move(path);
          break;
        }
      }
      taken.push_back(job.path);
      job.temp = job.path + ".part";
      jobs.push_back(std::move(job));
    }
    if (!jobs.empty()) writing_ = true;
  }
  if (jobs.empty()) {
    // Records delivered before they were written may have been dropped just now, which
    // empties the queue: whoever waits for that must hear of it.
    cv_.notify_all();
    return;
  }

  // Write every file of the batch, then sync them together: the first data sync commits the
  // file system's journal for all of them, so a burst costs about one sync, not one each.
  bool madeDir = false;
  for (Job& job : jobs) {
    job.fd = open(job.temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (job.fd < 0 && errno == ENOENT && mkdir(dir_.c_str(), 0755) == 0) {
      // The directory was removed while running: make it again.
      madeDir = true;
      job.fd = open(job.temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    }
    if (job.fd < 0) {
      job.ec = Errno();
      continue;
    }
    job.ec = WriteFd(job.fd, job.fileBytes);
  }
  for (Job& job : jobs) {
    if (job.fd < 0) continue;
    if (!job.ec && fdatasync(job.fd) != 0) job.ec = Errno();
    if (close(job.fd) != 0 && !job.ec) job.ec = Errno();
    job.fd = -1;
  }
  // Into place without ever replacing a file: link fails on a taken name.
  for (Job& job : jobs) {
    if (job.ec) {
      unlink(job.temp.c_str());
      continue;
    }
    std::string path = job.path;
    bool placed = false;
    for (int n = 1; n < kMaxNameAttempts && !placed; ++n) {
      if (link(job.temp.c_str(), path.c_str()) == 0) {
        placed = true;
      } else if (errno == EEXIST) {
        path = job.path.substr(0, job.path.size() - std::strlen(kSpoolSuffix)) + "-" +
               std::to_string(n) + kSpoolSuffix;
      } else if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP) {
        // A file system without hard links: check, then rename; only this thread names
        // spool files, so the check cannot be overtaken by ourselves.
        if (FileExists(path)) {
          path = job.path.substr(0, job.path.size() - std::strlen(kSpoolSuffix)) + "-" +
                 std::to_string(n) + kSpoolSuffix;
          continue;
        }
        if (rename(job.temp.c_str(), path.c_str()) == 0) {
          placed = true;
        } else {
          job.ec = Errno();
          break;
        }
      } else {
        job.ec = Errno();
        break;
      }
    }
    if (!placed && !job.ec) job.ec = std::make_error_code(std::errc::file_exists);
    unlink(job.temp.c_str());  // the data lives under `path` now, or is given up
    if (placed) job.path = path;
  }
  bool anyPlaced = false;
  for (const Job& job : jobs) anyPlaced = anyPlaced || !job.ec;
  if (anyPlaced) {
    if (const std::error_code ec = SyncDir(dir_)) {
      for (Job& job : jobs) {
        if (!job.ec) job.ec = ec;  // not known to be durable: keep it held and write again
      }
    }
  }

  std::vector<std::string> deleteNow;
  std::error_code failure;
  bool anyOk = false;
  {
    std::lock_guard lock(mutex_);
    for (Job& job : jobs) {
      const auto it = entries_.find(job.id);
      if (it == entries_.end()) continue;
      Entry& e = it->second;
      if (job.ec) {
        failure = job.ec;
        if (!job.path.empty() && FileExists(job.path)) {
          // Placed but the directory sync failed: a later write makes a second file, and the
          // first one (if it survives) is a duplicate, never a loss.
        }
        continue;
      }
      anyOk = true;
      e.toWrite = false;
      --held_;
      if (e.delivered) {
        deleteNow.push_back(job.path);
        entries_.erase(it);
        continue;
      }
      e.path = job.path;
      byPath_[job.path] = job.id;
    }
    // What failed goes back to the front, in its order, for the next try.
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
      if (!it->ec) continue;
      const auto e = entries_.find(it->id);
      if (e != entries_.end() && e->second.toWrite) toWrite_.push_front(it->id);
    }
  }
  for (const std::string& path : deleteNow) unlink(path.c_str());

  bool startOutage = false;
  bool endOutage = false;
  {
    std::lock_guard lock(mutex_);
    if (failure && !diskRefused_) {
      diskRefused_ = true;
      startOutage = true;
    } else if (!failure && anyOk && diskRefused_ && toWrite_.empty()) {
      diskRefused_ = false;
      endOutage = true;
    }
  }
  // Told before the waiting callers learn the outcome.
  if (madeDir) Report("Каталог буфера \"" + dir_ + "\" не найден и создан заново.");
  if (startOutage) {
    LogError(kErrorSpoolWrite);
    Report("Буфер \"" + pathForSoob_ + "\" не принимает записи (" + failure.message() +
           "): записи хранятся в памяти, не более " + std::to_string(kMaxHeld) + ".");
  }
  if (endOutage) {
    Report("Буфер \"" + pathForSoob_ + "\" снова принимает записи: записи из памяти сохранены.");
  }
  {
    std::lock_guard lock(mutex_);
    if (failure) ++failedAttempts_;
    writing_ = false;
  }
  cv_.notify_all();
}

// ---- start-up scan and leftovers --------------------------------------------------------

void RecordOutbox::Scan() {
  struct Found {
    std::int64_t sec;
    std::int64_t nsec;
    std::string path;
  };
  std::vector<Found> files;
  std::vector<std::string> parts;
  const std::string dirPrefix = pathForSoob_.substr(0, pathForSoob_.size() - namePrefix_.size());
  if (DIR* d = opendir(dir_.c_str())) {
    while (dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name.compare(0, namePrefix_.size(), namePrefix_) != 0) continue;
      const bool part = EndsWith(name, std::string(kSpoolSuffix) + ".part");
      if (!part && !EndsWith(name, kSpoolSuffix)) continue;
      const std::string full = dirPrefix + name;
      struct stat st {};
      if (!IsRegular(full, &st)) continue;
      if (part) {
        parts.push_back(full);
      } else {
        files.push_back({st.st_mtim.tv_sec, st.st_mtim.tv_nsec, full});
      }
    }
    closedir(d);
  }
  RecoverPartFiles(dirPrefix, parts);
  // Recovered files are newest; list them again only if there were any.
  if (!parts.empty()) {
    for (const std::string& p : parts) {
      const std::string full = p.substr(0, p.size() - 5);
      struct stat st {};
      if (IsRegular(full, &st) && std::none_of(files.begin(), files.end(),
                                               [&](const Found& f) { return f.path == full; })) {
        files.push_back({st.st_mtim.tv_sec, st.st_mtim.tv_nsec, full});
      }
    }
  }
  // Oldest first: by modification time, then by name.
  std::sort(files.begin(), files.end(), [](const Found& a, const Found& b) {
    return std::tie(a.sec, a.nsec, a.path) < std::tie(b.sec, b.nsec, b.path);
  });
  {
    std::lock_guard lock(mutex_);
    std::uint64_t id = 1;
    for (Found& f : files) {
      if (byPath_.count(f.path) != 0) continue;
      Entry e;
      e.path = f.path;
      byPath_[f.path] = id;
      entries_.emplace(id++, std::move(e));
    }
    scanned_ = true;
  }
  if (!files.empty()) NoteChange();
  cv_.notify_all();
}

void RecordOutbox::RecoverPartFiles(const std::string& /*dir*/,
                                    const std::vector<std::string>& parts) {
  // A ".dd8.part" is a write that a crash interrupted. When its ".dd8" exists the record got
  // there; otherwise a complete record is put in place (at worst a duplicate of a record its
  // source sends again), and anything else is removed.
  int recovered = 0;
  int removed = 0;
  for (const std::string& part : parts) {
    const std::string full = part.substr(0, part.size() - 5);
    std::vector<std::uint8_t> bytes;
    bool keep = false;
    if (!FileExists(full) && !ReadWholeFile(part, bytes, kMaxSpoolFileBytes) &&
        ClassifySpoolFile(bytes).kind == SpoolFileKind::kRecord) {
      const int fd = open(part.c_str(), O_RDONLY | O_CLOEXEC);
      keep = fd >= 0 && fdatasync(fd) == 0;
      if (fd >= 0) close(fd);
      keep = keep && link(part.c_str(), full.c_str()) == 0;
    }
    unlink(part.c_str());
    if (keep) {
      ++recovered;
    } else {
      ++removed;
    }
  }
  if (recovered + removed == 0) return;
  (void)SyncDir(dir_);
  Report("Незавершённые файлы буфера после прерванной записи: " + std::to_string(recovered) +
         " восстановлено, " + std::to_string(removed) + " удалено.");
}

// ---- the watch on the directory ---------------------------------------------------------

void RecordOutbox::WatchStart() {
  if (watchFd_ < 0) watchFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watchFd_ < 0) return;
  // Our own files are in the index before their events are read, so events that count name
  // files from outside: written in place, moved in, or linked in.
  if (inotify_add_watch(watchFd_, dir_.c_str(),
                        IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF) <
      0) {
    close(watchFd_);
    watchFd_ = -1;
  }
}

void RecordOutbox::WatchRead() {
  if (watchFd_ < 0) return;
  const std::string dirPrefix = pathForSoob_.substr(0, pathForSoob_.size() - namePrefix_.size());
  alignas(inotify_event) char buffer[16384];
  bool rescan = false;
  bool gone = false;
  for (int round = 0; round < 64; ++round) {
    const ssize_t n = read(watchFd_, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if ((ev->mask & IN_Q_OVERFLOW) != 0) rescan = true;
      if ((ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) gone = true;
      if (ev->len == 0) continue;
      const std::string name = ev->name;
      if (name.compare(0, namePrefix_.size(), namePrefix_) != 0 || !EndsWith(name, kSpoolSuffix)) {
        continue;
      }
      if ((ev->mask & IN_CREATE) != 0) {
        // A file just created may still be written: taken at the next look unless its
        // close-write comes first. A link made in one step needs no more.
        created_.emplace_back(dirPrefix + name, std::chrono::steady_clock::now());
        continue;
      }
      AddFound(dirPrefix + name);
    }
  }
  // Created half a second ago or more: complete by now.
  const auto due = std::chrono::steady_clock::now() - std::chrono::milliseconds(500);
  std::size_t taken = 0;
  while (taken < created_.size() && created_[taken].second <= due)
    AddFound(created_[taken++].first);
  created_.erase(created_.begin(), created_.begin() + static_cast<std::ptrdiff_t>(taken));
  if (gone) {
    // The directory went away; the next write makes it again and the watch follows.
    close(watchFd_);
    watchFd_ = -1;
  }
  if (rescan) {
    // Events were dropped: one listing catches up. Rare (the kernel's queue holds 16384).
    for (const std::string& path : ListFiles(pathForSoob_, kSpoolSuffix)) AddFound(path);
  }
}

void RecordOutbox::AddFound(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    if (byPath_.count(path) != 0 || forgotten_.count(path) != 0) return;  // ours, mostly
  }
  if (!IsRegular(path)) return;
  {
    std::lock_guard lock(mutex_);
    if (byPath_.count(path) != 0 || forgotten_.count(path) != 0) return;
    const std::uint64_t id = nextId_++;
    Entry e;
    e.path = path;
    byPath_[path] = id;
    entries_.emplace(id, std::move(e));
  }
  NoteChange();
  Wake();
}

// ---- the link's side --------------------------------------------------------------------

std::optional<OutFrame> RecordOutbox::NextToSend(std::uint32_t nowTick) {
  for (int skips = 0; skips < kMaxSkipsPerCall; ++skips) {
    std::string path;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      if (inFlight_ != 0) return std::nullopt;
      while (!live_.empty()) {
        id = live_.front();
        live_.pop_front();
        const auto it = entries_.find(id);
        if (it == entries_.end() || it->second.delivered || !it->second.live) continue;
        it->second.live = false;
        inFlight_ = id;
        return OutFrame{id, it->second.typeCode, it->second.bytes, false};
      }
      auto it = entries_.begin();
      while (it != entries_.end() && (it->second.live || it->second.delivered)) ++it;
      if (it == entries_.end()) return std::nullopt;
      id = it->first;
      if (id == replayId_ && nowTick - replaySentTick_ < kResendMs) return std::nullopt;
      if (!it->second.bytes.empty()) {
        replayId_ = id;
        replaySentTick_ = nowTick;
        inFlight_ = id;
        return OutFrame{id, it->second.typeCode, it->second.bytes, true};
      }
      path = it->second.path;
    }

    // A file found on disk: read it here, on the link thread, without the lock.
    std::vector<std::uint8_t> bytes;
    std::error_code ec;
    if (!IsRegular(path)) {
      ec = std::make_error_code(FileExists(path) ? std::errc::invalid_argument
                                                 : std::errc::no_such_file_or_directory);
    } else {
      ec = ReadWholeFile(path, bytes, kMaxSpoolFileBytes);
    }
    std::string why;
    const SpoolFileContent content = ClassifySpoolFile(bytes);
    if (ec == std::errc::no_such_file_or_directory) {
      why = "-";  // deleted from outside: nothing to send, nothing to report
    } else if (ec) {
      why = ec.message();
    } else if (content.kind == SpoolFileKind::kTooShort) {
      why = "короче 4 байт";
    } else if (content.kind == SpoolFileKind::kNotARecord) {
      why = "код типа или длина не записи";
    }
    {
      std::lock_guard lock(mutex_);
      const auto it = entries_.find(id);
      if (it == entries_.end()) continue;
      if (why.empty()) {
        it->second.typeCode = content.typeCode;
        it->second.bytes.assign(content.record.begin(), content.record.end());
        continue;  // sent in the next round, under the lock
      }
      byPath_.erase(path);
      if (why != "-") forgotten_.insert(path);  // not taken in again if it cannot be renamed
      entries_.erase(it);
    }
    NoteChange();
    if (why != "-") SetAside(path, why);
  }
  return std::nullopt;
}

void RecordOutbox::SetAside(const std::string& path, const std::string& why) {
  // An older file set aside under the same name is kept: the new one gets a number.
  std::string target = path + ".bad";
  for (int n = 2; FileExists(target) && n < 100; ++n) target = path + ".bad" + std::to_string(n);
  const std::error_code ec = RenameFile(path, target);
  LogError(kErrorSpoolFileSetAside);
  if (!ec) {
    Report("Файл буфера \"" + path + "\" не отправлен (" + why + "): переименован в \"" + target +
           "\".");
  } else {
    Report("Файл буфера \"" + path + "\" не отправлен (" + why +
           "), переименовать его не удалось: " + ec.message() + ".");
  }
}

void RecordOutbox::Settle(std::uint64_t id, bool delivered) {
  std::string path;
  OutRecord record;
  bool onDisk = false;
  {
    std::lock_guard lock(mutex_);
    if (inFlight_ == id) inFlight_ = 0;
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;
    if (!delivered) {
      CountWaiting(it->second);
      return;  // it waits, oldest first, for a replay
    }
    if (replayId_ == id) replayId_ = 0;  // the next file goes at once
    record = {it->second.typeCode, it->second.bytes};
    onDisk = !it->second.toWrite;
    if (!onDisk) {
      it->second.delivered = true;  // the outbox thread drops or deletes it
      cv_.notify_all();
      NoteChange();
    }
    path = it->second.path;
  }
  Observe(true, record.typeCode, record.bytes);
  if (!onDisk) return;
  // Deleted while still in the index, so the watch cannot take the file for a new one. Only
  // the link thread hands records out, so nobody sends it meanwhile.
  const bool deleted = unlink(path.c_str()) == 0 || errno == ENOENT;
  const std::error_code ec = deleted ? std::error_code() : Errno();
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
    byPath_.erase(path);
    if (deleted) {
      deleteRefusedShown_ = false;  // a later refusal is news again
    } else {
      // Delivered but still on disk (a read-only directory, say): never sent again in this
      // run, so the replay goes on with the next file. A restart sends it once more.
      forgotten_.insert(path);
      first = !deleteRefusedShown_;
      deleteRefusedShown_ = true;
    }
  }
  NoteChange();
  if (first) {
    LogError(kErrorSpoolFileNotDeleted);
    Report("Файл буфера \"" + path + "\" доставлен, но не удалён (" + ec.message() +
           "): до перезапуска он и такие же файлы больше не отправляются.");
  }
}

void RecordOutbox::OnLinkUp() {
  {
    std::lock_guard lock(mutex_);
    // Records that waited for the link are spool files like any other: they go oldest
    // first and need the server's acknowledgement.
    for (const std::uint64_t id : live_) {
      const auto it = entries_.find(id);
      if (it == entries_.end()) continue;
      it->second.live = false;
      CountWaiting(it->second);
    }
    live_.clear();
    replayId_ = 0;
  }
  Wake();
}

std::uint32_t RecordOutbox::MsUntilReady(std::uint32_t nowTick) const {
  std::lock_guard lock(mutex_);
  constexpr std::uint32_t kNever = std::numeric_limits<std::uint32_t>::max();
  if (inFlight_ != 0) return kNever;
  if (!live_.empty()) return 0;
  auto it = entries_.begin();
  while (it != entries_.end() && (it->second.live || it->second.delivered)) ++it;
  if (it == entries_.end()) return kNever;
  if (it->first != replayId_) return 0;
  const std::uint32_t since = nowTick - replaySentTick_;
  return since >= kResendMs ? 0 : kResendMs - since;
}

// ---- observers --------------------------------------------------------------------------

std::size_t RecordOutbox::Waiting() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [id, e] : entries_) {
    if (!e.delivered) ++n;
  }
  return n;
}

std::size_t RecordOutbox::Unsent() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

std::size_t RecordOutbox::Held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

bool RecordOutbox::WaitForScan(std::uint32_t ms) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return scanned_; });
}

bool RecordOutbox::WaitUntilWritten(std::uint32_t ms) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms),
                      [this] { return scanned_ && toWrite_.empty() && !writing_; });
}

}  // namespace rodirazid
