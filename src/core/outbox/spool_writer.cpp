/*
 * Runs the outbox's writer thread. After a start-up scan that fills the index, each turn waits on
 * the condition variable under the custody lock, writes one batch of held records as spool files,
 * calls the handlers of batches that became safe, and takes in files the watch noticed. Index
 * access and flag changes happen under custody_.mutex; disk work, reports and handler calls happen
 * outside it. Waiters on other threads sleep on the same condition variable, which is notified at
 * the end of each turn, after the scan and after handlers ran.
 */
#include "core/outbox/spool_writer.h"

#include <pthread.h>

#include <chrono>
#include <mutex>

#include "core/spool.h"

namespace rodirazid {

SpoolWriter::SpoolWriter(const Clock& clock, Custody& custody, const SpoolStore& store,
                         OutboxReports& reports, std::function<void()> wakeLink)
    : clock_(clock),
      custody_(custody),
      store_(store),
      reports_(reports),
      wakeLink_(std::move(wakeLink)),
      watch_(clock, store) {}

SpoolWriter::~SpoolWriter() { Stop(); }

void SpoolWriter::Start() {
  // The thread captures this; Stop, also called from the destructor, joins it before any member
  // goes away.
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

std::size_t SpoolWriter::Stop() {
  thread_.request_stop();
  cv_.notify_all();
  // A second Stop finds the thread no longer joinable and only returns the count kept from the
  // first.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(custody_.mutex);
  return unwrittenAtEnd_;
}

void SpoolWriter::Run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "spool-writer");
  Scan();
  while (true) {
    {
      // Held records are written at once while the disk takes them; while it refuses, they
      // are tried again at the next turn (or at once when asked).
      std::unique_lock lock(custody_.mutex);
      // The wait ends on a stop request, an asked-for turn, a due handler, or pending writes while
      // the disk last took them; otherwise it times out after kTurnMs, which is how a refusing
      // disk is retried once per turn.
      cv_.wait_for(lock, stop, std::chrono::milliseconds(kTurnMs), [this] {
        const OutboxIndex& index = custody_.index;
        return writeNow_ || index.HasDue() || (index.HasWrites() && !diskRefused_);
      });
      if (stop.stop_requested()) break;
      busy_ = true;
      writeNow_ = false;
      // Every turn counts, idle or not.
      if (custody_.counters != nullptr) ++custody_.counters->writerTurns;
    }
    // Writing comes before calling handlers, so a batch made safe by this turn's writes gets its
    // handler called in the same turn.
    WriteBatch();
    CallDurable();
    TakeFound();
    {
      std::lock_guard lock(custody_.mutex);
      busy_ = false;
      ++turnsEnded_;
    }
    // Woken after turnsEnded_ grew, so TurnNow and SecureBatches can tell that their turn ended.
    cv_.notify_all();
  }
  EndWrites();
}

void SpoolWriter::EndWrites() {
  // An orderly end: what the disk takes now is safe for the next start. A disk that refuses,
  // or is so slow that the end would outlast a service manager's patience, leaves the rest
  // unwritten.
  {
    std::lock_guard lock(custody_.mutex);
    // Marked busy so WaitUntilWritten does not report done while the last batches are still being
    // written.
    busy_ = true;
  }
  const std::uint32_t start = clock_.TickMs();
  // Stops when WriteBatch took nothing, the time is up, the disk refused, or nothing is left to
  // write; 1000 held records take four batches of kMaxBatch.
  while (WriteBatch() && clock_.TickMs() - start < kEndWriteMs) {
    std::lock_guard lock(custody_.mutex);
    if (diskRefused_ || !custody_.index.HasWrites()) break;
  }
  CallDurable();
  std::size_t unwritten = 0;
  {
    std::lock_guard lock(custody_.mutex);
    unwritten = custody_.index.Unwritten();
    unwrittenAtEnd_ = unwritten;
    busy_ = false;
  }
  if (unwritten > 0) reports_.Unwritten();
  cv_.notify_all();
}

void SpoolWriter::Scan() {
  // Watching first: a file put there during the scan is noticed (or found by the scan).
  watch_.Start();
  const SpoolStore::ScanResult found = store_.Scan();
  if (found.recovered + found.removed > 0) reports_.PartFiles(found.recovered, found.removed);
  {
    std::lock_guard lock(custody_.mutex);
    custody_.index.AddScanned(found.files);
    // Set with the index filled under one lock, so a WaitForScan that returns true sees the
    // scanned files.
    scanned_ = true;
    custody_.Publish();
  }
  cv_.notify_all();
  wakeLink_();
}

bool SpoolWriter::WriteBatch() {
  std::vector<OutboxIndex::WriteJob> jobs;
  std::vector<SpoolStore::Job> files;
  bool nameFailed = false;
  {
    std::lock_guard lock(custody_.mutex);
    OutboxIndex& index = custody_.index;
    jobs = index.TakeWrites(kMaxBatch);
    // A name neither in custody nor chosen in this batch; a file of that name made by
    // someone else is found when it is linked into place.
    std::vector<DateTime> times;
    for (const auto& job : jobs) {
      // Only records never placed need a name; one with a path was linked before and only waits
      // for its directory sync.
      if (job.path.empty()) times.push_back(job.admitted);
    }
    const std::vector<std::string> names = store_.Names(
        times, [&index](const std::string& path) { return index.Knows(path); }, nameFailed);
    std::size_t named = 0;
    files.reserve(jobs.size());
    for (const auto& job : jobs) {
      if (!job.path.empty()) {
        files.push_back({job.path, {}, true, {}});  // placed before; its directory sync failed
      } else {
        // Names returns one name per time in the same order, so the running count picks each
        // unplaced job's name.
        files.push_back({names[named++], SpoolFileBytes(job.typeCode, job.record), false, {}});
      }
    }
  }
  if (nameFailed) reports_.NameFailed();
  if (jobs.empty()) return false;

  const SpoolStore::BatchResult result = store_.WriteBatch(files);

  std::vector<OutboxIndex::Written> written;
  written.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // A record counts as written only when placed without error; its path may have gained a "-n"
    // on disk.
    written.push_back({jobs[i].id, files[i].path, files[i].placed && !files[i].ec, files[i].ec});
  }
  OutboxIndex::WritesApplied applied;
  bool startOutage = false;
  bool endOutage = false;
  {
    std::lock_guard lock(custody_.mutex);
    applied = custody_.index.ApplyWrites(written, result.dirEc);
    // Set from every batch, so one successful batch lets the wait in Run take pending writes at
    // once again.
    diskRefused_ = static_cast<bool>(applied.failure);
    if (applied.failure && !outage_) {
      outage_ = true;
      startOutage = true;
    } else if (!applied.failure && applied.anyWritten && outage_ && custody_.index.Held() == 0) {
      outage_ = false;
      endOutage = true;
    }
    custody_.Publish();
  }
  // Deletions run after the lock is dropped and their failures are ignored here.
  for (const std::string& path : applied.deleteNow) (void)store_.Delete(path);
  if (result.madeDir) reports_.DirectoryMade();
  if (startOutage) reports_.OutageStarted(applied.failure, kMaxHeld);
  if (endOutage) reports_.OutageEnded();
  return true;
}

void SpoolWriter::CallDurable() {
  std::vector<DurableHandler> due;
  {
    std::lock_guard lock(custody_.mutex);
    due = custody_.index.TakeDue();
    // Stays true while the handlers run, so SecureBatches does not count batches as safe before
    // their handlers returned.
    callingDurable_ = !due.empty();
  }
  for (DurableHandler& handler : due) {
    if (handler) handler();
  }
  if (due.empty()) return;
  {
    std::lock_guard lock(custody_.mutex);
    callingDurable_ = false;
  }
  cv_.notify_all();
}

void SpoolWriter::TakeFound() {
  bool any = false;
  for (const std::string& path : watch_.Read()) {
    {
      std::lock_guard lock(custody_.mutex);
      // Stat runs without the lock, so AddFound decides again under it whether the file is new.
      if (custody_.index.Knows(path)) continue;  // ours, mostly
    }
    const std::optional<FoundFile> file = store_.Stat(path);
    if (!file) continue;
    std::lock_guard lock(custody_.mutex);
    if (!custody_.index.AddFound(*file)) continue;
    custody_.Publish();
    any = true;
  }
  if (any) wakeLink_();
}

// ---- waits --------------------------------------------------------------------------------

bool SpoolWriter::WaitForScan(std::uint32_t ms) {
  std::unique_lock lock(custody_.mutex);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return scanned_; });
}

bool SpoolWriter::WaitUntilWritten(std::uint32_t ms) {
  std::unique_lock lock(custody_.mutex);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] {
    return scanned_ && custody_.index.Held() == 0 && !custody_.index.HasDue() && !busy_;
  });
}

std::uint64_t SpoolWriter::RequestTurn() {
  writeNow_ = true;
  cv_.notify_all();
  // With 7 turns ended and the writer idle, 8 shows the next turn ended; while busy it is 9, since
  // the running turn may have taken its work before this request.
  return turnsEnded_ + (busy_ ? 2 : 1);  // a turn that began after this
}

bool SpoolWriter::SecureBatches(std::uint32_t ms) {
  std::unique_lock lock(custody_.mutex);
  const auto secured = [this] {
    return !custody_.index.HasOpenBatches() && !custody_.index.HasDue() && !callingDurable_;
  };
  if (secured()) return true;
  const std::uint64_t after = RequestTurn();
  cv_.wait_for(lock, std::chrono::milliseconds(ms),
               [&] { return secured() || (diskRefused_ && turnsEnded_ >= after); });
  return secured();
}

bool SpoolWriter::TurnNow(std::uint32_t ms) {
  std::unique_lock lock(custody_.mutex);
  const std::uint64_t after = RequestTurn();
  cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return turnsEnded_ >= after; });
  // Answers from the held count whether or not the turn ended within ms.
  return custody_.index.Held() == 0;
}

}  // namespace rodirazid
