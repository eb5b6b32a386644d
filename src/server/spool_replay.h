#pragma once

#include <set>
#include <string>

#include "core/driver_state.h"
#include "platform/clock.h"
#include "server/server_link.h"

namespace rodirazid {

// Sends the spool files to the message server once the link is up: one file at a time, each
// kept on disk until the server acknowledges it, and sent again every 3 seconds until then.
//
// ReplayStep runs on the main thread (first step of the 200 ms tick); OnReplayAccepted on the
// link thread. They share LastReplayTime and ReplayFileName through the guarded ReplayState.
//
// A spool file that cannot be read, is shorter than 4 bytes or is too large to be a record is
// renamed aside (".bad" appended, so the "*.dd8" search no longer finds it) with one line in
// the error log; if even the rename fails it is skipped for the rest of the run.
class SpoolReplay {
 public:
  static constexpr double kResendDays = 3.0 / 86400.0;
  // Records are 20 and 29 bytes; anything this large is no spool file of ours.
  static constexpr std::size_t kMaxSpoolFileBytes = 64 * 1024;

  SpoolReplay(const Clock& clock, ReplayState& replay, std::string pathForSoob, ReplayLink& link,
              std::string errorLogPath);

  void ReplayStep();        // main thread
  void OnReplayAccepted();  // link thread

 private:
  void SetAside(const std::string& path);

  const Clock& clock_;
  ReplayState& replay_;
  const std::string pathForSoob_;
  ReplayLink& link_;
  const std::string errorLogPath_;
  std::set<std::string> skipped_;  // main thread: bad files that could not be renamed
};

}  // namespace rodirazid
