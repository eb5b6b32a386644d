/*
 * Keeps the spool files on disk for the outbox: it names and writes batches, reads, deletes and
 * sets aside single files, and scans the directory at start. Each record is written under its name
 * plus ".part", synced and closed, then placed under the final name without replacing any file.
 * One directory sync covers every file placed in a batch. Scan turns leftover ".part" files that
 * hold a whole record into spool files, removes the rest, and lists spool files oldest first.
 */
#include "core/outbox/spool_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/spool.h"
#include "platform/files.h"

namespace rodirazid {
namespace {

// Far beyond any burst in one millisecond; a bound so a directory that refuses every name
// cannot loop for ever.
constexpr int kMaxNameAttempts = 10000;
constexpr const char* kPartSuffix = ".part";

std::error_code Errno() { return {errno, std::generic_category()}; }

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The local date-time of a file's time stamp.
DateTime LocalDateTime(const timespec& t) {
  const auto sec = static_cast<std::time_t>(t.tv_sec);
  std::tm local{};
  // A time that cannot be converted gives 0.0. Milliseconds are cut from the nanoseconds, so
  // 123456789 ns gives 123.
  if (localtime_r(&sec, &local) == nullptr) return 0.0;
  return EncodeDateTime({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                         local.tm_min, local.tm_sec, static_cast<int>(t.tv_nsec / 1000000)});
}

// A regular file only: a FIFO or device is never opened here, so it cannot block a read.
bool IsRegular(const std::string& path, struct stat* out = nullptr) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link counts as not regular and is skipped.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (out != nullptr) *out = st;
  return true;
}

}  // namespace

// The prefix splits at its last '/': "/data/out" gives dirPrefix_ "/data/" and namePrefix_ "out".
// With no '/', rfind gives npos, npos + 1 wraps to 0, dirPrefix_ is empty and namePrefix_ is the
// whole prefix.
SpoolStore::SpoolStore(std::string pathForSoob, DiskFaultHook faults)
    : prefix_(std::move(pathForSoob)),
      dir_(DirectoryOf(prefix_)),
      dirPrefix_(prefix_.substr(0, prefix_.rfind('/') + 1)),
      namePrefix_(prefix_.substr(prefix_.rfind('/') + 1)) {
  disk_.SetFaultHook(std::move(faults));
}

bool SpoolStore::IsSpoolName(const std::string& name) const {
  return name.compare(0, namePrefix_.size(), namePrefix_) == 0 && EndsWith(name, kSpoolSuffix);
}

// ---- writing ------------------------------------------------------------------------------

std::vector<std::string> SpoolStore::Names(std::span<const DateTime> times,
                                           const std::function<bool(const std::string&)>& taken,
                                           bool& nameFailed) const {
  std::vector<std::string> names;
  names.reserve(times.size());
  std::unordered_set<std::string> chosen;
  // Per base name, the first suffix not yet tried: every one below it is taken or chosen, so
  // a burst of one millisecond costs one look-up per record, not one per earlier record.
  std::unordered_map<std::string, int> nextSuffix;
  for (const DateTime t : times) {
    std::optional<std::string> base = MakeSpoolName(t);
    // A time that yields no name still gets one from the empty base, so the names become prefix
    // plus suffix, then prefix-1 plus suffix, and nameFailed tells the caller.
    if (!base) {
      nameFailed = true;
      base = std::string();
    }
    int& n = nextSuffix[*base];
    std::string path;
    for (; n < kMaxNameAttempts; ++n) {
      // For three records in one millisecond with base B and nothing taken, the first gets B and n
      // moves to 1, the second gets B-1, and the third B-2. `chosen` keeps one call from handing
      // out a name twice.
      path = prefix_ + *base + (n > 0 ? "-" + std::to_string(n) : std::string()) + kSpoolSuffix;
      if (chosen.count(path) == 0 && !taken(path)) break;
    }
    // The count moves past the name just chosen, so the next record with this base starts its
    // search there.
    ++n;
    chosen.insert(path);
    names.push_back(std::move(path));
  }
  return names;
}

SpoolStore::BatchResult SpoolStore::WriteBatch(std::vector<Job>& jobs) const {
  BatchResult result;
  std::vector<int> fds(jobs.size(), -1);
  // A job placed by an earlier batch is not written again and only joins the directory sync below.
  // Every other file is created and written before any file is synced.
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    Job& job = jobs[i];
    if (job.placed) continue;
    const std::string temp = job.path + kPartSuffix;
    fds[i] = disk_.Create(temp, job.ec);
    // A second try happens only when the directory is missing and mkdir makes it; if mkdir fails,
    // the job keeps its first error.
    if (job.ec == std::errc::no_such_file_or_directory && mkdir(dir_.c_str(), 0755) == 0) {
      // The directory was removed while running: make it again.
      result.madeDir = true;
      fds[i] = disk_.Create(temp, job.ec);
    }
    if (!job.ec) job.ec = disk_.Write(fds[i], job.bytes, 0);
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (fds[i] < 0) continue;
    if (!jobs[i].ec) jobs[i].ec = disk_.Sync(fds[i]);
    // A close error is kept only when nothing failed before, so the job's first error stands.
    if (close(fds[i]) != 0 && !jobs[i].ec) jobs[i].ec = Errno();
  }
  bool anyPlaced = false;
  for (Job& job : jobs) {
    if (!job.placed) {
      const std::string temp = job.path + kPartSuffix;
      if (!job.ec) Place(job, temp);
      unlink(temp.c_str());  // the data lives under `path` now, or is given up
    }
    // Jobs placed by an earlier batch count too, so the directory sync that failed for them is
    // tried again here.
    anyPlaced = anyPlaced || (job.placed && !job.ec);
  }
  // One directory sync makes every placed file of the batch durable.
  if (anyPlaced) result.dirEc = disk_.SyncDirectory(dir_);
  return result;
}

void SpoolStore::Place(Job& job, const std::string& temp) const {
  // On file_exists the stem gets -1, -2 and so on after the name asked for, so "B-2" plus the
  // suffix becomes "B-2-1" plus the suffix. Any other error ends the tries with job.ec set and the
  // job not placed.
  const std::string stem = job.path.substr(0, job.path.size() - std::strlen(kSpoolSuffix));
  std::string path = job.path;
  for (int n = 1; n < kMaxNameAttempts; ++n) {
    job.ec = disk_.PlaceNew(temp, path);
    if (!job.ec) {
      job.path = path;
      job.placed = true;
      return;
    }
    // A file of that name made by someone else: the next name.
    if (job.ec != std::errc::file_exists) return;
    path = stem + "-" + std::to_string(n) + kSpoolSuffix;
  }
}

// ---- reading, deleting, setting aside -----------------------------------------------------

SpoolStore::ReadResult SpoolStore::Read(const std::string& path) const {
  ReadResult r;
  std::vector<std::uint8_t> bytes;
  std::error_code ec;
  // A path that exists but is not regular, such as a directory or FIFO, reads as invalid_argument
  // and ends up bad. A missing path reads as gone.
  if (!IsRegular(path)) {
    ec = std::make_error_code(FileExists(path) ? std::errc::invalid_argument
                                               : std::errc::no_such_file_or_directory);
  } else {
    ec = ReadWholeFile(path, bytes, kMaxSpoolFileBytes);
  }
  const SpoolFileContent content = ClassifySpoolFile(bytes);
  r.state = OutboxIndex::FileState::kBad;
  // The state is bad unless shown otherwise: any other read error, or content that is no record,
  // carries its reason in why.
  if (ec == std::errc::no_such_file_or_directory) {
    r.state = OutboxIndex::FileState::kGone;  // deleted from outside: nothing to report
  } else if (ec) {
    r.why = ec.message();
  } else if (content.kind == SpoolFileKind::kTooShort) {
    r.why = "короче 4 байт";
  } else if (content.kind == SpoolFileKind::kNotARecord) {
    r.why = "код типа или длина не записи";
  } else {
    r.state = OutboxIndex::FileState::kRecord;
    r.typeCode = content.typeCode;
    r.record.assign(content.record.begin(), content.record.end());
  }
  return r;
}

std::error_code SpoolStore::Delete(const std::string& path) const {
  // A file that is already gone counts as deleted.
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return Errno();
}

std::error_code SpoolStore::SetAside(const std::string& path, std::string& target) const {
  return rodirazid::SetAside(path, target);
}

// ---- the start ----------------------------------------------------------------------------

SpoolStore::ScanResult SpoolStore::Scan() const {
  // Only regular files are taken whose names start with namePrefix_ and end with the spool suffix,
  // or with that suffix plus ".part". A directory that cannot be opened lists nothing.
  struct Listed {
    timespec time;
    std::string path;
  };
  std::vector<Listed> files;
  std::vector<std::string> parts;
  const std::string partSuffix = std::string(kSpoolSuffix) + kPartSuffix;
  if (DIR* d = opendir(dir_.c_str())) {
    while (dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name.compare(0, namePrefix_.size(), namePrefix_) != 0) continue;
      const bool part = EndsWith(name, partSuffix);
      if (!part && !EndsWith(name, kSpoolSuffix)) continue;
      struct stat st {};
      if (!IsRegular(PathOf(name), &st)) continue;
      if (part) {
        parts.push_back(PathOf(name));
      } else {
        files.push_back({st.st_mtim, PathOf(name)});
      }
    }
    closedir(d);
  }
  ScanResult out;
  RecoverParts(parts, out);
  // Recovered files are newest; list them again only if there were any.
  for (const std::string& p : parts) {
    const std::string full = p.substr(0, p.size() - std::strlen(kPartSuffix));
    struct stat st {};
    if (IsRegular(full, &st) &&
        std::none_of(files.begin(), files.end(), [&](const Listed& f) { return f.path == full; })) {
      files.push_back({st.st_mtim, full});
    }
  }
  // Oldest first: by modification time, then by name.
  std::sort(files.begin(), files.end(), [](const Listed& a, const Listed& b) {
    return std::tie(a.time.tv_sec, a.time.tv_nsec, a.path) <
           std::tie(b.time.tv_sec, b.time.tv_nsec, b.path);
  });
  out.files.reserve(files.size());
  for (Listed& f : files) out.files.push_back({std::move(f.path), LocalDateTime(f.time)});
  return out;
}

void SpoolStore::RecoverParts(const std::vector<std::string>& parts, ScanResult& out) const {
  for (const std::string& part : parts) {
    const std::string full = part.substr(0, part.size() - std::strlen(kPartSuffix));
    std::vector<std::uint8_t> bytes;
    bool keep = false;
    // A part is kept only when no file has its final name, it reads whole, it holds a record, and
    // both its sync and its placing succeed. ReadWholeFile and Sync return error codes, so `!`
    // means success.
    if (!FileExists(full) && !ReadWholeFile(part, bytes, kMaxSpoolFileBytes) &&
        ClassifySpoolFile(bytes).kind == SpoolFileKind::kRecord) {
      std::error_code ec;
      const int fd = DurableFiles::Open(part, O_RDONLY, ec);
      keep = fd >= 0 && !disk_.Sync(fd);
      if (fd >= 0) close(fd);
      keep = keep && !disk_.PlaceNew(part, full);
    }
    // Every part is unlinked whether kept or not, and it is counted once, as recovered or as
    // removed.
    unlink(part.c_str());
    ++(keep ? out.recovered : out.removed);
  }
  if (!parts.empty()) (void)disk_.SyncDirectory(dir_);
}

std::optional<FoundFile> SpoolStore::Stat(const std::string& path) const {
  struct stat st {};
  if (!IsRegular(path, &st)) return std::nullopt;
  return FoundFile{path, LocalDateTime(st.st_mtim)};
}

std::vector<std::string> SpoolStore::List() const { return ListFiles(prefix_, kSpoolSuffix); }

}  // namespace rodirazid
