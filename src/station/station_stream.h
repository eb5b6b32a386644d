#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "station/packet_end.h"

namespace rodirazid {

inline constexpr std::size_t kStationMessageSize = 12;
using StationMessage = std::array<std::uint8_t, kStationMessageSize>;

// The station receiver's bytes as one stream of 12-byte messages, whatever packets the port
// cut them into. A message carries no framing byte, so the only boundaries known for sure are
// the quiet lines: a run of bytes starts after one, and messages are counted every 12 bytes
// from its first byte. A stray byte inside a run shifts that count without leaving a trace,
// so the run's messages are decoded only once the count is known to come out right:
//
//  - at the end of a packet after which the line paused (PacketEnd::kPause) and the bytes
//    held are a whole number of messages: a lone message goes on at once;
//  - when the line goes quiet (or closes): whole messages are decoded; bytes that are not a
//    whole number of messages are given up as damaged, all of them, because the count gives
//    no clue where the stray bytes or the missing ones were.
//
// A run that never pauses on a whole message (an unbroken stream) is held only so long:
// messages held for kLongestHoldMs are decoded, the oldest first, and so are the oldest
// beyond kMostHeldBytes. A stray byte can then make wrong messages only where more than
// kLongestHoldMs of unbroken stream followed it.
//
// Main thread only; pure logic on the ticks it is given.
class StationMessageStream {
 public:
  // A message held this long (counted from the packet that completed it) is decoded even
  // though its run has not come out whole yet: three packet timeouts.
  static constexpr std::uint32_t kLongestHoldMs = 120;
  // At most this many bytes are held; older messages are decoded to make room.
  static constexpr std::size_t kMostHeldBytes = 4096;

  struct Output {
    std::vector<StationMessage> messages;  // decoded now, in order
    std::vector<std::uint8_t> damaged;     // a run given up: every byte of it not decoded
    // With damaged bytes: how many messages of the same run were decoded earlier because
    // they were held too long. The count they were cut by was off somewhere, maybe before
    // them.
    std::size_t decodedInDoubt = 0;
  };

  // Appends the bytes of one packet, delivered at `tickMs`, and returns what they settle.
  Output Feed(std::span<const std::uint8_t> bytes, PacketEnd end, std::uint32_t tickMs);
  // The line has gone quiet or closed: settles the run and starts afresh.
  Output LineQuiet();

  // Bytes held now, waiting for their run to settle.
  std::size_t Held() const { return held_.size(); }

 private:
  void Decode(std::size_t count, Output& out);

  // Bytes of the current run not yet decoded; the first is the first byte of a message.
  std::vector<std::uint8_t> held_;
  // Per packet fed: how far into held_ its bytes reach, and its tick.
  struct Arrival {
    std::size_t end;
    std::uint32_t tick;
  };
  std::deque<Arrival> arrivals_;
  // Messages of the current run decoded for being held too long.
  std::size_t decodedEarly_ = 0;
};

}  // namespace rodirazid
