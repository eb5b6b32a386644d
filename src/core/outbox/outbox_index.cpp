#include "core/outbox/outbox_index.h"

#include <limits>

#include "core/spool.h"

namespace rodirazid {

// ---- admission ----------------------------------------------------------------------------

OutboxIndex::Admission OutboxIndex::Admit(std::span<const OutRecord> records, DateTime now,
                                          std::size_t maxHeld, bool linkDown, bool whole,
                                          DurableHandler durable) {
  Admission a;
  std::size_t valid = 0;
  for (const OutRecord& r : records) valid += IsRecordOfType(r.typeCode, r.bytes.size()) ? 1 : 0;
  if (whole && held_ + valid > maxHeld) {
    a.room = false;
    return a;
  }
  std::uint64_t batch = 0;
  if (whole) {
    if (valid == 0) {
      if (durable) due_.push_back(std::move(durable));  // nothing to keep: safe at once
    } else {
      batch = nextBatch_++;
      batches_[batch] = {valid, std::move(durable)};
    }
  }
  for (const OutRecord& r : records) {
    // Only records travel through here: nothing admitted can make the link send a command.
    if (!IsRecordOfType(r.typeCode, r.bytes.size())) {
      ++a.refused;
      continue;
    }
    if (held_ >= maxHeld) {
      ++a.lost;
      continue;
    }
    const std::uint64_t id = nextId_++;
    Entry e;
    e.typeCode = r.typeCode;
    e.bytes = r.bytes;
    e.admitted = now;
    e.batch = batch;
    e.live = true;
    e.toWrite = true;
    if (linkDown) CountSpooled(e);
    entries_.emplace(id, std::move(e));
    live_.push_back(id);
    toWrite_.push_back(id);
    ++held_;
    ++figures_.waiting;
    ++a.taken;
  }
  figures_.lost += a.lost;
  return a;
}

void OutboxIndex::CountSpooled(Entry& e) {
  if (e.counted) return;
  e.counted = true;
  ++figures_.spooled;
}

void OutboxIndex::Secured(Entry& e) {
  if (e.batch == 0) return;
  const auto it = batches_.find(e.batch);
  e.batch = 0;
  if (it == batches_.end() || --it->second.left > 0) return;
  due_.push_back(std::move(it->second.durable));
  batches_.erase(it);
}

std::vector<DurableHandler> OutboxIndex::TakeDue() {
  std::vector<DurableHandler> due;
  due.swap(due_);
  return due;
}

// ---- the link -----------------------------------------------------------------------------

std::map<std::uint64_t, OutboxIndex::Entry>::const_iterator OutboxIndex::FirstWaiting() const {
  auto it = entries_.begin();
  while (it != entries_.end() && (it->second.live || it->second.delivered)) ++it;
  return it;
}

OutboxIndex::Next OutboxIndex::NextToSend(std::uint32_t nowTick) {
  Next next;
  if (inFlight_ != 0) return next;
  while (!live_.empty()) {
    const std::uint64_t id = live_.front();
    live_.pop_front();
    const auto it = entries_.find(id);
    if (it == entries_.end() || it->second.delivered || !it->second.live) continue;
    it->second.live = false;
    inFlight_ = id;
    next.frame = OutFrame{id, it->second.typeCode, it->second.bytes, false};
    return next;
  }
  const auto it = FirstWaiting();
  if (it == entries_.end()) return next;
  const std::uint64_t id = it->first;
  if (id == replayId_ && nowTick - replaySentTick_ < kResendMs) return next;
  if (it->second.bytes.empty()) {
    next.readId = id;
    next.readPath = it->second.path;
    return next;
  }
  replayId_ = id;
  replaySentTick_ = nowTick;
  inFlight_ = id;
  next.frame = OutFrame{id, it->second.typeCode, it->second.bytes, true};
  return next;
}

void OutboxIndex::FileRead(std::uint64_t id, const std::string& path, FileState state,
                           std::uint32_t typeCode, std::span<const std::uint8_t> record) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (state == FileState::kRecord) {
    it->second.typeCode = typeCode;
    it->second.bytes.assign(record.begin(), record.end());
    return;
  }
  byPath_.erase(path);
  if (state == FileState::kBad) forgotten_.insert(path);  // not taken in again if kept
  entries_.erase(it);
  --figures_.waiting;
}

OutboxIndex::Settlement OutboxIndex::Settle(std::uint64_t id, bool delivered) {
  Settlement s;
  if (inFlight_ == id) inFlight_ = 0;
  const auto it = entries_.find(id);
  if (it == entries_.end() || it->second.delivered) return s;
  Entry& e = it->second;
  if (!delivered) {
    CountSpooled(e);
    return s;  // it waits, oldest first, for a replay
  }
  if (replayId_ == id) replayId_ = 0;  // the next file goes at once
  --figures_.waiting;
  ++figures_.acknowledged;
  s.acknowledged = true;
  s.typeCode = e.typeCode;
  s.bytes = e.bytes;
  Secured(e);
  e.delivered = true;
  if (e.writing) {
    // The writer has it: the file is deleted once placed, or the write dropped.
  } else if (e.toWrite) {
    // Held in memory (or placed but not yet synced into the directory): nothing to keep.
    s.unlinkPath = e.path;
    --held_;
    if (!e.path.empty()) byPath_.erase(e.path);
    entries_.erase(it);
  } else {
    // Stays in the index until its file is gone, so the watch cannot take the file for a new
    // one. Only the link hands records out, so nobody sends it meanwhile.
    s.deletePath = e.path;
  }
  return s;
}

bool OutboxIndex::FileDeleted(std::uint64_t id, const std::string& path, bool deleted) {
  entries_.erase(id);
  byPath_.erase(path);
  if (deleted) {
    deleteRefusedShown_ = false;  // a later refusal is news again
    return false;
  }
  // Delivered but still on disk (a read-only directory, say): never sent again in this run,
  // so the replay goes on with the next file. A restart sends it once more.
  forgotten_.insert(path);
  const bool first = !deleteRefusedShown_;
  deleteRefusedShown_ = true;
  return first;
}

void OutboxIndex::OnLinkUp() {
  // Records that waited for the link are spool files like any other: they go oldest first
  // and need the server's acknowledgement.
  for (const std::uint64_t id : live_) {
    const auto it = entries_.find(id);
    if (it == entries_.end()) continue;
    it->second.live = false;
    CountSpooled(it->second);
  }
  live_.clear();
  replayId_ = 0;
}

std::uint32_t OutboxIndex::MsUntilReady(std::uint32_t nowTick) const {
  constexpr std::uint32_t kNever = std::numeric_limits<std::uint32_t>::max();
  if (inFlight_ != 0) return kNever;
  if (!live_.empty()) return 0;
  const auto it = FirstWaiting();
  if (it == entries_.end()) return kNever;
  if (it->first != replayId_) return 0;
  const std::uint32_t since = nowTick - replaySentTick_;
  return since >= kResendMs ? 0 : kResendMs - since;
}

// ---- the writer ---------------------------------------------------------------------------

std::vector<OutboxIndex::WriteJob> OutboxIndex::TakeWrites(std::size_t max) {
  std::vector<WriteJob> jobs;
  while (!toWrite_.empty() && jobs.size() < max) {
    const std::uint64_t id = toWrite_.front();
    toWrite_.pop_front();
    const auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.toWrite || it->second.writing) continue;
    Entry& e = it->second;
    e.writing = true;
    jobs.push_back({id, e.typeCode, e.bytes, e.admitted, e.path});
  }
  return jobs;
}

OutboxIndex::WritesApplied OutboxIndex::ApplyWrites(std::span<const Written> written,
                                                    std::error_code dirEc) {
  WritesApplied out;
  for (const Written& w : written) {
    const auto it = entries_.find(w.id);
    if (it == entries_.end()) continue;
    Entry& e = it->second;
    e.writing = false;
    if (e.delivered) {
      // Acknowledged meanwhile: nothing to keep on disk.
      if (w.placed) out.deleteNow.push_back(w.path);
      if (!e.path.empty()) byPath_.erase(e.path);
      --held_;
      entries_.erase(it);
      continue;
    }
    // A placed file keeps its name even while its directory sync fails: written twice, it
    // would reach the server twice.
    if (w.placed && e.path.empty()) {
      e.path = w.path;
      byPath_[w.path] = w.id;
    }
    if (w.ec || dirEc) {
      out.failure = w.ec ? w.ec : dirEc;
      continue;
    }
    out.anyWritten = true;
    e.toWrite = false;
    --held_;
    Secured(e);
  }
  // What failed goes back to the front, in its order, for the next try.
  for (auto w = written.rbegin(); w != written.rend(); ++w) {
    const auto it = entries_.find(w->id);
    if (it != entries_.end() && it->second.toWrite) toWrite_.push_front(w->id);
  }
  return out;
}

bool OutboxIndex::Knows(const std::string& path) const {
  return byPath_.count(path) != 0 || forgotten_.count(path) != 0;
}

std::size_t OutboxIndex::Unwritten() const {
  std::size_t n = 0;
  for (const auto& [id, e] : entries_) n += e.toWrite && !e.delivered ? 1 : 0;
  return n;
}

// ---- files found on disk ------------------------------------------------------------------

void OutboxIndex::AddScanned(std::span<const FoundFile> files) {
  std::uint64_t id = 1;
  for (const FoundFile& f : files) {
    if (byPath_.count(f.path) != 0) continue;
    Entry e;
    e.path = f.path;
    e.admitted = f.time;
    byPath_[f.path] = id;
    entries_.emplace(id++, std::move(e));
    ++figures_.waiting;
  }
}

bool OutboxIndex::AddFound(const FoundFile& file) {
  if (Knows(file.path)) return false;
  const std::uint64_t id = nextId_++;
  Entry e;
  e.path = file.path;
  e.admitted = file.time;
  byPath_[file.path] = id;
  entries_.emplace(id, std::move(e));
  ++figures_.waiting;
  return true;
}

OutboxFigures OutboxIndex::Figures() const {
  OutboxFigures f = figures_;
  f.oldestWaiting = 0.0;
  for (const auto& [id, e] : entries_) {
    if (e.delivered) continue;  // only a batch being written holds these
    f.oldestWaiting = e.admitted;
    break;
  }
  return f;
}

}  // namespace rodirazid
