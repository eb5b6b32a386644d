#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "core/driver_view.h"

namespace rodirazid {

// Status lines on standard error, written for whoever reads them there: a person at a
// terminal, or the journal when the program runs as a service.
//
// Under the journal (JOURNAL_STREAM names the descriptor) a line is "<N>" with its syslog
// priority, the text and the reason behind it; the journal stamps every line itself, so the
// line carries no time of its own. Elsewhere a line is the window's date and time, the text
// and the reason.
//
// While the server cannot be reached the link shows "Соединение..." before every attempt,
// every few seconds. Here it is written once per outage: further attempts, and a failure line
// right after an attempt that repeats the previous one word for word, are only counted, and
// "Соединение установлено." tells how many attempts it took. A failure whose reason changes
// is written again. Any thread; lines are written whole, in the order of the calls.
class JournalLines {
 public:
  static constexpr const char* kConnecting = "Соединение...";
  static constexpr const char* kConnected = "Соединение установлено.";

  // Standard error; journal lines when JOURNAL_STREAM names it.
  JournalLines();
  // Lines go to descriptor `fd`, in journal form when `journal` is set.
  JournalLines(int fd, bool journal);
  JournalLines(const JournalLines&) = delete;
  JournalLines& operator=(const JournalLines&) = delete;

  // Whether JOURNAL_STREAM ("device:inode") names the open file behind `fd`.
  static bool IsJournalStream(int fd);

  // One status line. `stamp` is the date and time the window puts in front of it.
  void Write(const std::string& stamp, const std::string& text, StatusLevel level,
             const std::string& reason = {});
  // The program ends: an outage of the server link that is still going on is summed up.
  void Finish(const std::string& stamp);

  bool Journal() const { return journal_; }

 private:
  void Emit(const std::string& stamp, const std::string& text, StatusLevel level,
            const std::string& reason);

  const int fd_;
  const bool journal_;
  std::mutex mutex_;
  std::uint64_t attempts_ = 0;     // "Соединение..." lines since the link was last up
  std::string lastAttemptReason_;  // the reason the last written "Соединение..." carried
  bool afterAttempt_ = false;      // the previous line was "Соединение..."
  std::string lastFailure_;        // the line that followed the previous attempt
};

}  // namespace rodirazid
