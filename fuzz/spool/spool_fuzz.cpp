// Whatever a spool file holds (a half-written file, one from another program, a damaged
// disk): the replay reads it, sends it or sets it aside. Nothing may crash, read out of
// bounds or allocate without limit; a file is never both sent and set aside, and a file that
// is not sent does not stay in the way of the next one.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/driver_state.h"
#include "fuzz_support.h"
#include "platform/clock.h"
#include "server/spool_replay.h"

using namespace rodirazid;

namespace {
struct Link : ReplayLink {
  std::vector<std::vector<std::uint8_t>> sent;
  bool ServerLinkUp() const override { return true; }
  bool QueueReplayFrame(std::int32_t, std::span<const std::uint8_t> payload,
                        const std::string&) override {
    sent.emplace_back(payload.begin(), payload.end());
    return true;
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ClearScratch();
  const std::string dir = fuzz::ScratchDir() + "/";
  const std::string file = dir + "1CDC89D2.dd8";
  fuzz::WriteBytes(file, std::span(data, size));
  ManualClock clock;
  ReplayState replay;
  replay.SetLastReplayTime(clock.Now() - 1.0);
  Link link;
  SpoolReplay spool(clock, replay, dir, link, "/dev/null");
  spool.ReplayStep();
  const bool kept = access(file.c_str(), F_OK) == 0;
  fuzz::Require(link.sent.size() <= 1, "one file, one frame");
  fuzz::Require(kept == (link.sent.size() == 1), "a file is sent and kept, or set aside");
  if (kept) {
    spool.OnReplayAccepted();
    fuzz::Require(access(file.c_str(), F_OK) != 0, "an acknowledged file is deleted");
  }
  return 0;
}
