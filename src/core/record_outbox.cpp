/*
 * Fronts the outbox for the driver and the link. Admission puts records into the shared index
 * under the custody lock and nudges the writer thread; the link pulls frames through NextToSend
 * and reports each outcome through Settle. Disk reads, deletions and setting aside run outside the
 * lock, and their outcome is fed back into the index afterwards. The ready handler, under its own
 * mutex, tells the link that something may be sendable. The writer thread starts in the
 * constructor and is stopped in the destructor.
 */
#include "core/record_outbox.h"

#include "core/spool.h"

namespace rodirazid {

RecordOutbox::RecordOutbox(const Clock& clock, std::string pathForSoob, std::string errorLogPath,
                           DiskFaultHook faults)
    : clock_(clock),
      reports_(std::move(errorLogPath), pathForSoob, DirectoryOf(pathForSoob)),
      store_(pathForSoob, std::move(faults)),
      writer_(clock, custody_, store_, reports_, [this] { Wake(); }) {
  // The writer starts at once, so its scan may run before SetCounters is called.
  writer_.Start();
}

RecordOutbox::~RecordOutbox() { writer_.Stop(); }

void RecordOutbox::SetReadyHandler(std::function<void()> handler) {
  // Under the lock that calls hold: once this returns, the old handler is not running.
  std::lock_guard lock(readyMutex_);
  ready_ = std::move(handler);
}

void RecordOutbox::SetCounters(DriverCounters* counters, std::function<bool()> linkUp) {
  linkUp_ = std::move(linkUp);
  std::lock_guard lock(custody_.mutex);  // the writer may be scanning already
  custody_.counters = counters;
  custody_.Publish();
}

void RecordOutbox::Wake() {
  std::lock_guard lock(readyMutex_);
  if (ready_) ready_();
}

// ---- admission ----------------------------------------------------------------------------

OutboxIndex::Admission RecordOutbox::Take(std::span<const OutRecord> records, bool whole,
                                          DurableHandler durable) {
  // Without a linkUp function the link counts as up.
  const bool linkDown = linkUp_ && !linkUp_();
  OutboxIndex::Admission a;
  bool due = false;
  {
    std::lock_guard lock(custody_.mutex);
    a = custody_.index.Admit(records, clock_.Now(), SpoolWriter::kMaxHeld, linkDown, whole,
                             std::move(durable));
    due = custody_.index.HasDue();
    custody_.Publish();
  }
  // The writer is woken only when it has something to write or a handler to call.
  if (a.taken > 0 || due) writer_.Notify();
  return a;
}

bool RecordOutbox::Admit(std::span<const OutRecord> records) {
  const OutboxIndex::Admission a = Take(records, false, nullptr);
  if (a.lost > 0) reports_.Lost(a.lost, SpoolWriter::kMaxHeld);
  if (a.refused > 0) reports_.Refused(a.refused);
  if (a.taken > 0) {
    Observe(records, a.taken);
    Wake();  // the link sends from memory while the writer writes
  }
  // True only when every record was taken; losses and refusals are reported before returning.
  return a.lost == 0 && a.refused == 0;
}

bool RecordOutbox::AdmitWhole(std::span<const OutRecord> records, DurableHandler durable) {
  const OutboxIndex::Admission a = Take(records, true, std::move(durable));
  // No room means nothing of the batch was taken, and the caller hears it only through false.
  if (!a.room) return false;
  if (a.refused > 0) reports_.Refused(a.refused);
  if (a.taken > 0) {
    Observe(records, a.taken);
    Wake();
  }
  return true;
}

void RecordOutbox::Observe(std::span<const OutRecord> records, std::size_t taken) {
  if (!admitted_) return;
  // Records are taken in order: the valid ones up to the first that the bound turned away.
  for (const OutRecord& r : records) {
    if (taken == 0) break;
    // A record of no valid type does not use up the count: with taken 2 over valid, invalid,
    // valid, valid, the first and third are observed.
    if (!IsRecordOfType(r.typeCode, r.bytes.size())) continue;
    admitted_(r.typeCode, r.bytes);
    --taken;
  }
}

// ---- the link's thread --------------------------------------------------------------------

std::optional<OutFrame> RecordOutbox::NextToSend(std::uint32_t nowTick) {
  // A file found on disk is read here, without the lock; a few bad or vanished files at
  // most before the link gets its turn.
  constexpr int kMaxReadsPerCall = 64;
  for (int reads = 0; reads < kMaxReadsPerCall; ++reads) {
    OutboxIndex::Next next;
    {
      std::lock_guard lock(custody_.mutex);
      next = custody_.index.NextToSend(nowTick);
    }
    // A frame to send, or nothing when there is neither a frame nor a file to read.
    if (next.frame || next.readPath.empty()) return std::move(next.frame);
    const SpoolStore::ReadResult file = store_.Read(next.readPath);
    {
      std::lock_guard lock(custody_.mutex);
      // The index learns every outcome, gone or bad too, before the file is set aside.
      custody_.index.FileRead(next.readId, next.readPath, file.state, file.typeCode, file.record);
      custody_.Publish();
    }
    if (file.state == OutboxIndex::FileState::kBad) {
      std::string target;
      const std::error_code ec = store_.SetAside(next.readPath, target);
      reports_.SetAside(next.readPath, file.why, target, ec);
    }
  }
  return std::nullopt;
}

void RecordOutbox::Settle(std::uint64_t id, bool delivered) {
  OutboxIndex::Settlement s;
  bool due = false;
  {
    std::lock_guard lock(custody_.mutex);
    s = custody_.index.Settle(id, delivered);
    due = custody_.index.HasDue();
    custody_.Publish();
  }
  if (due) writer_.Notify();  // the writer calls the handler
  // The callback and the deletions follow only an acknowledgment.
  if (!s.acknowledged) return;
  if (acknowledged_) acknowledged_(s.typeCode, s.bytes);
  // Failure to delete this path is neither reported nor fed back into the index.
  if (!s.unlinkPath.empty()) (void)store_.Delete(s.unlinkPath);
  if (s.deletePath.empty()) return;
  const std::error_code ec = store_.Delete(s.deletePath);
  bool first = false;
  {
    std::lock_guard lock(custody_.mutex);
    first = custody_.index.FileDeleted(id, s.deletePath, !ec);
    custody_.Publish();
  }
  // Only the first failure for a path, as the index tells it, is reported to the operator.
  if (first) reports_.NotDeleted(s.deletePath, ec);
}

void RecordOutbox::OnLinkUp() {
  {
    std::lock_guard lock(custody_.mutex);
    custody_.index.OnLinkUp();
    custody_.Publish();
  }
  Wake();
}

std::uint32_t RecordOutbox::MsUntilReady(std::uint32_t nowTick) {
  std::lock_guard lock(custody_.mutex);
  return custody_.index.MsUntilReady(nowTick);
}

// ---- figures ------------------------------------------------------------------------------

std::size_t RecordOutbox::Waiting() {
  std::lock_guard lock(custody_.mutex);
  return custody_.index.Waiting();
}

std::size_t RecordOutbox::Held() {
  std::lock_guard lock(custody_.mutex);
  return custody_.index.Held();
}

std::size_t RecordOutbox::Unsent() {
  std::lock_guard lock(custody_.mutex);
  return custody_.index.Unsent();
}

}  // namespace rodirazid
