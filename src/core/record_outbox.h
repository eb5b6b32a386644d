#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/driver_view.h"
#include "core/outbox/custody.h"
#include "core/outbox/outbox_index.h"
#include "core/outbox/outbox_reports.h"
#include "core/outbox/spool_store.h"
#include "core/outbox/spool_writer.h"
#include "core/status_figures.h"
#include "platform/clock.h"
#include "platform/durable_file.h"

namespace rodirazid {

// The one owner of every record from its admission (the CSM's ACK, the station message's
// decode) to the server's acknowledgement of that record's own frame.
//
// Admit takes custody of a batch and returns at once: the link may send the records from
// memory straight away, and the writer makes each a ".dd8" spool file in PathForSoob (the
// spool file's usual name and bytes), whether the link is up or not. The link takes records
// from here (NextToSend) and reports the outcome of the exchange that carried each (Settle):
// a delivered record's file is deleted, any other outcome keeps it for a later try.
//
// A record enters custody once, whatever the disk does: nobody admits it again. While the
// disk refuses, records wait in memory (up to kMaxHeld) and are sent meanwhile. A source
// that keeps a durable copy of its own until the outbox has one (the CSM queue file) admits
// with AdmitWhole and is told when the batch is safe, and then lets its copy go. A station
// record has no copy elsewhere: beyond the memory bound it is lost and reported.
//
// The parts (core/outbox/): the index (order, pacing, what is held), the spool store (the
// files), the writer (the thread, the outage hold, the memory bound), the watch (files put
// there from outside) and the reports (the operator's lines). This class connects them and
// keeps the figures the window reads (SetCounters) as records move.
//
// Threads:
//  - Admit, AdmitWhole: any thread (the main thread in the program); they take the lock for
//    a moment and never wait for the disk. The admitted-record observer runs there.
//  - NextToSend, Settle, OnLinkUp, MsUntilReady: the link's thread, one call at a time; it
//    reads, deletes and sets aside spool files there. The acknowledged-record observer runs
//    there.
//  - The writer's thread (started by the constructor): the start-up scan, the writes, the
//    watch, and the handlers of AdmitWhole.
//  - Setters: before the first record. Figures and waits: any thread.
// Locks, in the only order they nest: readyMutex_ (held while the ready handler runs, and
// never taken under another), then the custody lock (the index, the writer's flags), then
// DriverCounters' wake lock (Changed(), which only posts). The reports' lock is taken alone.
// No handler, observer or reporter is called with the custody lock held.
class RecordOutbox {
 public:
  using FailureReporter = OutboxReports::Reporter;
  // Sees one record: its type code and bytes, valid during the call.
  using RecordObserver =
      std::function<void(std::uint32_t typeCode, std::span<const std::uint8_t> bytes)>;
  using DurableHandler = rodirazid::DurableHandler;

  static constexpr std::uint32_t kResendMs = OutboxIndex::kResendMs;
  static constexpr std::size_t kMaxHeld = SpoolWriter::kMaxHeld;

  // Starts the writer thread, which first scans `pathForSoob` (a plain prefix: a directory
  // is written with a trailing "/"). Every step of a spool write asks `faults` first (tests).
  RecordOutbox(const Clock& clock, std::string pathForSoob, std::string errorLogPath,
               DiskFaultHook faults = {});
  // Writes what is still waiting for the disk, as far as the disk takes it within
  // SpoolWriter::kEndWriteMs, then stops the thread.
  ~RecordOutbox();
  // The same end, asked for by the program while it can still tell the operator: returns how
  // many records were neither delivered nor written to disk, which end with the process.
  // Main thread, once no record is admitted any more. Idempotent.
  std::size_t Stop() { return writer_.Stop(); }
  RecordOutbox(const RecordOutbox&) = delete;
  RecordOutbox& operator=(const RecordOutbox&) = delete;

  // Lines made before it is set (the start-up scan's) wait for it.
  void SetFailureReporter(FailureReporter reporter) { reports_.SetReporter(std::move(reporter)); }
  // Called (without any lock of the outbox held) whenever a record may have become ready to
  // send: the link wakes its thread. Once this returns, the old handler is not running.
  void SetReadyHandler(std::function<void()> handler);
  // The figures kept as records move: waiting, oldestWaiting, lost, writerTurns,
  // acknowledged, and spooled (records that had to wait on disk for the server: admitted
  // while `linkUp` said the link was down, or not delivered by the exchange that first
  // carried them). `linkUp` may be empty.
  void SetCounters(DriverCounters* counters, std::function<bool()> linkUp);
  // Observers for the window's table of recent alarms: each record taken into custody, and
  // each record the server acknowledged. Either may be empty.
  void SetAdmittedObserver(RecordObserver observer) { admitted_ = std::move(observer); }
  void SetAcknowledgedObserver(RecordObserver observer) { acknowledged_ = std::move(observer); }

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

  // ---- the link's thread ----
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
  std::uint32_t MsUntilReady(std::uint32_t nowTick);

  // ---- figures and waits ----
  // Records in custody (on disk or held in memory) and not yet acknowledged.
  std::size_t Waiting();
  // Records that the disk has not taken yet.
  std::size_t Held();
  // Records admitted and not yet given to the link for their first exchange.
  std::size_t Unsent();
  // Waits (bounded) until the start-up scan is done. Tests and benchmarks.
  bool WaitForScan(std::uint32_t ms) { return writer_.WaitForScan(ms); }
  // Waits (bounded) until the writer has nothing to write and no durable handler to call.
  // Tests and benchmarks.
  bool WaitUntilWritten(std::uint32_t ms) { return writer_.WaitUntilWritten(ms); }
  // Asks the writer for a turn now, even while the disk refuses (rather than at its own
  // pace), and waits (bounded) for the turn to end. True when nothing is held afterwards.
  // Tests.
  bool WriteNow(std::uint32_t ms) { return writer_.TurnNow(ms); }
  // The orderly end: asks the writer for a turn now, even while the disk refuses, and waits
  // (bounded) until every batch taken by AdmitWhole is safe and its handler has returned, or
  // that turn failed. True when none is left: its source may then close its own copy
  // without keeping any of them.
  bool SecureBatches(std::uint32_t ms) { return writer_.SecureBatches(ms); }

  const std::string& PathForSoob() const { return store_.Prefix(); }

 private:
  // Both admissions; `whole` refuses the batch rather than lose part of it.
  OutboxIndex::Admission Take(std::span<const OutRecord> records, bool whole,
                              DurableHandler durable);
  // Tells the admitted-record observer of the first `taken` valid records of a batch.
  void Observe(std::span<const OutRecord> records, std::size_t taken);
  void Wake();

  const Clock& clock_;
  OutboxReports reports_;
  const SpoolStore store_;
  Custody custody_;
  std::mutex readyMutex_;  // held while ready_ runs
  std::function<void()> ready_;
  // Set before the first record and only read afterwards.
  std::function<bool()> linkUp_;
  RecordObserver admitted_;
  RecordObserver acknowledged_;
  // Last: its thread ends before anything it uses goes.
  SpoolWriter writer_;
};

}  // namespace rodirazid
