// Whatever the station receiver's line delivers: packets of any size and content, as the
// packet port hands them over, go through the station packet handler (capture, decoding,
// records to the outbox). Nothing may crash, read out of bounds or be lost: every 12-byte
// message of a packet of whole messages becomes exactly one record.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/driver_state.h"
#include "core/record_outbox.h"
#include "fuzz_support.h"
#include "platform/clock.h"
#include "station/station_decoder.h"
#include "support/fakes.h"

using namespace rodirazid;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ManualClock clock;
  DriverState state;
  testing::FakeRecordLink link;
  testing::FakeView view;
  RecordOutbox outbox(clock, fuzz::ScratchDir() + "/", "/dev/null");
  outbox.SetLink(&link);
  StationPacketHandler handler(state, clock, outbox, view, "/dev/null");
  // The input is a run of packets: one length byte (the packet port never delivers more
  // than 256 bytes, nor an empty packet), then that many bytes.
  std::size_t expected = 0;
  std::span<const std::uint8_t> input(data, size);
  while (!input.empty()) {
    const std::size_t length = std::min<std::size_t>(input[0] + 1u, input.size() - 1);
    input = input.subspan(1);
    if (length == 0) break;
    handler.HandlePacket(input.first(length));
    if (length % 12 == 0) expected += length / 12;
    input = input.subspan(length);
    clock.Advance(50);
  }
  fuzz::Require(link.frames().size() == expected, "one record per station message");
  return 0;
}
