#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "core/outbox/outbox_index.h"
#include "platform/clock.h"
#include "platform/durable_file.h"

namespace rodirazid {

// The spool files on disk: their names, the durable write of a batch, reading and
// classifying, deletion, setting aside, and the start-up scan with its recovery of writes a
// crash cut off. Every step of a write goes through one DurableFiles, whose fault hook is
// the one seam for tests. Holds no state that changes: any thread may call it.
class SpoolStore {
 public:
  // Records are 20 and 29 bytes; anything this large is no spool file of ours.
  static constexpr std::size_t kMaxSpoolFileBytes = 64 * 1024;

  // `pathForSoob` is a plain prefix: a directory is written with a trailing "/"; an empty one
  // is the current directory. The hook (tests) is asked before every step of a write.
  explicit SpoolStore(std::string pathForSoob, DiskFaultHook faults = {});

  const std::string& Prefix() const { return prefix_; }
  // The directory the files are in ("." when the prefix names none).
  const std::string& Directory() const { return dir_; }
  // Whether a name in the directory is a spool file's: the prefix's name part, anything,
  // ".dd8".
  bool IsSpoolName(const std::string& name) const;
  // The path of a name in the directory.
  std::string PathOf(const std::string& name) const { return dirPrefix_ + name; }

  // ---- writing ----
  // Names for records admitted at `times`, in order: each the name of its time, or that name
  // with "-1", "-2", ... the first that `taken` does not claim and no earlier record of the
  // same call got. `nameFailed` is set when a time is no calendar date (the name is then
  // empty before its suffix).
  std::vector<std::string> Names(std::span<const DateTime> times,
                                 const std::function<bool(const std::string&)>& taken,
                                 bool& nameFailed) const;
  // One file of a batch. In: its path, its bytes, and whether it is placed already (by a
  // batch whose directory sync failed). Out: `placed` under `path` (which gets "-n" when the
  // name turns out to be taken on disk), or `ec`.
  struct Job {
    std::string path;
    std::vector<std::uint8_t> bytes;
    bool placed = false;
    std::error_code ec;
  };
  struct BatchResult {
    std::error_code dirEc;  // the directory sync failed: nothing placed is durable yet
    bool madeDir = false;   // the directory was missing and was made again
  };
  // Writes a batch: every file as "<path>.part", then all synced (the first data sync
  // commits the file system's journal for all of them), then each linked into place without
  // ever replacing a file, then the directory synced once. A crash at any step leaves each
  // record whole under its name, or as a ".part" that the next scan recovers, or nowhere.
  BatchResult WriteBatch(std::vector<Job>& jobs) const;

  // ---- reading, deleting, setting aside ----
  struct ReadResult {
    OutboxIndex::FileState state = OutboxIndex::FileState::kGone;
    std::uint32_t typeCode = 0;
    std::vector<std::uint8_t> record;
    std::string why;  // kBad: what is wrong, in words for the operator
  };
  // Reads a spool file: a record, gone, or something that is no record (a FIFO or device
  // is never opened).
  ReadResult Read(const std::string& path) const;
  // Deletes a file; one already gone counts as deleted.
  std::error_code Delete(const std::string& path) const;
  // Renames a file that is no record out of the way (see the platform's SetAside).
  std::error_code SetAside(const std::string& path, std::string& target) const;

  // ---- the start ----
  struct ScanResult {
    std::vector<FoundFile> files;  // oldest first: by time, then by name
    int recovered = 0;             // ".part" files whose whole record was put in place
    int removed = 0;               // ".part" files removed
  };
  // Lists the spool files, after recovering the writes a crash cut off: a ".part" whose
  // file exists is removed; one holding a whole record is synced and put in place (at worst
  // a duplicate of a record its source sends again); anything else is removed.
  ScanResult Scan() const;
  // A regular spool file's time stamp; nothing for anything else.
  std::optional<FoundFile> Stat(const std::string& path) const;
  // Every spool file, in directory order.
  std::vector<std::string> List() const;

 private:
  // Gives a written ".part" its name, or the next "-n" when the name is taken on disk.
  void Place(Job& job, const std::string& temp) const;
  void RecoverParts(const std::vector<std::string>& parts, ScanResult& out) const;

  const std::string prefix_;
  const std::string dir_;
  const std::string dirPrefix_;   // the directory part of the prefix, as written there
  const std::string namePrefix_;  // the name part of the prefix
  DurableFiles disk_;
};

}  // namespace rodirazid
