#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/driver_view.h"
#include "core/status_figures.h"
#include "platform/clock.h"

namespace rodirazid {

// What the rest of the program needs of the server link.
class RecordLink {
 public:
  virtual ~RecordLink() = default;
  // The link counts as connected. Any thread.
  virtual bool ServerLinkUp() const = 0;
  // Turns a command and a payload into one frame and appends it to the send queue.
  // False when the queue was full and the frame was discarded. Any thread.
  virtual bool QueueFrame(std::int32_t command, std::span<const std::uint8_t> payload) = 0;
};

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

// The one owner of every record from its admission (the CSM's ACK, the station message's
// decode) to the server's acknowledgement of that record's own frame.
//
// Admit takes custody of a batch and returns at once: the link may send the records from
// memory straight away, and the writer thread makes each a ".dd8" spool file in PathForSoob
// (the spool file's usual name and bytes), whether the link is up or not: written, synced,
// linked into place, and the directory synced once per batch. The link takes records from
// here (NextToSend) and reports the outcome of the exchange that carried each (Settle): a
// delivered record's file is deleted, any other outcome keeps it for a later try.
//
// A record enters custody once, whatever the disk does. While the disk refuses, records wait
// in memory (up to kMaxHeld) and are sent meanwhile; the writer tries the disk again every
// kRetryMs. A source that keeps its own durable copy until the outbox has one (the CSM
// queue file) admits with AdmitWhole and is told, through its handler, when the batch is
// safe (every record on disk or acknowledged); it never admits the batch again. A station
// record has no copy elsewhere: beyond the memory bound it is lost and reported with its
// count.
//
// The index of waiting files is built once by a scan of the directory at start and kept up
// to date as files are written and deleted; files put there from outside are noticed
// through inotify. No caller ever lists the directory. The window's figures are counters
// kept as records move (SetCounters).
//
// Threads:
//  - Admit, AdmitWhole: any thread; they take the lock for a moment and never wait for the
//    disk. The admitted-record observer runs on the admitting thread.
//  - NextToSend, Settle, OnLinkUp, MsUntilReady: the link thread, which reads and deletes
//    spool files there. The acknowledged-record observer runs on the thread calling Settle.
//  - The writer thread (started by the constructor): the start-up scan, the writes, the
//    watch, and the durable handlers of AdmitWhole.
//  - No handler or observer is called with the outbox's lock held, except the counters'
//    Changed(), which only posts.
class RecordOutbox {
 public:
  // Receives one operator-readable line (UTF-8) with its level and the reason behind it (a
  // path, an errno text). Called on the writer, link or admitting thread; must be safe to
  // call from any thread.
  using FailureReporter =
      std::function<void(const std::string& text, StatusLevel level, const std::string& reason)>;
  // Sees one record: its type code and bytes, valid during the call.
  using RecordObserver =
      std::function<void(std::uint32_t typeCode, std::span<const std::uint8_t> bytes)>;
  // Told once that every record of a batch is safe: on disk, or acknowledged by the server.
  using DurableHandler = std::function<void()>;
  // What the writer is about to do to the disk; a test hook can make it fail.
  enum class DiskOp { kCreate, kWrite, kSync, kPlace, kSyncDir };
  using FaultHook = std::function<std::error_code(DiskOp)>;

  // A replayed file that is not acknowledged goes again after this long.
  static constexpr std::uint32_t kResendMs = 3000;
  // Records that the disk has not taken yet are kept in memory up to this count.
  static constexpr std::size_t kMaxHeld = 100000;
  // The writer turns at least this often: it tries again a disk that refused, looks at the
  // watch, and counts the turn (DriverCounters::writerTurns) even when there is nothing to do.
  static constexpr std::uint32_t kRetryMs = 1000;
  // The orderly end writes what is still held for at most this long.
  static constexpr std::uint32_t kEndWriteMs = 10000;
  // Records are 20 and 29 bytes; anything this large is no spool file of ours.
  static constexpr std::size_t kMaxSpoolFileBytes = 64 * 1024;

  // Starts the writer thread, which first scans `pathForSoob` (a plain prefix: a directory
  // is written with a trailing "/").
  RecordOutbox(const Clock& clock, std::string pathForSoob, std::string errorLogPath);
  // Writes what is still waiting for the disk, as far as the disk takes it within
  // kEndWriteMs, then stops the thread. Records it could not write are counted in the error
  // log.
  ~RecordOutbox();
  RecordOutbox(const RecordOutbox&) = delete;
  RecordOutbox& operator=(const RecordOutbox&) = delete;

  void SetFailureReporter(FailureReporter reporter);
  // Called (without any lock of the outbox held) whenever a record may have become ready to
  // send: the link wakes its thread. Set once, before the first record.
  void SetReadyHandler(std::function<void()> handler);
  // For a link that takes records through QueueFrame and reports nothing back (the fakes of
  // the decoders' tests): while it is up, records never sent are handed to it as they come
  // and count as delivered once it takes them. The server link pulls instead.
  void SetLink(RecordLink* link);
  // The figures kept as records move: waiting, oldestWaiting, lost, writerTurns,
  // acknowledged, and spooled (records that had to wait on disk for the server: admitted
  // while `linkUp` said the link was down, or not delivered by the exchange that first
  // carried them). Changed() is called after each change, possibly under the outbox's lock.
  // Set once, before the first record; `linkUp` may be empty.
  void SetCounters(DriverCounters* counters, std::function<bool()> linkUp);
  // Observers for the window's table of recent alarms: one call for each record taken into
  // custody (on the admitting thread) and for each record the server acknowledged (on the
  // link thread). Set once, before the first record; either may be empty.
  void SetAdmittedObserver(RecordObserver observer) { admitted_ = std::move(observer); }
  void SetAcknowledgedObserver(RecordObserver observer) { acknowledged_ = std::move(observer); }
  // Tests: every disk operation of the writer asks the hook first; an error makes it fail as
  // the disk would. Set once, before the first record.
  void SetFaultHook(FaultHook hook) { fault_ = std::move(hook); }

  // Takes custody of a batch of records (the records of one station packet), in order, and
  // returns at once. True when every record was taken. A record beyond the memory bound is
  // lost, and one that is no record (wrong type code or size) is refused; both are reported
  // with their count and counted in the error log.
  bool Admit(std::span<const OutRecord> records);
  // Takes custody of a whole batch for a source that keeps its own durable copy until the
  // outbox has one (the records of the CSM messages of one delivery), and returns at once.
  // True: the batch is taken, and `durable` is called once, on the writer thread, when every
  // record of it is on disk or acknowledged by the server (for an empty batch, at the
  // writer's next turn); not at all if the outbox ends first. False: the memory bound leaves
  // no room for the batch; nothing is taken and nothing is reported, and the source keeps
  // its copy for a later delivery. Records that are no record are refused as by Admit.
  bool AdmitWhole(std::span<const OutRecord> records, DurableHandler durable);

  // ---- link thread ----
  // The record for the next exchange: records never sent first, in order of admission;
  // then the oldest waiting record, which goes again only kResendMs after its last send
  // unless OnLinkUp cleared the wait. Records behind an unacknowledged one wait. A file that
  // is no record (wrong code, wrong size, unreadable) is set aside instead of sent. Nothing
  // while a record is out and not settled.
  std::optional<OutFrame> NextToSend(std::uint32_t nowTick);
  // The outcome of the exchange that carried record `id`: delivered deletes its file (or
  // forgets it for this run when it cannot be deleted), anything else keeps it waiting.
  void Settle(std::uint64_t id, bool delivered);
  // A new connection: the oldest file goes at once.
  void OnLinkUp();
  // 0 when NextToSend has a record now; otherwise how long until one is due, or
  // UINT32_MAX when nothing waits.
  std::uint32_t MsUntilReady(std::uint32_t nowTick) const;

  // ---- observers ----
  // Records in custody (on disk or held in memory) and not yet acknowledged.
  std::size_t Waiting() const;
  // Records that the disk has not taken yet.
  std::size_t Held() const;
  // Records admitted and not yet given to the link for their first exchange.
  std::size_t Unsent() const;
  // Waits (bounded) until the start-up scan is done. Tests and benchmarks.
  bool WaitForScan(std::uint32_t ms) const;
  // Waits (bounded) until the writer has nothing to write and no durable handler to call.
  // Tests and benchmarks.
  bool WaitUntilWritten(std::uint32_t ms) const;
  // The orderly end: asks the writer for a turn now, even while the disk refuses, and waits
  // (bounded) until every batch taken by AdmitWhole is safe and its handler has returned, or
  // that turn failed. True when none is left: its source may then close its own copy
  // without keeping any of them.
  bool SecureBatches(std::uint32_t ms);

  const std::string& PathForSoob() const { return pathForSoob_; }

 private:
  struct Entry {
    std::uint32_t typeCode = 0;
    std::vector<std::uint8_t> bytes;  // empty for a file not read yet
    std::string path;                 // the spool file, empty until it is linked into place
    DateTime admitted = 0.0;          // names the file; for a file found, its time
    std::uint64_t batch = 0;          // the AdmitWhole batch it belongs to, 0 none or done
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
  struct EarlyReport {
    std::string text;
    StatusLevel level;
    std::string reason;
  };
  struct Taken {
    std::size_t taken = 0, lost = 0, refused = 0;
  };

  // Both admissions; `whole` refuses the batch rather than lose part of it.
  Taken Take(std::span<const OutRecord> records, DurableHandler durable, bool whole, bool& room);
  void ReportRefused(std::size_t refused);
  // Tells the admitted-record observer of the first `taken` valid records of a batch.
  void Observe(std::span<const OutRecord> records, std::size_t taken);
  void HandOver(RecordLink& link);
  void CountWaiting(Entry& e);  // under mutex_
  void Secured(Entry& e);       // under mutex_: the record is safe
  void Publish();               // under mutex_: the figures as they stand now
  std::error_code Fault(DiskOp op) const { return fault_ ? fault_(op) : std::error_code{}; }
  void ThreadMain(std::stop_token stop);
  void Scan();
  void RecoverPartFiles(const std::vector<std::string>& parts);
  // One batch of writes; false when nothing was to be written.
  bool WriteWaiting();
  void CallDurable();  // writer thread: the handlers of batches now safe
  void WatchStart();
  void WatchRead();
  void AddFound(const std::string& path);
  void SetAside(const std::string& path, const std::string& why);
  void Report(const std::string& text, StatusLevel level, const std::string& reason);
  void LogError(std::int32_t number);
  void Wake();
  bool Settled() const;  // under mutex_: nothing for the writer to do

  const Clock& clock_;
  const std::string pathForSoob_;
  const std::string dir_;         // the directory part of the prefix ("." when none)
  const std::string namePrefix_;  // the name part of the prefix
  const std::string errorLogPath_;
  FailureReporter reporter_;               // under mutex_
  std::vector<EarlyReport> earlyReports_;  // under mutex_: made before a reporter was set
  std::mutex readyMutex_;                  // held while ready_ runs; never taken inside mutex_
  std::function<void()> ready_;
  // Set before the first record and only read afterwards.
  DriverCounters* counters_ = nullptr;
  std::function<bool()> linkUp_;
  RecordObserver admitted_;
  RecordObserver acknowledged_;
  FaultHook fault_;

  mutable std::mutex mutex_;
  mutable std::condition_variable_any cv_;  // the writer's work, and its ends of turns
  std::map<std::uint64_t, Entry> entries_;  // everything in custody, oldest first
  std::unordered_map<std::string, std::uint64_t> byPath_;
  std::unordered_set<std::string> forgotten_;  // delivered but not deletable, set aside
  std::deque<std::uint64_t> live_;
  std::deque<std::uint64_t> toWrite_;
  std::map<std::uint64_t, Batch> batches_;  // AdmitWhole batches not safe yet
  std::vector<DurableHandler> due_;         // their handlers, once safe
  std::uint64_t nextId_ = 1ull << 40;       // scanned files are numbered below, so they go first
  std::uint64_t nextBatch_ = 1;
  std::uint64_t inFlight_ = 0;
  std::uint64_t replayId_ = 0;  // the waiting record sent last
  std::uint32_t replaySentTick_ = 0;
  std::size_t held_ = 0;     // entries with toWrite
  std::size_t waiting_ = 0;  // entries not delivered
  bool scanned_ = false;
  bool busy_ = false;            // the writer is in a turn
  bool writeNow_ = false;        // SecureBatches asked for a turn
  bool callingDurable_ = false;  // the writer is calling durable handlers
  std::uint64_t turnsEnded_ = 0;
  bool diskRefused_ = false;  // the last write failed: the writer waits before it tries again
  bool outage_ = false;       // reported once per outage, until everything held is written
  bool deleteRefusedShown_ = false;

  int watchFd_ = -1;  // writer thread
  // Writer thread: files created from outside, taken once they had time to be written.
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> created_;
  std::jthread thread_;
};

}  // namespace rodirazid
