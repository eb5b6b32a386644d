#include "service/journal_lines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace rodirazid {
namespace {

// One line stays one line: control bytes (a line break in an errno text or a device name)
// become spaces. Bytes of UTF-8 sequences are all above 0x7F and stay as they are.
std::string OneLine(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = ' ';
  }
  return out;
}

void WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a broken standard error
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

JournalLines::JournalLines() : JournalLines(STDERR_FILENO, IsJournalStream(STDERR_FILENO)) {}

JournalLines::JournalLines(int fd, bool journal) : fd_(fd), journal_(journal) {}

bool JournalLines::IsJournalStream(int fd) {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (value == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char tail = 0;
  if (std::sscanf(value, "%llu:%llu%c", &device, &inode, &tail) != 2) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

void JournalLines::Write(const std::string& stamp, const std::string& text, StatusLevel level,
                         const std::string& reason) {
  std::lock_guard lock(mutex_);
  const bool afterAttempt = afterAttempt_;
  afterAttempt_ = false;
  if (text == kConnecting) {
    ++attempts_;
    afterAttempt_ = true;
    // The first attempt of an outage is written, and again whenever its reason changes.
    if (attempts_ > 1 && reason == lastAttemptReason_) return;
    lastAttemptReason_ = reason;
  } else if (text == kConnected) {
    const std::uint64_t attempts = attempts_;
    attempts_ = 0;
    lastAttemptReason_.clear();
    lastFailure_.clear();
    if (attempts > 1) {
      Emit(stamp, text + " (попыток соединения: " + std::to_string(attempts) + ")", level, reason);
      return;
    }
  } else if (afterAttempt && attempts_ > 0) {
    // A failure reported right after an attempt: written when it differs from the last one.
    std::string key = std::to_string(static_cast<int>(level));
    key += '\n';
    key += text;
    key += '\n';
    key += reason;
    if (key == lastFailure_) return;
    lastFailure_ = std::move(key);
  }
  Emit(stamp, text, level, reason);
}

void JournalLines::Finish(const std::string& stamp) {
  std::lock_guard lock(mutex_);
  if (attempts_ > 1) {
    Emit(stamp,
         "Соединение с сервером не установлено (попыток соединения: " + std::to_string(attempts_) +
             ").",
         StatusLevel::kWarning, lastAttemptReason_);
  }
  attempts_ = 0;
}

void JournalLines::Emit(const std::string& stamp, const std::string& text, StatusLevel level,
                        const std::string& reason) {
  std::string line;
  if (journal_) {
    line = "<" + std::to_string(static_cast<int>(level)) + ">";
  } else if (!stamp.empty()) {
    line = stamp + " ";
  }
  line += OneLine(text);
  if (!reason.empty()) line += " — " + OneLine(reason);
  line += '\n';
  WriteAll(fd_, line);
}

}  // namespace rodirazid
