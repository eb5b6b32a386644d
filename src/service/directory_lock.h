#pragma once

#include <string>
#include <system_error>

namespace rodirazid {

// An exclusive lock on a directory, held for as long as the object lives: two programs that
// share a working directory (or a spool directory) would replay, delete and rewrite each
// other's files. The lock is an flock() on the directory itself, so no lock file is left
// behind and the kernel releases it when the process ends, however it ends.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  ~DirectoryLock() { Release(); }
  DirectoryLock(DirectoryLock&& other) noexcept;
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // Takes the lock on `dir` without waiting. EWOULDBLOCK: another open of the directory
  // holds it (another program, or this one through another DirectoryLock); anything else: the
  // directory could not be opened.
  std::error_code Acquire(const std::string& dir);
  void Release();
  bool Held() const { return fd_ >= 0; }
  // Whether `dir` names the directory this lock holds (the same inode).
  bool Covers(const std::string& dir) const;

 private:
  int fd_ = -1;
};

}  // namespace rodirazid
