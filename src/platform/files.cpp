/*
 * Path helpers and whole-file reads and writes over plain POSIX calls; each function opens what it
 * needs and closes it before returning. ReadWholeFile checks the path by name and again by
 * descriptor, so only a regular file within the size limit is read. WriteFileDurably runs
 * DurableFiles' steps in order: create the ".part" file, write, sync, put it in place, sync the
 * directory. ListFiles splits its prefix into a directory to scan and a start for the names.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/durable_file.h"

namespace rodirazid {
namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

}  // namespace

std::string CurrentDirectory() {
  char buffer[PATH_MAX];
  // When getcwd fails (the path is longer than PATH_MAX, or the directory was removed), "." still
  // gives callers a relative base.
  if (getcwd(buffer, sizeof buffer) == nullptr) return ".";
  return buffer;
}

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  // readlink adds no terminating NUL, so the string is built from the returned length; n <= 0
  // yields an empty path.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string ReplaceExtension(const std::string& path, const std::string& extension) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot is an extension only inside the last component and not as its first character: "a/b.txt"
  // with ".log" gives "a/b.log", while "a.d/x" and "a/.ini" just get ".log" appended.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1)) {
    return path + extension;
  }
  return path.substr(0, dot) + extension;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool FileExists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::error_code AppendToFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return LastError();
  std::error_code ec = WriteAll(fd, bytes);
  // A close failure is reported only when the write succeeded, so the first error is the one
  // returned.
  if (close(fd) != 0 && !ec) ec = LastError();
  return ec;
}

std::error_code ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& out,
                              std::size_t maxBytes) {
  out.clear();
  // A FIFO or a device is never opened: opening a FIFO for reading blocks until a writer
  // comes, and reading a device may never end. The descriptor is checked again below, in
  // case the name was replaced in between; O_NONBLOCK keeps that open from blocking too.
  struct stat before{};
  if (stat(path.c_str(), &before) != 0) return LastError();
  if (S_ISDIR(before.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  if (!S_ISREG(before.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return LastError();
  std::error_code ec;
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    ec = LastError();
  } else if (!S_ISREG(st.st_mode)) {
    ec = std::make_error_code(std::errc::invalid_argument);
  } else if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    ec = std::make_error_code(std::errc::file_too_large);
  } else {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    ec = ReadAt(fd, out, 0, done);
    out.resize(done);  // the file may have shrunk meanwhile: what is there
  }
  close(fd);
  // On any error the caller gets an empty buffer, never a partial read.
  if (ec) out.clear();
  return ec;
}

std::error_code WriteFileDurably(const std::string& path, std::span<const std::uint8_t> bytes,
                                 bool replace) {
  // A DurableFiles without a fault hook, so every step goes straight to the disk.
  const DurableFiles disk;
  const std::string temp = path + ".part";
  std::error_code ec;
  const int fd = disk.Create(temp, ec);
  if (fd < 0) return ec;
  ec = disk.Write(fd, bytes, 0);
  if (!ec) ec = disk.Sync(fd);
  if (close(fd) != 0 && !ec) ec = LastError();
  if (!ec) ec = replace ? disk.Replace(temp, path) : disk.PlaceNew(temp, path);
  if (ec) {
    // The ".part" file is removed on every failure; with PlaceNew refusing a taken name, `path`
    // stays untouched.
    unlink(temp.c_str());
    return ec;
  }
  (void)disk.SyncDirectory(DirectoryOf(path));
  return {};
}

std::error_code RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) return LastError();
  return {};
}

std::vector<std::string> ListFiles(const std::string& prefix, const std::string& suffix) {
  std::vector<std::string> result;
  const auto slash = prefix.rfind('/');
  // "logs/a" scans "logs/" for names starting with "a"; "a" without a slash scans "." and returns
  // bare names.
  const std::string dir = slash == std::string::npos ? "." : prefix.substr(0, slash + 1);
  const std::string namePrefix = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return result;
  while (dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    // Names too short to hold both prefix and suffix are skipped before comparing, so the suffix
    // offset cannot underflow.
    if (name.size() < namePrefix.size() + suffix.size()) continue;
    if (name.compare(0, namePrefix.size(), namePrefix) != 0) continue;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    const std::string full = slash == std::string::npos ? name : prefix.substr(0, slash + 1) + name;
    struct stat st{};
    // stat follows symbolic links, so a link to a regular file is listed while "." and ".." are
    // not.
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) result.push_back(full);
  }
  closedir(d);
  return result;
}

}  // namespace rodirazid
