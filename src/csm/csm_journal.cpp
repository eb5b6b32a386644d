/*
 * Keeps the received CSM messages that are not yet handed on in a file of fixed-size records. A
 * side file ("<queue>.consumed") tells which records were handed on: a count from the head, plus
 * the positions of records handed on out of order further along. Indices are logical: base_ is the
 * index at file offset 0, head_ the first record not handed on, appended_ the next index to write,
 * and ahead_ the handed-on indices past head_. Open reads both files once, returns the waiting
 * records and compacts where it can. Append, Consume and Finish then keep the files in step under
 * mutex_.
 */
#include "csm/csm_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/byte_io.h"
#include "platform/durable_file.h"

namespace rodirazid {
namespace {

constexpr std::size_t kRecord = TChannelEvent::kSize;
constexpr std::uint8_t kMarkerMagic[4] = {'R', 'Q', 'C', '1'};

std::error_code LastError() { return {errno, std::generic_category()}; }

std::string Why(std::error_code ec) { return ec.message(); }

// A 32-bit multiply-xor hash over the bytes, which exposes a torn or altered side file.
std::uint32_t Checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t h = 2166136261u;
  for (std::uint8_t b : bytes) h = (h ^ b) * 16777619u;
  return h;
}

// The side file: "RQC1", the handed-on count from the head (u64), the number of handed-on
// records further on (u32), their positions (u64 each), and a checksum of all before it.
std::vector<std::uint8_t> PackMarker(std::uint64_t head, const std::vector<std::uint64_t>& ahead) {
  // The size is 4 + 8 + 4 + 8 per position + 4, so two positions give 36 bytes. Each u64 is
  // written as its low u32, then its high one.
  std::vector<std::uint8_t> out(4 + 8 + 4 + 8 * ahead.size() + 4);
  std::copy(std::begin(kMarkerMagic), std::end(kMarkerMagic), out.begin());
  std::span<std::uint8_t> s(out);
  PutU32(s, 4, static_cast<std::uint32_t>(head));
  PutU32(s, 8, static_cast<std::uint32_t>(head >> 32));
  PutU32(s, 12, static_cast<std::uint32_t>(ahead.size()));
  for (std::size_t i = 0; i < ahead.size(); ++i) {
    PutU32(s, 16 + 8 * i, static_cast<std::uint32_t>(ahead[i]));
    PutU32(s, 20 + 8 * i, static_cast<std::uint32_t>(ahead[i] >> 32));
  }
  PutU32(s, out.size() - 4, Checksum(s.first(out.size() - 4)));
  return out;
}

bool UnpackMarker(std::span<const std::uint8_t> in, std::uint64_t& head,
                  std::vector<std::uint64_t>& ahead) {
  // Twenty bytes is a side file with no positions. Beyond that the size must match the count
  // exactly, and the checksum covers everything before the last four bytes.
  if (in.size() < 20 || !std::equal(std::begin(kMarkerMagic), std::end(kMarkerMagic), in.begin()))
    return false;
  const std::uint32_t n = GetU32(in, 12);
  if (in.size() != 20 + 8 * static_cast<std::size_t>(n)) return false;
  if (GetU32(in, in.size() - 4) != Checksum(in.first(in.size() - 4))) return false;
  head = GetU32(in, 4) | static_cast<std::uint64_t>(GetU32(in, 8)) << 32;
  ahead.clear();
  for (std::size_t i = 0; i < n; ++i)
    ahead.push_back(GetU32(in, 16 + 8 * i) | static_cast<std::uint64_t>(GetU32(in, 20 + 8 * i))
                                                 << 32);
  return true;
}

}  // namespace

CsmJournal::CsmJournal(std::string queueFileName)
    : path_(std::move(queueFileName)), markerPath_(path_ + ".consumed") {}

CsmJournal::~CsmJournal() {
  if (fd_ >= 0) close(fd_);
}

std::vector<CsmJournal::Entry> CsmJournal::Open(const Reporter& report) {
  std::lock_guard lock(mutex_);
  std::vector<std::uint8_t> bytes;  // whole records of the file
  std::string problem;
  bool regular = true;
  struct stat st {};
  // A missing queue file is no problem: nothing waits.
  const bool exists = stat(path_.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    regular = false;
    problem = S_ISDIR(st.st_mode) ? "это каталог, а не файл" : "это не обычный файл";
  } else if (exists) {
    std::error_code ec;
    const int fd = DurableFiles::Open(path_, O_RDONLY, ec);
    if (fd < 0) {
      problem = "не открывается: " + Why(ec);
    } else {
      // Reads up to 64 records at a time. A record split across two reads stays at the start of
      // block for the next read: holding 2.5 records moves 2 into bytes and keeps the half.
      std::uint8_t block[kRecord * 64];
      std::size_t held = 0;
      for (off_t at = 0;;) {
        std::size_t n = 0;
        if (const std::error_code re =
                ReadAt(fd, std::span(block + held, sizeof block - held), at, n)) {
          problem = "ошибка чтения: " + Why(re);
          break;
        }
        if (n == 0) break;
        at += static_cast<off_t>(n);
        held += n;
        const std::size_t whole = held - held % kRecord;
        bytes.insert(bytes.end(), block, block + whole);
        std::move(block + whole, block + held, block);
        held -= whole;
        // Records past kMaxFileRecords are cut off, which counts as a problem and leads to the
        // rewrite below.
        if (bytes.size() >= kMaxFileRecords * kRecord) {
          bytes.resize(kMaxFileRecords * kRecord);
          problem = "слишком много записей";
          break;
        }
      }
      close(fd);
      // A trailing partial record is dropped, and this too counts as a problem.
      if (problem.empty() && held != 0) problem = "неполная запись в конце файла";
    }
  }
  const std::uint64_t count = bytes.size() / kRecord;

  // What the side file says was handed on; anything doubtful counts as not handed on.
  std::uint64_t head = 0;
  std::vector<std::uint64_t> ahead;
  struct stat ms {};
  // lstat is used, so a link at the side-file name is seen as a link, not followed.
  markerPresent_ = lstat(markerPath_.c_str(), &ms) == 0;
  if (markerPresent_) {
    bool good = false;
    // The side file counts only if it is a regular file under 1 MiB, is read whole and well
    // formed, and every claim lies within the records read: head at most count, and each position
    // from head to count - 1.
    if (S_ISREG(ms.st_mode) && ms.st_size < 1 << 20) {
      std::error_code ec;
      const int fd = DurableFiles::Open(markerPath_, O_RDONLY, ec);
      if (fd >= 0) {
        std::vector<std::uint8_t> m(static_cast<std::size_t>(ms.st_size));
        std::size_t got = 0;
        good = !ReadAt(fd, m, 0, got) && got == m.size() && UnpackMarker(m, head, ahead) &&
               head <= count;
        for (std::uint64_t i : ahead) good = good && i >= head && i < count;
        close(fd);
      }
    }
    if (!S_ISREG(ms.st_mode)) {
      // Not ours to remove: keep it aside, so the name is free for the side file.
      std::string aside;
      // Once set aside, nothing occupies the name any longer, so no side file counts as present.
      if (!SetAside(markerPath_, aside)) markerPresent_ = false;
    }
    // In doubt, every record from the start waits again: records are given twice rather than lost.
    if (!good) {
      head = 0;
      ahead.clear();
      report("Файл \"" + markerPath_ +
                 "\" не прочитан: сообщения ЦСМ из файла очереди будут переданы, возможно, "
                 "повторно",
             false);
    }
  }
  // A file set aside for a problem still holds its whole records at their places, so the
  // side file's claims stay true for them.

  // Records not handed on, and the file's state in case it cannot be rewritten.
  std::vector<Entry> waiting;
  std::vector<std::uint8_t> waitingBytes;
  std::set<std::uint64_t> aheadSet(ahead.begin(), ahead.end());
  // The waiting records run from head up, skipping the positions handed on ahead. waitingBytes
  // holds the file they would make.
  for (std::uint64_t i = head; i < count; ++i) {
    if (aheadSet.count(i) != 0) continue;
    const auto rec = std::span<const std::uint8_t>(bytes).subspan(i * kRecord, kRecord);
    waiting.push_back({i, TChannelEvent::Unpack(rec.first<kRecord>())});
    waitingBytes.insert(waitingBytes.end(), rec.begin(), rec.end());
  }
  bytes.clear();
  bytes.shrink_to_fit();

  if (!problem.empty()) {
    // Keep the original bytes under another name, then write the whole records afresh.
    std::string aside;
    const std::error_code asideEc = SetAside(path_, aside, /*keepName=*/regular);
    const bool kept = !asideEc;
    bool replaced = false;
    // A rewrite is tried only after the original bytes were kept, so a failing rewrite cannot lose
    // them.
    const std::error_code ec = kept ? Rewrite(waitingBytes, replaced) : std::error_code{};
    report("Файл очереди ЦСМ \"" + path_ + "\": " + problem +
               "; прочитано записей: " + std::to_string(waiting.size()) +
               (kept ? "; файл сохранён как \"" + aside + "\""
                     : "; файл не переименован: " + Why(asideEc)) +
               (ec ? "; новый файл очереди не записан: " + Why(ec) : ""),
           true);
    // With no usable file, fd_ stays -1, so Append refuses. The records are numbered 0..n - 1 as
    // if a fresh file held them.
    if (!kept || ec) {
      // Appends are impossible: the channel refuses frames, and the records read are kept
      // in memory and written at the end.
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
      head_ = base_ = 0;
      ahead_.clear();
      appended_ = waiting.size();
      for (std::size_t i = 0; i < waiting.size(); ++i) waiting[i].index = i;
      report("Сообщения ЦСМ не принимаются: файл очереди \"" + path_ + "\" не годится", false);
      return waiting;
    }
  } else if (head != 0 || !ahead.empty() || markerPresent_) {
    // Anything handed on, or a leftover side file, leads to a rewrite that holds only the waiting
    // records and needs no side file.
    bool replaced = false;
    const std::error_code ec = Rewrite(waitingBytes, replaced);
    // A failure before the replacement leaves the old file in place. The claims read are taken
    // over, and each record keeps its file position as its index.
    if (ec && !replaced) {
      // Go on with the file as it is, the side file's claims taken over as they were.
      base_ = 0;
      appended_ = count;
      head_ = head;
      ahead_ = std::move(aheadSet);
      overtaken_ = ahead_.size();
      std::error_code oe;
      if (fd_ < 0) oe = OpenForAppend();
      report("Файл очереди ЦСМ \"" + path_ + "\" не переписан: " + Why(ec), false);
      if (oe)
        report("Сообщения ЦСМ не принимаются: файл очереди \"" + path_ + "\": " + Why(oe), false);
      return waiting;  // the records keep their positions in the file as indices
    }
    // The file was replaced but not reopened: fd_ is -1, so appends are refused.
    if (ec)
      report("Сообщения ЦСМ не принимаются: файл очереди \"" + path_ + "\": " + Why(ec), false);
  } else {
    // A file with no side file is used as it is, and every record read waits.
    const std::error_code ec = OpenForAppend();
    if (ec)
      report("Сообщения ЦСМ не принимаются: файл очереди \"" + path_ + "\": " + Why(ec), false);
  }
  // The file now holds exactly the waiting records in order, so each index equals its position.
  base_ = head_ = 0;
  appended_ = waiting.size();
  ahead_.clear();
  for (std::size_t i = 0; i < waiting.size(); ++i) waiting[i].index = i;
  return waiting;
}

std::error_code CsmJournal::OpenForAppend() {
  if (fd_ >= 0) close(fd_);
  std::error_code ec;
  bool created = false;
  fd_ = DurableFiles::Open(path_, O_RDWR | O_CREAT, ec, &created);
  // The directory of a newly created file is synced so that its entry survives a crash.
  if (fd_ >= 0 && created) (void)disk_.SyncDirectory(DirectoryOf(path_));
  return ec;
}

std::error_code CsmJournal::WriteTemp(const std::string& temp,
                                      std::span<const std::uint8_t> bytes) {
  (void)unlink(temp.c_str());  // a leftover, whatever it is, must not be opened
  std::error_code ec;
  const int fd = disk_.Create(temp, ec);
  if (fd < 0) return ec;
  ec = disk_.Write(fd, bytes, 0);
  if (!ec) ec = disk_.Sync(fd);
  close(fd);
  // A failed temp file is removed so it is never taken for a complete one.
  if (ec) (void)unlink(temp.c_str());
  return ec;
}

std::error_code CsmJournal::Rewrite(std::span<const std::uint8_t> bytes, bool& replaced) {
  replaced = false;
  const std::string temp = path_ + ".part";
  std::error_code ec = WriteTemp(temp, bytes);
  if (ec) return ec;
  // The side file goes before the replacement. A crash between the two then leaves the old file
  // with no claims, so its records are given again. A side file left over the new file would
  // instead name positions that file no longer has.
  ec = RemoveMarker();
  if (!ec) ec = disk_.Replace(temp, path_);
  if (ec) {
    (void)unlink(temp.c_str());
    return ec;
  }
  (void)disk_.SyncDirectory(DirectoryOf(path_));
  // replaced is true from here even if reopening fails: the old positions are gone.
  replaced = true;
  return OpenForAppend();
}

std::error_code CsmJournal::RemoveMarker() {
  if (!markerPresent_) return {};
  // A side file that is already gone counts as removed.
  if (unlink(markerPath_.c_str()) != 0 && errno != ENOENT) return LastError();
  (void)disk_.SyncDirectory(DirectoryOf(markerPath_));
  markerPresent_ = false;
  return {};
}

std::error_code CsmJournal::WriteMarker() {
  // With nothing claimed, the side file is removed instead of written.
  if (head_ == base_ && ahead_.empty()) return RemoveMarker();
  std::vector<std::uint64_t> ahead;
  ahead.reserve(ahead_.size());
  // Positions are stored relative to base_, as positions in the current file, which is what Open
  // checks them against.
  for (std::uint64_t i : ahead_) ahead.push_back(i - base_);
  const std::string temp = markerPath_ + ".part";
  // A temp file plus a replace means a crash leaves either the old side file or the new one, each
  // whole.
  std::error_code ec = WriteTemp(temp, PackMarker(head_ - base_, ahead));
  if (!ec) ec = disk_.Replace(temp, markerPath_);
  if (ec) {
    (void)unlink(temp.c_str());
    return ec;
  }
  (void)disk_.SyncDirectory(DirectoryOf(markerPath_));
  markerPresent_ = true;
  return {};
}

std::error_code CsmJournal::Append(const TChannelEvent& record, std::uint64_t& index) {
  std::lock_guard lock(mutex_);
  if (finished_ || fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  const auto packed = record.Pack();
  // The offset is the record's file position: with base_ 10 and appended_ 13 it is 3 records in.
  const auto at = static_cast<off_t>((appended_ - base_) * kRecord);
  std::error_code ec = disk_.Write(fd_, packed, at);
  // The record counts only after the sync, and appended_ advances only on success.
  if (!ec) ec = disk_.Sync(fd_);
  if (ec) {
    // A piece of the record may be there; the next append writes over it in any case.
    (void)ftruncate(fd_, at);
    return ec;
  }
  index = appended_++;
  return {};
}

// Its callers (Consume, Finish) hold mutex_. Reads every record from head_ to appended_ and drops
// those in ahead_; a short read counts as an I/O error.
std::error_code CsmJournal::ReadWaiting(std::vector<std::uint8_t>& out) const {
  out.clear();
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  const std::uint64_t from = head_ - base_, to = appended_ - base_;
  out.resize((to - from) * kRecord);
  std::size_t got = 0;
  if (const std::error_code ec = ReadAt(fd_, out, static_cast<off_t>(from * kRecord), got))
    return ec;
  if (got != out.size()) return std::make_error_code(std::errc::io_error);
  if (ahead_.empty()) return {};
  std::vector<std::uint8_t> kept;
  kept.reserve(out.size());
  for (std::uint64_t i = head_; i < appended_; ++i) {
    if (ahead_.count(i) != 0) continue;
    const auto at = (i - head_) * kRecord;
    kept.insert(kept.end(), out.begin() + static_cast<std::ptrdiff_t>(at),
                out.begin() + static_cast<std::ptrdiff_t>(at + kRecord));
  }
  out.swap(kept);
  return {};
}

std::error_code CsmJournal::Consume(std::span<const std::uint64_t> indices) {
  std::lock_guard lock(mutex_);
  // Indices already past or never appended are ignored, and the set absorbs repeats.
  for (std::uint64_t i : indices)
    if (i >= head_ && i < appended_) ahead_.insert(i);
  // Example: with head_ 5 and ahead_ {6, 7}, consuming 5 adds it, and head_ walks to 8, leaving
  // ahead_ empty.
  while (!ahead_.empty() && *ahead_.begin() == head_) {
    ahead_.erase(ahead_.begin());
    ++head_;
  }
  overtaken_ = ahead_.size();
  // With no file, or after Finish, the claims are kept in memory only.
  if (fd_ < 0 || finished_) return {};
  if (head_ == appended_ && ahead_.empty()) {
    if (appended_ == base_) return {};
    // Everything handed on: an empty file. The side file goes first, so a crash in between
    // gives the old records again rather than skipping new ones.
    std::error_code ec = RemoveMarker();
    if (!ec) ec = disk_.Truncate(fd_, 0);
    if (ec) return ec;  // the file stays as it was, with nothing claimed handed on
    // The next append writes at offset 0 again.
    base_ = appended_;
    return {};
  }
  // Compacts only when nothing is ahead, at least kCompactAtRecords records at the front are
  // handed on, and these are no fewer than the records still waiting. With 600 handed on and 400
  // waiting, it compacts once the threshold is at most 600.
  if (ahead_.empty() && head_ - base_ >= kCompactAtRecords && head_ - base_ >= appended_ - head_) {
    std::vector<std::uint8_t> rest;
    bool replaced = false;
    std::error_code ec = ReadWaiting(rest);
    if (!ec) ec = Rewrite(rest, replaced);
    // A rewrite that failed before replacing leaves the old file, and WriteMarker records the
    // claims instead.
    if (replaced) {
      base_ = head_;
      return ec;  // a file that cannot be reopened refuses the next appends
    }
  }
  return WriteMarker();
}

std::error_code CsmJournal::Finish() {
  std::lock_guard lock(mutex_);
  if (finished_) return {};
  // finished_ is set first, so later appends are refused even without a file, and a second call
  // returns at once.
  finished_ = true;
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  std::error_code ec;
  // With claims or a side file present, the waiting records are rewritten into a file that needs
  // no side file; otherwise an fsync suffices.
  if (head_ != base_ || !ahead_.empty() || markerPresent_) {
    std::vector<std::uint8_t> rest;
    bool replaced = false;
    ec = ReadWaiting(rest);
    if (!ec) ec = Rewrite(rest, replaced);
  } else if (fsync(fd_) != 0) {
    ec = LastError();
  }
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  return ec;
}

std::uint64_t CsmJournal::Waiting() const {
  std::lock_guard lock(mutex_);
  // The records appended, minus those handed on at the head and those handed on further along.
  return appended_ - head_ - ahead_.size();
}

bool CsmJournal::Usable() const {
  std::lock_guard lock(mutex_);
  return fd_ >= 0 && !finished_;
}

}  // namespace rodirazid
