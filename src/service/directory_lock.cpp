/*
 * Wraps one directory descriptor that carries an exclusive flock. Moves hand the descriptor over
 * and set the source to -1, so exactly one object ever closes it.
 */
#include "service/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace rodirazid {

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    // Drops any lock this object already holds before taking over the other's descriptor.
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::error_code DirectoryLock::Acquire(const std::string& dir) {
  Release();
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    close(fd);
    return {error, std::generic_category()};
  }
  fd_ = fd;
  return {};
}

void DirectoryLock::Release() {
  if (fd_ < 0) return;
  close(fd_);  // closing the last descriptor of the open file releases the flock
  fd_ = -1;
}

bool DirectoryLock::Covers(const std::string& dir) const {
  struct stat held {};
  struct stat other {};
  if (fd_ < 0 || fstat(fd_, &held) != 0 || stat(dir.c_str(), &other) != 0) return false;
  // Matching device and inode means another path to the same directory still counts as covered.
  return held.st_dev == other.st_dev && held.st_ino == other.st_ino;
}

}  // namespace rodirazid
