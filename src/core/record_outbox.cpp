#include "core/record_outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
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

// The local date-time of a file's time stamp.
DateTime LocalDateTime(std::int64_t sec, std::int64_t nsec) {
  const auto t = static_cast<std::time_t>(sec);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0.0;
  return EncodeDateTime({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                         local.tm_min, local.tm_sec, static_cast<int>(nsec / 1000000)});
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
  std::vector<EarlyReport> early;
  {
    std::lock_guard lock(mutex_);
    reporter_ = reporter;
    if (reporter_) early.swap(earlyReports_);
  }
  for (const EarlyReport& r : early) reporter(r.text, r.level, r.reason);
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

void RecordOutbox::SetCounters(DriverCounters* counters, std::function<bool()> linkUp) {
  linkUp_ = std::move(linkUp);
  std::lock_guard lock(mutex_);  // the writer may be scanning already
  counters_ = counters;
  Publish();
}

void RecordOutbox::Publish() {
  if (counters_ == nullptr) return;
  DateTime oldest = 0.0;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.delivered) continue;  // only a batch being written holds these
    oldest = it->second.admitted;
    break;
  }
  const bool changed = counters_->waiting.exchange(waiting_) != waiting_;
  if (counters_->oldestWaiting.exchange(oldest) != oldest || changed) counters_->Changed();
}

void RecordOutbox::CountWaiting(Entry& e) {
  if (e.counted) return;
  e.counted = true;
  if (counters_ == nullptr) return;
  ++counters_->spooled;
  counters_->Changed();
}

void RecordOutbox::Secured(Entry& e) {
  if (e.batch == 0) return;
  const auto it = batches_.find(e.batch);
  e.batch = 0;
  if (it == batches_.end() || --it->second.left > 0) return;
  due_.push_back(std::move(it->second.durable));
  batches_.erase(it);
  cv_.notify_all();  // the writer calls the handler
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

void RecordOutbox::Report(const std::string& text, StatusLevel level, const std::string& reason) {
  FailureReporter reporter;
  {
    std::lock_guard lock(mutex_);
    reporter = reporter_;
    if (!reporter) {
      earlyReports_.push_back({text, level, reason});
      return;
    }
  }
  reporter(text, level, reason);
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

RecordOutbox::Taken RecordOutbox::Take(std::span<const OutRecord> records, DurableHandler durable,
                                       bool whole, bool& room) {
  Taken t;
  room = true;
  const bool linkDown = linkUp_ && !linkUp_();
  std::lock_guard lock(mutex_);
  std::size_t valid = 0;
  for (const OutRecord& r : records) valid += IsRecordOfType(r.typeCode, r.bytes.size()) ? 1 : 0;
  if (whole && held_ + valid > kMaxHeld) {
    room = false;
    return t;
  }
  std::uint64_t batch = 0;
  if (whole) {
    if (valid == 0) {
      if (durable) {
        due_.push_back(std::move(durable));  // nothing to keep: safe at the writer's next turn
        cv_.notify_all();
      }
    } else {
      batch = nextBatch_++;
      batches_[batch] = {valid, std::move(durable)};
    }
  }
  const DateTime now = clock_.Now();
  for (const OutRecord& r : records) {
    // Only records travel through here: nothing admitted can make the link send a command.
    if (!IsRecordOfType(r.typeCode, r.bytes.size())) {
      ++t.refused;
      continue;
    }
    if (held_ >= kMaxHeld) {
      ++t.lost;
      continue;
    }
    const std::uint64_t id = nextId_++;
    Entry e;
    e.typeCode = r.typeCode;
    e.bytes = r.bytes;
    e.admitted = now;
    e.batch = batch;
    e.live = true;
    e.toWrite = true;
    if (linkDown) CountWaiting(e);
    entries_.emplace(id, std::move(e));
    live_.push_back(id);
    toWrite_.push_back(id);
    ++held_;
    ++waiting_;
    ++t.taken;
  }
  if (t.lost > 0 && counters_ != nullptr) {
    counters_->lost += t.lost;
    counters_->Changed();
  }
  if (t.taken > 0) {
    Publish();
    cv_.notify_all();
  }
  return t;
}

bool RecordOutbox::Admit(std::span<const OutRecord> records) {
  bool room = true;
  const Taken t = Take(records, nullptr, false, room);
  if (t.lost > 0) {
    LogError(kErrorSpoolWrite);
    Report("Буфер в памяти переполнен: " + std::to_string(t.lost) + " записей потеряно.",
           StatusLevel::kError,
           "more than " + std::to_string(kMaxHeld) + " records wait for the disk");
  }
  ReportRefused(t.refused);
  if (t.taken > 0) {
    Observe(records, t.taken);
    Wake();  // the link sends from memory while the writer writes
  }
  return t.lost == 0 && t.refused == 0;
}

void RecordOutbox::ReportRefused(std::size_t refused) {
  if (refused == 0) return;
  LogError(kErrorSpoolWrite);
  Report("Отброшено " + std::to_string(refused) +
             " записей с неизвестным кодом типа или неверной длиной.",
         StatusLevel::kError, "not a record");
}

void RecordOutbox::Observe(std::span<const OutRecord> records, std::size_t taken) {
  if (!admitted_) return;
  // Records are taken in order: the valid ones up to the first that the bound turned away.
  for (const OutRecord& r : records) {
    if (taken == 0) break;
    if (!IsRecordOfType(r.typeCode, r.bytes.size())) continue;
    admitted_(r.typeCode, r.bytes);
    --taken;
  }
}

bool RecordOutbox::AdmitWhole(std::span<const OutRecord> records, DurableHandler durable) {
  bool room = true;
  const Taken t = Take(records, std::move(durable), true, room);
  if (!room) return false;
  ReportRefused(t.refused);
  if (t.taken > 0) {
    Observe(records, t.taken);
    Wake();
  }
  return true;
}

// ---- the writer thread ------------------------------------------------------------------

bool RecordOutbox::Settled() const { return scanned_ && held_ == 0 && due_.empty() && !busy_; }

void RecordOutbox::ThreadMain(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "spool-writer");
  Scan();
  WatchStart();
  Wake();
  while (true) {
    {
      // Held records are written at once while the disk takes them; while it refuses, they
      // are tried again at the retry pace (or at once for the orderly end).
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, stop, std::chrono::milliseconds(kRetryMs), [this] {
        return writeNow_ || !due_.empty() || (!toWrite_.empty() && !diskRefused_);
      });
      if (stop.stop_requested()) break;
      busy_ = true;
      writeNow_ = false;
      // Every turn counts, idle or not: a supervisor tells a hung writer from an idle one.
      if (counters_ != nullptr) ++counters_->writerTurns;
    }
    WriteWaiting();
    CallDurable();
    if (watchFd_ < 0) WatchStart();
    WatchRead();
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
      ++turnsEnded_;
    }
    cv_.notify_all();
  }
  // An orderly end: what the disk takes now is safe for the next start. A disk that
  // refuses, or is so slow that the end would outlast a service manager's patience, leaves
  // the rest unwritten (counted in the error log below).
  {
    std::lock_guard lock(mutex_);
    busy_ = true;
  }
  const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndWriteMs);
  while (WriteWaiting() && std::chrono::steady_clock::now() < giveUpAt) {
    std::lock_guard lock(mutex_);
    if (diskRefused_ || toWrite_.empty()) break;
  }
  CallDurable();
  std::size_t lost = 0;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, e] : entries_) {
      if (e.toWrite && !e.delivered) ++lost;
    }
    busy_ = false;
  }
  if (lost > 0) LogError(kErrorSpoolWrite);
  cv_.notify_all();
}

void RecordOutbox::CallDurable() {
  std::vector<DurableHandler> due;
  {
    std::lock_guard lock(mutex_);
    due.swap(due_);
    callingDurable_ = !due.empty();
  }
  for (DurableHandler& handler : due) {
    if (handler) handler();
  }
  if (due.empty()) return;
  {
    std::lock_guard lock(mutex_);
    callingDurable_ = false;
  }
  cv_.notify_all();
}

bool RecordOutbox::WriteWaiting() {
  struct Job {
    std::uint64_t id;
    std::vector<std::uint8_t> fileBytes;
    std::string path;
    std::string temp;
    bool placed = false;  // linked into place by an earlier turn whose directory sync failed
    int fd = -1;
    std::error_code ec;
  };
  std::vector<Job> jobs;
  std::vector<std::string> taken;  // names chosen in this batch
  bool nameFailed = false;
  {
    std::lock_guard lock(mutex_);
    while (!toWrite_.empty() && jobs.size() < kMaxBatch) {
      const std::uint64_t id = toWrite_.front();
      toWrite_.pop_front();
      const auto it = entries_.find(id);
      if (it == entries_.end() || !it->second.toWrite || it->second.writing) continue;
      Entry& e = it->second;
      e.writing = true;
      Job job;
      job.id = id;
      if (!e.path.empty()) {
        job.path = e.path;
        job.placed = true;
        jobs.push_back(std::move(job));
        continue;
      }
      job.fileBytes = SpoolFileBytes(e.typeCode, e.bytes);
      auto base = MakeSpoolName(e.admitted);
      if (!base) {
        nameFailed = true;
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
  }
  if (nameFailed) LogError(kErrorSpoolName);
  if (jobs.empty()) return false;

  // Write every file of the batch, then sync them together: the first data sync commits the
  // file system's journal for all of them, so a burst costs about one sync, not one each.
  bool madeDir = false;
  const auto create = [&](Job& job) {
    if ((job.ec = Fault(DiskOp::kCreate))) return;
    job.fd = open(job.temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (job.fd < 0) job.ec = Errno();
  };
  for (Job& job : jobs) {
    if (job.placed) continue;
    create(job);
    if (job.ec == std::errc::no_such_file_or_directory && mkdir(dir_.c_str(), 0755) == 0) {
      // The directory was removed while running: make it again.
      madeDir = true;
      create(job);
    }
    if (job.ec) continue;
    job.ec = Fault(DiskOp::kWrite);
    if (!job.ec) job.ec = WriteFd(job.fd, job.fileBytes);
  }
  for (Job& job : jobs) {
    if (job.fd < 0) continue;
    if (!job.ec) job.ec = Fault(DiskOp::kSync);
    if (!job.ec && fdatasync(job.fd) != 0) job.ec = Errno();
    if (close(job.fd) != 0 && !job.ec) job.ec = Errno();
    job.fd = -1;
  }
  // Into place without ever replacing a file: link fails on a taken name.
  for (Job& job : jobs) {
    if (job.placed) continue;
    if (!job.ec) job.ec = Fault(DiskOp::kPlace);
    if (job.ec) {
      unlink(job.temp.c_str());
      continue;
    }
    std::string path = job.path;
    const std::string stem = job.path.substr(0, job.path.size() - std::strlen(kSpoolSuffix));
    bool placed = false;
    for (int n = 1; n < kMaxNameAttempts && !placed; ++n) {
      if (link(job.temp.c_str(), path.c_str()) == 0) {
        placed = true;
      } else if (errno == EEXIST) {
        path = stem + "-" + std::to_string(n) + kSpoolSuffix;
      } else if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP) {
        // A file system without hard links: check, then rename; only this thread names
        // spool files, so the check cannot be overtaken by ourselves.
        if (FileExists(path)) {
          path = stem + "-" + std::to_string(n) + kSpoolSuffix;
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
    if (placed) {
      job.path = path;
      job.placed = true;
    }
  }
  // One directory sync makes every placed file of the batch durable. A placed file whose
  // directory sync fails keeps its name and waits for the next sync: written twice, it
  // would reach the server twice.
  std::error_code dirEc;
  bool anyPlaced = false;
  for (const Job& job : jobs) anyPlaced = anyPlaced || (job.placed && !job.ec);
  if (anyPlaced) {
    dirEc = Fault(DiskOp::kSyncDir);
    if (!dirEc) dirEc = SyncDir(dir_);
  }

  std::vector<std::string> deleteNow;
  std::error_code failure;
  bool anyOk = false;
  bool startOutage = false;
  bool endOutage = false;
  {
    std::lock_guard lock(mutex_);
    for (Job& job : jobs) {
      const auto it = entries_.find(job.id);
      if (it == entries_.end()) continue;
      Entry& e = it->second;
      e.writing = false;
      const bool placed = job.placed && !job.ec;
      if (e.delivered) {
        // Acknowledged meanwhile: nothing to keep on disk.
        if (placed) deleteNow.push_back(job.path);
        if (!e.path.empty()) byPath_.erase(e.path);
        --held_;
        entries_.erase(it);
        continue;
      }
      if (placed && e.path.empty()) {
        e.path = job.path;
        byPath_[job.path] = job.id;
      }
      if (job.ec || dirEc) {
        failure = job.ec ? job.ec : dirEc;
        continue;
      }
      anyOk = true;
      e.toWrite = false;
      --held_;
      Secured(e);
    }
    // What failed goes back to the front, in its order, for the next try.
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
      const auto e = entries_.find(it->id);
      if (e != entries_.end() && e->second.toWrite) toWrite_.push_front(it->id);
    }
    diskRefused_ = static_cast<bool>(failure);
    if (failure && !outage_) {
      outage_ = true;
      startOutage = true;
    } else if (!failure && anyOk && outage_ && held_ == 0) {
      outage_ = false;
      endOutage = true;
    }
    Publish();
  }
  for (const std::string& path : deleteNow) unlink(path.c_str());

  if (madeDir) {
    Report("Каталог буфера \"" + dir_ + "\" не найден и создан заново.", StatusLevel::kWarning,
           dir_);
  }
  if (startOutage) {
    LogError(kErrorSpoolWrite);
    Report("Буфер \"" + pathForSoob_ + "\" не принимает записи (" + failure.message() +
               "): записи хранятся в памяти, не более " + std::to_string(kMaxHeld) + ".",
           StatusLevel::kError, dir_ + ": " + failure.message());
  }
  if (endOutage) {
    Report("Буфер \"" + pathForSoob_ + "\" снова принимает записи: записи из памяти сохранены.",
           StatusLevel::kInfo, dir_);
  }
  return true;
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
  RecoverPartFiles(parts);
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
      e.admitted = LocalDateTime(f.sec, f.nsec);
      byPath_[f.path] = id;
      entries_.emplace(id++, std::move(e));
      ++waiting_;
    }
    scanned_ = true;
    Publish();
  }
  cv_.notify_all();
}

void RecordOutbox::RecoverPartFiles(const std::vector<std::string>& parts) {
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
             " восстановлено, " + std::to_string(removed) + " удалено.",
         StatusLevel::kWarning, dir_);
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
  struct stat st {};
  if (!IsRegular(path, &st)) return;
  {
    std::lock_guard lock(mutex_);
    if (byPath_.count(path) != 0 || forgotten_.count(path) != 0) return;
    const std::uint64_t id = nextId_++;
    Entry e;
    e.path = path;
    e.admitted = LocalDateTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    byPath_[path] = id;
    entries_.emplace(id, std::move(e));
    ++waiting_;
    Publish();
  }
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
      --waiting_;
      Publish();
    }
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
               "\".",
           StatusLevel::kWarning, path + ": " + why);
  } else {
    Report("Файл буфера \"" + path + "\" не отправлен (" + why +
               "), переименовать его не удалось: " + ec.message() + ".",
           StatusLevel::kError, path + ": " + ec.message());
  }
}

void RecordOutbox::Settle(std::uint64_t id, bool delivered) {
  std::string path;
  bool onDisk = false;
  std::uint32_t typeCode = 0;
  std::vector<std::uint8_t> bytes;  // for the observer
  {
    std::lock_guard lock(mutex_);
    if (inFlight_ == id) inFlight_ = 0;
    const auto it = entries_.find(id);
    if (it == entries_.end() || it->second.delivered) return;
    Entry& e = it->second;
    if (!delivered) {
      CountWaiting(e);
      return;  // it waits, oldest first, for a replay
    }
    if (replayId_ == id) replayId_ = 0;  // the next file goes at once
    --waiting_;
    if (counters_ != nullptr) ++counters_->acknowledged;
    if (acknowledged_) {
      typeCode = e.typeCode;
      bytes = e.bytes;
    }
    Secured(e);
    e.delivered = true;
    if (e.writing) {
      // The writer has it: it deletes the file once placed, or drops the write.
    } else if (e.toWrite) {
      // Held in memory (or placed but not yet synced into the directory): nothing to keep.
      path = e.path;
      --held_;
      if (!path.empty()) byPath_.erase(path);
      entries_.erase(it);
    } else {
      path = e.path;
      onDisk = true;  // stays in the index until its file is gone
    }
    Publish();
  }
  if (acknowledged_) acknowledged_(typeCode, bytes);
  if (!onDisk) {
    if (!path.empty()) unlink(path.c_str());
    return;
  }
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
    Publish();
  }
  if (first) {
    LogError(kErrorSpoolFileNotDeleted);
    Report("Файл буфера \"" + path + "\" доставлен, но не удалён (" + ec.message() +
               "): до перезапуска он и такие же файлы больше не отправляются.",
           StatusLevel::kWarning, path + ": " + ec.message());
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
  return waiting_;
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
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return Settled(); });
}

bool RecordOutbox::SecureBatches(std::uint32_t ms) {
  std::unique_lock lock(mutex_);
  const auto secured = [this] { return batches_.empty() && due_.empty() && !callingDurable_; };
  if (secured()) return true;
  writeNow_ = true;
  const std::uint64_t after = turnsEnded_ + (busy_ ? 2 : 1);  // a turn that began after this
  cv_.notify_all();
  cv_.wait_for(lock, std::chrono::milliseconds(ms),
               [&] { return secured() || (diskRefused_ && turnsEnded_ >= after); });
  return secured();
}

}  // namespace rodirazid
