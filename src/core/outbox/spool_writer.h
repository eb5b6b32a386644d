#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <thread>

#include "core/outbox/custody.h"
#include "core/outbox/outbox_reports.h"
#include "core/outbox/spool_store.h"
#include "core/outbox/spool_watch.h"
#include "platform/clock.h"

namespace rodirazid {

// The outbox's writer thread. It scans the spool directory at start, then writes the records
// the index holds in memory as spool files, a batch at a time; calls the handlers of whole
// batches once they are safe; and takes in the files the watch notices. While the disk
// refuses, the records stay in memory and the writer tries again at its next turn; the
// operator is told once when an outage starts and once when it ends.
//
// It turns at least every kTurnMs, idle or not, and counts each turn
// (DriverCounters::writerTurns), so a supervisor tells a hung writer from an idle one.
//
// Its flags are guarded by the custody lock; its condition variable wakes it for work and
// tells waiters about the ends of its turns.
class SpoolWriter {
 public:
  // Records that the disk has not taken yet are kept in memory up to this count.
  static constexpr std::size_t kMaxHeld = 100000;
  // The longest wait between turns, and so the pace at which a refusing disk is tried again.
  static constexpr std::uint32_t kTurnMs = 1000;
  // The orderly end writes what is still held for at most this long.
  static constexpr std::uint32_t kEndWriteMs = 10000;
  // Files written per batch: a large backlog of held records does not open thousands of
  // descriptors at once.
  static constexpr std::size_t kMaxBatch = 256;

  // `wakeLink` is called, without the custody lock, when the link may have a record to send.
  SpoolWriter(const Clock& clock, Custody& custody, const SpoolStore& store, OutboxReports& reports,
              std::function<void()> wakeLink);
  // Stop().
  ~SpoolWriter();
  SpoolWriter(const SpoolWriter&) = delete;
  SpoolWriter& operator=(const SpoolWriter&) = delete;

  void Start();
  // Writes what is still held, as far as the disk takes it within kEndWriteMs, then ends the
  // thread. Records it could not write are counted in the error log. Idempotent; returns how
  // many records were neither delivered nor written.
  std::size_t Stop();

  // Any thread: the index has new work for the writer (records to write, handlers due).
  void Notify() { cv_.notify_all(); }

  // Waits (bounded) until the start-up scan is done.
  bool WaitForScan(std::uint32_t ms);
  // Waits (bounded) until nothing is held and no handler is due or running.
  bool WaitUntilWritten(std::uint32_t ms);
  // Asks for a turn now, even while the disk refuses, and waits (bounded) until every whole
  // batch is safe and its handler has returned, or that turn failed. True when none is left.
  bool SecureBatches(std::uint32_t ms);
  // Asks for a turn now, even while the disk refuses, and waits (bounded) for it to end.
  // True when nothing is held afterwards.
  bool TurnNow(std::uint32_t ms);

 private:
  void Run(std::stop_token stop);
  void Scan();
  // One batch of writes; false when nothing was to be written.
  bool WriteBatch();
  void CallDurable();
  void TakeFound();
  void EndWrites();
  // Under the lock: asks for a turn, and the count of ended turns that shows it ended.
  std::uint64_t RequestTurn();

  const Clock& clock_;
  Custody& custody_;
  const SpoolStore& store_;
  OutboxReports& reports_;
  const std::function<void()> wakeLink_;
  SpoolWatch watch_;  // writer thread

  std::condition_variable_any cv_;
  // Under custody_.mutex:
  bool scanned_ = false;
  bool busy_ = false;  // in a turn
  std::size_t unwrittenAtEnd_ = 0;
  bool writeNow_ = false;        // a turn was asked for
  bool callingDurable_ = false;  // calling the handlers of safe batches
  bool diskRefused_ = false;     // the last write failed: wait before trying again
  bool outage_ = false;          // reported once per outage, until everything held is written
  std::uint64_t turnsEnded_ = 0;

  std::jthread thread_;
};

}  // namespace rodirazid
