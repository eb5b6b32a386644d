#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/driver_view.h"

namespace rodirazid {

// What the outbox tells the operator, with the error-log line that goes with each: every
// text in one place. Lines made before anyone listens (the start-up scan runs at once) wait
// for the reporter. Any thread; the reporter is called without any lock held.
class OutboxReports {
 public:
  // Receives one operator-readable line (UTF-8) with its level and the reason behind it (a
  // path, an errno text). Must be safe to call from any thread.
  using Reporter =
      std::function<void(const std::string& text, StatusLevel level, const std::string& reason)>;

  OutboxReports(std::string errorLogPath, std::string pathForSoob, std::string dir);

  void SetReporter(Reporter reporter);

  // Admission: records beyond the memory bound `maxHeld`; records that are no records.
  void Lost(std::size_t count, std::size_t maxHeld);
  void Refused(std::size_t count);
  // The writer: the disk refuses (once per outage), and takes the held records again; the
  // directory was made again; a spool name could not be made; records unwritten at the end.
  void OutageStarted(const std::error_code& ec, std::size_t maxHeld);
  void OutageEnded();
  void DirectoryMade();
  void NameFailed();
  void Unwritten();
  // The start-up scan's leftovers of interrupted writes.
  void PartFiles(int recovered, int removed);
  // The link: a file that is no record, set aside under `target` (or not: `ec`); a delivered
  // file that cannot be deleted.
  void SetAside(const std::string& path, const std::string& why, const std::string& target,
                const std::error_code& ec);
  void NotDeleted(const std::string& path, const std::error_code& ec);

 private:
  struct Early {
    std::string text;
    StatusLevel level;
    std::string reason;
  };
  void Report(const std::string& text, StatusLevel level, const std::string& reason);
  void LogError(std::int32_t number) const;

  const std::string errorLogPath_;
  const std::string pathForSoob_;
  const std::string dir_;
  std::mutex mutex_;
  Reporter reporter_;         // under mutex_
  std::vector<Early> early_;  // under mutex_: made before a reporter was set
};

}  // namespace rodirazid
