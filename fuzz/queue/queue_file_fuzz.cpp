// Whatever a queue file holds (a file left by a crash, a disk error, another program): the
// CSM queue reloads it at start, and every record in it is delivered and translated into
// CSM event records. Nothing may crash, read out of bounds or allocate without limit, and the
// file is either taken in (and deleted) or set aside, never left to be reloaded as it was.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/driver_state.h"
#include "core/record_outbox.h"
#include "csm/csm_event_translator.h"
#include "csm/csm_queue.h"
#include "fuzz_support.h"
#include "platform/manual_loop.h"
#include "support/fakes.h"

using namespace rodirazid;

namespace {
struct NoCommands : CsmCommandSink {
  void SendCommand(std::uint8_t, std::uint8_t) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ClearScratch();
  const std::string dir = fuzz::ScratchDir();
  const std::string file = dir + "/rodirazid.que";
  fuzz::WriteBytes(file, std::span(data, size));
  fuzz::WriteBytes(dir + "/rodirazid.ini",
                   std::span(reinterpret_cast<const std::uint8_t*>("[Modify]\r\n15-2=7\r\n"), 18));
  ManualClock clock;
  ManualLoop loop(clock);
  DriverState state;
  state.StartDir = dir;
  state.FirstNumber = 19;
  testing::FakeRecordLink link;
  testing::FakeView view;
  RecordOutbox outbox(clock, dir + "/", "/dev/null");
  outbox.SetLink(&link);
  NoCommands commands;
  CsmEventTranslator translator(state, view, outbox, commands);
  {
    TCSM_Queue queue(loop, clock, file, "/dev/null");
    fuzz::Require(access(file.c_str(), F_OK) != 0, "the queue file is taken in or set aside");
    queue.SetOnObjectEvent([&](const TObjectEvent& e) { translator.OnObjectEvent(e); });
    queue.SetDelivering(true);
    const std::int32_t loaded = queue.Count();
    for (std::int32_t i = 0; i < loaded && i < 2000; ++i) queue.Tick();
    // What is left is written back at the end, as at shutdown.
  }
  return 0;
}
