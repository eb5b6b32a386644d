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
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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
// Every admitted record becomes a ".dd8" spool file in PathForSoob at once (the spool
// file's usual name and bytes), whether the link is up or not; Admit returns once the batch
// is on disk (file data and directory entry synced). The link takes records from here
// (NextToSend) and reports the outcome of the exchange that carried each (Settle): a
// delivered record's file is deleted, any other outcome keeps it for a later try. So a
// record is always in memory on its way and on disk until acknowledged, and a restart
// finds on disk every record that was not.
//
// The index of waiting files is built once by a scan of the directory at start and kept up
// to date as files are written and deleted; files put there from outside are noticed
// through inotify. No caller ever lists the directory.
//
// Threads: an outbox thread of its own does the writes, the start-up scan and the watch.
// Admit and SendOrSpool from any thread (they wait for the outbox thread, bounded).
// NextToSend, Settle, OnLinkUp and MsUntilReady belong to the link thread; they read and
// delete spool files there, never on the main thread.
class RecordOutbox {
 public:
  // Receives one operator-readable line (UTF-8). Called on the outbox or link thread; must
  // be safe to call from any thread.
  using FailureReporter = std::function<void(const std::string&)>;

  // A replayed file that is not acknowledged goes again after this long.
  static constexpr std::uint32_t kResendMs = 3000;
  // Records that the disk could not take yet are kept in memory up to this count.
  static constexpr std::size_t kMaxHeld = 100000;
  // How long Admit waits for its batch to reach the disk.
  static constexpr std::uint32_t kAdmitWaitMs = 5000;
  // How often the outbox thread tries again a disk that refused, and looks at the watch.
  static constexpr std::uint32_t kRetryMs = 1000;
  // Records are 20 and 29 bytes; anything this large is no spool file of ours.
  static constexpr std::size_t kMaxSpoolFileBytes = 64 * 1024;

  // Starts the outbox thread, which first scans `pathForSoob` (a plain prefix: a directory
  // is written with a trailing "/").
  RecordOutbox(const Clock& clock, std::string pathForSoob, std::string errorLogPath);
  // Writes what is still waiting for the disk, then stops the thread.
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
  // For the window's figures: `counter` counts the records that had to wait on disk for the
  // server (admitted while `linkUp` said the link was down, or not delivered by the exchange
  // that first carried them). Set once, before the first record; both may be empty.
  void SetSpoolCounter(std::atomic<std::uint64_t>* counter, std::function<bool()> linkUp);
  // For the window's figures: called whenever Waiting() or the spool counter may have
  // changed, on whichever thread changed it and possibly under the outbox's lock, so it must
  // not call back into the outbox (posting to the main loop is fine). May be empty.
  void SetChangeHandler(std::function<void()> handler);
  // For the window's table of the last alarms: `admitted` is called for each record taken
  // in (on Admit's thread, before the link can send it), `acknowledged` for each record the
  // server acknowledged (on the link thread). Called without the outbox's lock; replacing
  // them waits for a call that is running. Either may be empty.
  using RecordObserver = std::function<void(std::uint32_t, std::span<const std::uint8_t>)>;
  void SetRecordObservers(RecordObserver admitted, RecordObserver acknowledged);

  // Takes custody of a batch of records (the records of one packet or one CSM message), in
  // order. True once every record of the batch is durably on disk (or already acknowledged
  // by the server). False when the disk refused them or was too slow: the records are then
  // kept in memory (up to kMaxHeld; beyond that they are lost and reported with their count)
  // and written as soon as the disk takes them, and the caller may keep its own copy and
  // admit it again later (a duplicate then reaches the server, never a loss).
  bool Admit(std::span<const OutRecord> records);
  // One record, result ignored: the station and CSM paths that keep no copy.
  void SendOrSpool(std::uint32_t typeCode, std::span<const std::uint8_t> record);

  // ---- link thread ----
  // The record for the next exchange: records never sent first, in order of admission;
  // then the oldest waiting file, which goes again only kResendMs after its last send
  // unless OnLinkUp cleared the wait. Files behind an unacknowledged one wait. A file that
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
  // Waits (bounded) until the outbox thread has nothing to write. Tests and benchmarks.
  bool WaitUntilWritten(std::uint32_t ms) const;

  const std::string& PathForSoob() const { return pathForSoob_; }

 private:
  struct Entry {
    std::uint32_t typeCode = 0;
    std::vector<std::uint8_t> bytes;  // empty for a file not read yet
    std::string path;                 // the spool file, empty until it is on disk
    DateTime admitted = 0.0;          // names the file
    bool live = false;                // admitted, not handed to the link yet
    bool toWrite = false;             // waiting for the outbox thread
    bool delivered = false;           // acknowledged before its file was written
    bool counted = false;             // counted among the records that had to wait
  };

  void HandOver(RecordLink& link);
  void CountWaiting(Entry& e);  // under mutex_
  void NoteChange();            // Waiting() or the spool counter changed
  void Observe(bool acknowledged, std::uint32_t typeCode, std::span<const std::uint8_t> bytes);
  void ThreadMain(std::stop_token stop);
  void Scan();
  void RecoverPartFiles(const std::string& dir, const std::vector<std::string>& parts);
  void WriteWaiting();
  void WatchStart();
  void WatchRead();
  void AddFound(const std::string& path);
  void SetAside(const std::string& path, const std::string& why);
  void Report(const std::string& line);
  void LogError(std::int32_t number);
  void Wake();

  const Clock& clock_;
  const std::string pathForSoob_;
  const std::string dir_;         // the directory part of the prefix ("." when none)
  const std::string namePrefix_;  // the name part of the prefix
  const std::string errorLogPath_;
  FailureReporter reporter_;  // under mutex_
  std::vector<std::string> earlyReports_;  // under mutex_: made before a reporter was set
  std::mutex readyMutex_;     // held while ready_ runs; never taken inside mutex_
  std::function<void()> ready_;
  std::atomic<std::uint64_t>* spoolCounter_ = nullptr;  // set before the first record
  std::function<bool()> linkUp_;
  std::mutex changeMutex_;  // held while change_ runs; taken inside mutex_
  std::function<void()> change_;
  std::mutex observersMutex_;  // held while an observer runs; never taken inside mutex_
  RecordObserver admitted_;
  RecordObserver acknowledged_;

  mutable std::mutex mutex_;
  mutable std::condition_variable_any cv_;  // the outbox thread's work, and Admit's results
  std::map<std::uint64_t, Entry> entries_;  // everything in custody, oldest first
  std::unordered_map<std::string, std::uint64_t> byPath_;
  std::unordered_set<std::string> forgotten_;  // delivered but not deletable, set aside
  std::deque<std::uint64_t> live_;
  std::deque<std::uint64_t> toWrite_;
  std::uint64_t nextId_ = 1ull << 40;  // scanned files are numbered below, so they go first
  std::uint64_t inFlight_ = 0;
  std::uint64_t replayId_ = 0;  // the waiting file sent last
  std::uint32_t replaySentTick_ = 0;
  std::size_t held_ = 0;  // entries with toWrite
  bool scanned_ = false;
  bool writing_ = false;
  bool diskRefused_ = false;  // reported once per outage
  bool fresh_ = false;        // a batch was admitted since the outbox thread last looked
  bool deleteRefusedShown_ = false;
  std::uint64_t failedAttempts_ = 0;  // write attempts that failed, ever

  int watchFd_ = -1;  // outbox thread
  // Outbox thread: files created from outside, taken once they had time to be written.
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> created_;
  std::jthread thread_;
};

}  // namespace rodirazid
