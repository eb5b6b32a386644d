#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/clock.h"

namespace rodirazid {

// One record with the type code it travels with.
struct OutRecord {
  std::uint32_t typeCode = 0;
  std::vector<std::uint8_t> bytes;
};

// A record handed to the link for one exchange.
struct OutFrame {
  std::uint64_t id = 0;
  std::uint32_t typeCode = 0;
  std::vector<std::uint8_t> bytes;
  // Sent before, or found on disk: only cmdReplayAccepted in its own exchange settles it.
  bool replay = false;
};

// Told once that every record of a batch is safe: on disk, or acknowledged by the server.
using DurableHandler = std::function<void()>;

// A spool file found on disk, with the local time it was last written.
struct FoundFile {
  std::string path;
  DateTime time = 0.0;
};

// What the window shows of custody; each moves as the records move.
struct OutboxFigures {
  std::uint64_t waiting = 0;     // records in custody, not yet acknowledged
  DateTime oldestWaiting = 0.0;  // when the oldest of them was taken in; 0 = none
  std::uint64_t spooled = 0;     // records that had to wait on disk for the server
  std::uint64_t acknowledged = 0;
  std::uint64_t lost = 0;  // records dropped beyond the memory bound
};

// Which records are in custody, in which order the link gets them, which wait for the disk,
// and when an unacknowledged file goes again. Pure logic: no file, no thread, no clock of its
// own (every call that needs the time is given it). Not thread-safe: the outbox calls it
// under its lock.
//
// A record is taken in by Admit (then "live": never sent, held in memory until the writer
// has written it) or found on disk (by the start-up scan, or put there from outside). Live
// records go first, in order of admission; then the oldest record waiting goes, and goes
// again kResendMs after its last send unless a new connection clears the wait; the records
// behind it wait meanwhile. One record is out at a time.
class OutboxIndex {
 public:
  static constexpr std::uint32_t kResendMs = 3000;

  // ---- admission ----
  struct Admission {
    std::size_t taken = 0, lost = 0, refused = 0;
    bool room = true;  // false: a whole batch did not fit, and nothing was taken
  };
  // Takes records in order, admitted at `now`. One that is no record (wrong type code or
  // size) is refused. Beyond `maxHeld` records not yet on disk, a record is lost; with
  // `whole`, the whole batch is refused instead and `durable` dropped. A whole batch's
  // `durable` becomes due once every record of it is safe (at once for a batch without
  // records). `linkDown`: the records count as spooled from the start.
  Admission Admit(std::span<const OutRecord> records, DateTime now, std::size_t maxHeld,
                  bool linkDown, bool whole, DurableHandler durable);

  // ---- the link ----
  // The next exchange's record; or, before it can be sent, a file of the backlog to read
  // (`readPath`, then FileRead); or neither.
  struct Next {
    std::optional<OutFrame> frame;
    std::uint64_t readId = 0;
    std::string readPath;
  };
  Next NextToSend(std::uint32_t nowTick);
  // What reading the file of `id` gave: its record, nothing (the file is gone), or something
  // that is no record (`bad`: the file is set aside and never taken in again in this run).
  enum class FileState { kRecord, kGone, kBad };
  void FileRead(std::uint64_t id, const std::string& path, FileState state,
                std::uint32_t typeCode = 0, std::span<const std::uint8_t> record = {});
  // The outcome of the exchange that carried `id`. A delivered record is forgotten once its
  // file is gone: `unlinkPath` names a file to delete with no more ado (a record that was
  // held in memory), `deletePath` one whose deletion the caller reports with FileDeleted.
  struct Settlement {
    bool acknowledged = false;  // this call delivered a record: the one below
    std::uint32_t typeCode = 0;
    std::vector<std::uint8_t> bytes;
    std::string unlinkPath;
    std::string deletePath;
  };
  Settlement Settle(std::uint64_t id, bool delivered);
  // The file of a delivered record was deleted, or not. True when this is the first refusal
  // since the last deletion (worth a report); the record is then never sent again in this
  // run.
  bool FileDeleted(std::uint64_t id, const std::string& path, bool deleted);
  // A new connection: records that waited for the link need the server's acknowledgement,
  // and the oldest goes at once.
  void OnLinkUp();
  // 0 when NextToSend has something now; otherwise how long until it will, or UINT32_MAX
  // when nothing waits.
  std::uint32_t MsUntilReady(std::uint32_t nowTick) const;

  // ---- the writer ----
  // A record to write; `path` is set for one linked into place by an earlier batch whose
  // directory sync failed.
  struct WriteJob {
    std::uint64_t id = 0;
    std::uint32_t typeCode = 0;
    std::vector<std::uint8_t> record;
    DateTime admitted = 0.0;
    std::string path;
  };
  // Up to `max` records not yet on disk, oldest first; they count as being written.
  std::vector<WriteJob> TakeWrites(std::size_t max);
  // What became of each record of a batch: `placed` under `path`, or failed with `ec`.
  // `dirEc`: the batch's directory sync failed, so nothing placed is durable yet.
  struct Written {
    std::uint64_t id = 0;
    std::string path;
    bool placed = false;
    std::error_code ec;
  };
  struct WritesApplied {
    std::vector<std::string> deleteNow;  // written, but acknowledged meanwhile
    std::error_code failure;             // the last failure of the batch, if any
    bool anyWritten = false;
  };
  // Records that failed go back to the front, in order, for the next try.
  WritesApplied ApplyWrites(std::span<const Written> written, std::error_code dirEc);
  // Whether a spool file of this name is in custody, or forgotten for this run.
  bool Knows(const std::string& path) const;
  // Handlers of whole batches that became safe, to be called outside the lock.
  std::vector<DurableHandler> TakeDue();
  bool HasDue() const { return !due_.empty(); }
  // Whole batches not safe yet (their handlers not due).
  bool HasOpenBatches() const { return !batches_.empty(); }
  bool HasWrites() const { return !toWrite_.empty(); }
  // Records not on disk and not acknowledged: lost if the program ends now.
  std::size_t Unwritten() const;

  // ---- files found on disk ----
  // The start-up scan's files, oldest first: they go before every record admitted.
  void AddScanned(std::span<const FoundFile> files);
  // A file put there from outside: it waits behind everything. False when already known.
  bool AddFound(const FoundFile& file);

  // ---- figures ----
  std::size_t Waiting() const { return figures_.waiting; }
  std::size_t Held() const { return held_; }
  std::size_t Unsent() const { return live_.size(); }
  OutboxFigures Figures() const;

 private:
  struct Entry {
    std::uint32_t typeCode = 0;
    std::vector<std::uint8_t> bytes;  // empty for a file not read yet
    std::string path;                 // the spool file, empty until it is linked into place
    DateTime admitted = 0.0;          // names the file; for a file found, its time
    std::uint64_t batch = 0;          // the whole batch it belongs to, 0 none or done
    bool live = false;                // admitted, not handed to the link yet
    bool toWrite = false;             // not on disk yet (held): waiting for the writer
    bool writing = false;             // in the writer's batch under way
    bool delivered = false;           // acknowledged while the writer had it
    bool counted = false;             // counted among the records that had to wait
  };
  struct Batch {
    std::size_t left = 0;  // records not safe yet
    DurableHandler durable;
  };

  void CountSpooled(Entry& e);
  void Secured(Entry& e);  // the record is safe: its batch may be too
  // The first record waiting for a replay (not live, not delivered), or end.
  std::map<std::uint64_t, Entry>::const_iterator FirstWaiting() const;

  std::map<std::uint64_t, Entry> entries_;  // everything in custody, oldest first
  std::unordered_map<std::string, std::uint64_t> byPath_;
  std::unordered_set<std::string> forgotten_;  // delivered but not deletable, or set aside
  std::deque<std::uint64_t> live_;
  std::deque<std::uint64_t> toWrite_;
  std::map<std::uint64_t, Batch> batches_;  // whole batches not safe yet
  std::vector<DurableHandler> due_;         // their handlers, once safe
  std::uint64_t nextId_ = 1ull << 40;       // scanned files are numbered below, so they go first
  std::uint64_t nextBatch_ = 1;
  std::uint64_t inFlight_ = 0;
  std::uint64_t replayId_ = 0;  // the waiting record sent last
  std::uint32_t replaySentTick_ = 0;
  std::size_t held_ = 0;  // entries with toWrite
  OutboxFigures figures_;
  bool deleteRefusedShown_ = false;
};

}  // namespace rodirazid
