#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <system_error>

namespace rodirazid {

// The steps of writing a file that must survive a crash. A file is written under a temporary
// name, synced, put in place under its own name, and the directory synced, so that after a
// crash at any step the file is either whole under its name or not there at all.
enum class DiskStep {
  kCreate,    // the temporary file is created
  kWrite,     // bytes are written
  kSync,      // a file's data is synced to disk
  kPlace,     // a file is linked or renamed to its name
  kSyncDir,   // the directory is synced, making a new name durable
  kTruncate,  // a file is cut to a length and synced
};
// Asked before each step; an error makes the step fail as the disk would. Tests only.
using DiskFaultHook = std::function<std::error_code(DiskStep)>;

// The one set of primitives for files that must survive a crash (the spool files, the CSM
// queue file and its side file, settings). Every call retries EINTR and returns errno
// values, never an exception. Each step asks the fault hook first, so a test can cut a write
// at any of its steps. Thread-safe once the hook is set.
class DurableFiles {
 public:
  // Set once, before the first step.
  void SetFaultHook(DiskFaultHook hook) { fault_ = std::move(hook); }

  // Opens a path that must be a regular file, without ever blocking: a FIFO or a device of
  // that name is refused (EINVAL) before anything is read or written. `flags` are open(2)
  // flags; a file created gets mode 0644, and `created` (when given) tells whether it was.
  // Not a step: no fault is asked.
  static int Open(const std::string& path, int flags, std::error_code& ec, bool* created = nullptr);
  // kCreate: a temporary file for writing, created or emptied, never through a symbolic link.
  int Create(const std::string& path, std::error_code& ec) const;
  // kWrite: every byte at offset `at`.
  std::error_code Write(int fd, std::span<const std::uint8_t> bytes, off_t at) const;
  // kSync: the file's data (and the size needed to read it back).
  std::error_code Sync(int fd) const;
  // kTruncate: cut to `length`, then synced.
  std::error_code Truncate(int fd, off_t length) const;
  // kPlace: gives the file `temp` the name `path` without ever replacing a file: EEXIST when
  // the name is taken, and both files stay as they were. On success `temp` is gone. Where
  // the file system has no hard links, the name is checked and `temp` renamed: only the
  // program's own writer makes these names, so nothing overtakes the check.
  std::error_code PlaceNew(const std::string& temp, const std::string& path) const;
  // kPlace: renames `temp` to `path`, replacing what is there.
  std::error_code Replace(const std::string& temp, const std::string& path) const;
  // kSyncDir: makes the names in `dir` durable.
  std::error_code SyncDirectory(const std::string& dir) const;

 private:
  std::error_code Fault(DiskStep step) const { return fault_ ? fault_(step) : std::error_code{}; }

  DiskFaultHook fault_;
};

// Writes every byte at the file's position (with O_APPEND: at its end). Not a step of a
// durable write: no fault is asked.
std::error_code WriteAll(int fd, std::span<const std::uint8_t> bytes);
// Reads into `out` from offset `at` until it is full or the file ends; `got` says how much.
std::error_code ReadAt(int fd, std::span<std::uint8_t> out, off_t at, std::size_t& got);

// The directory part of a path: "." when it has none, "/" for a file in the root.
std::string DirectoryOf(const std::string& path);

// Moves a file that cannot be used out of the way, under the first free name of `path` +
// ".bad", ".bad-1", ".bad-2", ... An existing file is never replaced, whatever its name;
// older files set aside keep their names. With `keepName`, a regular file stays under its
// own name too (a second link), so that a caller can replace it afterwards and a failure
// leaves it where it was. `aside` receives the name used.
std::error_code SetAside(const std::string& path, std::string& aside, bool keepName = false);

}  // namespace rodirazid
