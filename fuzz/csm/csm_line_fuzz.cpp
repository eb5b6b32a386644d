// Whatever the central monitoring station sends: bytes in batches of any size, mixed with
// protocol timer expiries, idle polls and commands queued by the client, go through the line
// protocol as the channel thread feeds it. Nothing may crash or read out of bounds, and the
// protocol's own bounds must hold after every step.
#include <cstddef>
#include <cstdint>
#include <span>

#include "csm/csm_line_protocol.h"
#include "fuzz_support.h"

using namespace rodirazid;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CsmLineProtocol protocol;
  CsmOutQueue queue;
  protocol.SetOutQueue(&queue);
  std::size_t received = 0;
  protocol.SetReceiver([&](const TChannelEvent& record) {
    fuzz::Require(record.DataLength <= kMaxCsmFrameLength - 3, "record data fits a frame");
    return ++received % 7 != 0;  // now and then the receive queue is full
  });
  CsmOutput out;
  protocol.OnStarted(out);
  // Each step: one byte chooses what happens; a batch of bytes takes its size from the low
  // bits and its bytes from what follows.
  std::span<const std::uint8_t> input(data, size);
  while (!input.empty()) {
    const std::uint8_t op = input[0];
    input = input.subspan(1);
    switch (op >> 6) {
      case 0:
      case 1: {
        const std::size_t n = std::min<std::size_t>((op & 0x7F) + 1u, input.size());
        protocol.OnBytes(input.first(n), out);
        input = input.subspan(n);
        break;
      }
      case 2:
        if (op & 1)
          protocol.OnTimer(out);
        else
          protocol.OnIdlePoll(out);
        break;
      default: {
        TChannelEvent m;
        m.MessageType = static_cast<std::uint8_t>(op << 2);
        m.DataLength = static_cast<std::uint8_t>(op & 0x3F);  // up to 63: longer than a frame
        queue.Push(m);
        if (op & 1) protocol.OnWriteFailed(out);
        break;
      }
    }
    for (const auto& a : out.actions) {
      fuzz::Require(a.size <= kMaxFrameSize, "a write fits a frame");
      fuzz::Require(a.kind != CsmAction::Kind::kTimer || a.ms == 0 || a.ms == kAnswerTimeoutMs ||
                        a.ms == kSupervisionMs || a.ms == kFirstSupervisionMs,
                    "only the designed timer values");
    }
    fuzz::Require(protocol.State() <= 3, "state 0 to 3");
    fuzz::Require(protocol.RxCount() <= kMaxFrameSize, "a frame fits its buffer");
    fuzz::Require(protocol.RetryCount() <= kMaxRepeats, "at most three repeats");
  }
  return 0;
}
