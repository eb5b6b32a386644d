/*
 * Replays spooled record files to the server, at most one file per step, and only while the link
 * is up and the replay interval has passed. Each file's first four bytes give the type code and
 * the rest is the payload, which is queued together with the file's path. The file name is
 * remembered in ReplayState, so that OnReplayAccepted can delete that file and backdate the replay
 * time. Files that cannot be read, or are too short, are renamed aside and skipped from then on.
 */
#include "server/spool_replay.h"

#include <cerrno>
#include <vector>

#include "core/byte_io.h"
#include "core/error_log.h"
#include "core/spool.h"
#include "platform/files.h"

namespace rodirazid {

SpoolReplay::SpoolReplay(const Clock& clock, ReplayState& replay, std::string pathForSoob,
                         ReplayLink& link, std::string errorLogPath)
    : clock_(clock),
      replay_(replay),
      pathForSoob_(std::move(pathForSoob)),
      link_(link),
      errorLogPath_(std::move(errorLogPath)) {}

void SpoolReplay::ReplayStep() {
  if (!link_.ServerLinkUp()) return;
  const std::vector<std::string> files = ListFiles(pathForSoob_, kSpoolSuffix);
  if (files.empty()) return;
  // A new replay starts only once Now() is past the last replay time plus kResendDays.
  if (!(clock_.Now() > replay_.LastReplayTime() + kResendDays)) return;

  for (const std::string& path : files) {
    if (skipped_.count(path) != 0) continue;
    std::vector<std::uint8_t> bytes;
    const std::error_code ec = ReadWholeFile(path, bytes, kMaxSpoolFileBytes);
    if (ec == std::errc::no_such_file_or_directory) continue;  // acknowledged meanwhile
    if (ec || bytes.size() < 4) {
      SetAside(path);
      continue;
    }
    const std::int32_t typeCode = GetI32(bytes, 0);
    replay_.SetReplayFileName(path);
    link_.QueueReplayFrame(typeCode, std::span(bytes).subspan(4), path);
    replay_.SetLastReplayTime(clock_.Now());
    // Returns after queuing one file; the remaining files wait for later steps.
    return;
  }
}

void SpoolReplay::OnReplayAccepted() {
  const std::string name = replay_.ReplayFileName();
  if (name.empty() || !FileExists(name)) return;
  (void)RemoveFile(name);
  // Backdating by 1.0 makes the next file due sooner than a plain replay would.
  replay_.SetLastReplayTime(clock_.Now() - 1.0);
}

void SpoolReplay::SetAside(const std::string& path) {
  // An older file set aside under the same name is kept: the new one gets a number.
  std::string target = path + ".bad";
  // Tries .bad, then .bad2 up to .bad99; if every name is taken, the file stays where it is.
  for (int n = 2; FileExists(target) && n < 100; ++n) target = path + ".bad" + std::to_string(n);
  if (FileExists(target) || RenameFile(path, target)) skipped_.insert(path);
  (void)WriteErrorLog(errorLogPath_, kErrorSpoolFileSetAside);
}

}  // namespace rodirazid
