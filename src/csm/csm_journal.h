#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "csm/csm_types.h"
#include "platform/durable_file.h"

namespace rodirazid {

// The CSM queue file kept as a journal, so a message the CSM was told we received survives
// kill -9 and a power cut until the records made from it have been admitted by the outbox.
//
// At rest the queue file is a plain run of 67-byte TChannelEvent records, head first, the
// format older builds read. While the program runs:
//  - every accepted message is appended and synced to disk before the CSM gets its ACK;
//  - a small side file, the queue file's name with ".consumed", says which records at the
//    start of the file have been handed on (a count from the head, plus the few later ones
//    that overtook the head). It is replaced atomically (temporary file, sync, rename) and
//    only ever claims records that really were handed on: every step that changes the
//    queue file removes it first. A crash can therefore give a message twice, never lose one;
//  - when every record has been handed on, the file is truncated; when the handed-on head
//    grows large, the rest is rewritten to a fresh file and renamed into place;
//  - at start and at an orderly end the file is rewritten without the handed-on records and
//    the side file is removed, so the next start (or an older build) reads a plain file.
//
// Messages are named by an index that counts every message this object has taken, from the
// reloaded ones on; it never changes while the program runs.
//
// Threads: Open and Finish on one thread before and after everything else; Append from any
// thread (the channel thread); Consume from any thread, one call at a time (the outbox's
// writer, once a batch's records are safe). One mutex guards the file, so an append waits
// while a consume rewrites the side file (a few disk syncs). Overtaken never waits: the main
// thread asks it.
class CsmJournal {
 public:
  // One operator-readable line (UTF-8), and whether the error log gets line 14 for it.
  using Reporter = std::function<void(const std::string& text, bool errorLogLine)>;

  // More records than this in a queue file are not loaded; the file is set aside.
  static constexpr std::size_t kMaxFileRecords = 1'000'000;
  // The handed-on head is rewritten away once it is this long and longer than the rest.
  static constexpr std::uint64_t kCompactAtRecords = 4096;
  // At most this many records may be handed on ahead of the head; more wait their turn.
  static constexpr std::size_t kMaxOvertaken = 50'000;

  explicit CsmJournal(std::string queueFileName);
  ~CsmJournal();
  CsmJournal(const CsmJournal&) = delete;
  CsmJournal& operator=(const CsmJournal&) = delete;

  // Tests: every step of a write asks the hook first (see DurableFiles). Set while no other
  // thread uses the journal.
  void SetFaultHook(DiskFaultHook hook) { disk_.SetFaultHook(std::move(hook)); }

  // Reads the queue file and the side file and returns the records not yet handed on, in
  // order, with their indices (0, 1, ... once the file is rewritten). The file is then rewritten to
  // hold exactly those (unless it already does), and is open for appends. A path that is not a
  // regular file (FIFO, device, directory), a file that cannot be read whole, or one with more than
  // kMaxFileRecords records is reported and set aside (see SetAside), keeping
  // every whole record read; it is never opened for a blocking read. A side file that does
  // not make sense is ignored (its records come again) and reported.
  struct Entry {
    std::uint64_t index = 0;
    TChannelEvent record;
  };
  std::vector<Entry> Open(const Reporter& report);

  // Appends one record and syncs it to disk. On success `index` names it. On failure
  // nothing is added (a partly written tail is cut off or overwritten by the next append).
  std::error_code Append(const TChannelEvent& record, std::uint64_t& index);

  // Notes durably that these records were handed on. They need not be at the head.
  std::error_code Consume(std::span<const std::uint64_t> indices);

  // Rewrites the queue file as a plain file of the records not handed on and removes the
  // side file. No appends after this.
  std::error_code Finish();

  // Records appended or reloaded and not yet handed on.
  std::uint64_t Waiting() const;
  // Records handed on ahead of one still waiting before them. Never waits for the lock.
  std::size_t Overtaken() const { return overtaken_.load(); }
  bool Usable() const;

  const std::string& FileName() const { return path_; }
  const std::string& ConsumedFileName() const { return markerPath_; }

 private:
  // Writes `bytes` as the whole file `temp`, synced; removes it again on failure. Lock held.
  std::error_code WriteTemp(const std::string& temp, std::span<const std::uint8_t> bytes);
  // Writes `bytes` as the whole new queue file: temporary, synced, side file removed,
  // renamed into place, directory synced; then reopens it for appends. `replaced` tells
  // whether the file now holds `bytes` (also when reopening it failed). Lock held.
  std::error_code Rewrite(std::span<const std::uint8_t> bytes, bool& replaced);
  std::error_code WriteMarker();    // lock held
  std::error_code RemoveMarker();   // lock held
  std::error_code OpenForAppend();  // lock held
  // Bytes of the records in the file that are not handed on, in order. Lock held.
  std::error_code ReadWaiting(std::vector<std::uint8_t>& out) const;

  const std::string path_;
  const std::string markerPath_;
  DurableFiles disk_;

  mutable std::mutex mutex_;
  int fd_ = -1;
  bool finished_ = false;
  std::uint64_t base_ = 0;                 // index of the record at the start of the file
  std::uint64_t appended_ = 0;             // index one past the last record in the file
  std::uint64_t head_ = 0;                 // every index below this is handed on
  std::set<std::uint64_t> ahead_;          // handed-on indices at or above head_
  std::atomic<std::size_t> overtaken_{0};  // ahead_.size(), for readers without the lock
  bool markerPresent_ = false;
};

}  // namespace rodirazid
