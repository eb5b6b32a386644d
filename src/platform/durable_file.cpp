#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace rodirazid {
namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

// Far beyond any number of files set aside; a bound so that a directory refusing every name
// cannot loop for ever.
constexpr int kMaxAsideNames = 1'000'000;

// Every byte, at `at`, or at the file's position when `at` is negative.
std::error_code WriteLoop(int fd, std::span<const std::uint8_t> bytes, off_t at) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = at < 0 ? write(fd, bytes.data() + done, bytes.size() - done)
                             : pwrite(fd, bytes.data() + done, bytes.size() - done,
                                      at + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::error_code WriteAll(int fd, std::span<const std::uint8_t> bytes) {
  return WriteLoop(fd, bytes, -1);
}

std::error_code ReadAt(int fd, std::span<std::uint8_t> out, off_t at, std::size_t& got) {
  got = 0;
  while (got < out.size()) {
    const ssize_t n = pread(fd, out.data() + got, out.size() - got, at + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastError();
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return {};
}

int DurableFiles::Open(const std::string& path, int flags, std::error_code& ec, bool* created) {
  if (created != nullptr) {
    struct stat st {};
    *created = stat(path.c_str(), &st) != 0;
  }
  // O_NONBLOCK: opening a FIFO would otherwise wait for its other end.
  const int fd = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    ec = LastError();
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    ec = std::make_error_code(std::errc::invalid_argument);
    return -1;
  }
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  ec = {};
  return fd;
}

int DurableFiles::Create(const std::string& path, std::error_code& ec) const {
  if ((ec = Fault(DiskStep::kCreate))) return -1;
  return Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, ec);
}

std::error_code DurableFiles::Write(int fd, std::span<const std::uint8_t> bytes, off_t at) const {
  if (const std::error_code ec = Fault(DiskStep::kWrite)) return ec;
  return WriteLoop(fd, bytes, at);
}

std::error_code DurableFiles::Sync(int fd) const {
  if (const std::error_code ec = Fault(DiskStep::kSync)) return ec;
  if (fdatasync(fd) != 0) return LastError();
  return {};
}

std::error_code DurableFiles::Truncate(int fd, off_t length) const {
  if (const std::error_code ec = Fault(DiskStep::kTruncate)) return ec;
  if (ftruncate(fd, length) != 0 || fdatasync(fd) != 0) return LastError();
  return {};
}

std::error_code DurableFiles::PlaceNew(const std::string& temp, const std::string& path) const {
  if (const std::error_code ec = Fault(DiskStep::kPlace)) return ec;
  if (link(temp.c_str(), path.c_str()) == 0) {
    unlink(temp.c_str());  // the data lives under `path` now
    return {};
  }
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return LastError();
  // A file system without hard links.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) return std::make_error_code(std::errc::file_exists);
  if (rename(temp.c_str(), path.c_str()) != 0) return LastError();
  return {};
}

std::error_code DurableFiles::Replace(const std::string& temp, const std::string& path) const {
  if (const std::error_code ec = Fault(DiskStep::kPlace)) return ec;
  if (rename(temp.c_str(), path.c_str()) != 0) return LastError();
  return {};
}

std::error_code DurableFiles::SyncDirectory(const std::string& dir) const {
  if (const std::error_code ec = Fault(DiskStep::kSyncDir)) return ec;
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return LastError();
  std::error_code ec;
  if (fsync(fd) != 0) ec = LastError();
  close(fd);
  return ec;
}

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::error_code SetAside(const std::string& path, std::string& aside, bool keepName) {
  for (int n = 0; n < kMaxAsideNames; ++n) {
    aside = n == 0 ? path + ".bad" : path + ".bad-" + std::to_string(n);
    // A second name first: link never replaces a file.
    if (link(path.c_str(), aside.c_str()) == 0) {
      if (!keepName) unlink(path.c_str());
      return {};
    }
    if (errno == EEXIST) continue;
    if (errno == ENOENT) return LastError();
    // No link possible (a directory, a file system without hard links): a rename that never
    // replaces, or where the file system lacks that, a check and a rename.
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
      return {};
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return LastError();
    struct stat st {};
    if (lstat(aside.c_str(), &st) == 0) continue;
    if (rename(path.c_str(), aside.c_str()) != 0) return LastError();
    return {};
  }
  return std::make_error_code(std::errc::file_exists);
}

}  // namespace rodirazid
