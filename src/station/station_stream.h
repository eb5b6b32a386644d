#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "station/packet_end.h"

namespace rodirazid {

inline constexpr std::size_t kStationMessageSize = 12;
using StationMessage = std::array<std::uint8_t, kStationMessageSize>;

// The station receiver's bytes as one stream of 12-byte messages, whatever packets the port
// cut them into. A message carries no framing byte, so the only boundaries known for sure are
// the quiet lines: a run of bytes starts after one, and messages are counted every 12 bytes
// from its first byte. A stray byte inside a run, or a message broken off, shifts that count
// without leaving a trace, and no record is ever made from a count that may be shifted.
//
// A receiver stops sending only between messages (a USB adapter may leave gaps inside one,
// but shorter than a pause), so a silence where the run's count comes out whole confirms the
// count, and one where it does not shows it off. The run's messages are decoded:
//  - at the end of a packet after which the line paused (PacketEnd::kPause) with the bytes
//    held a whole number of messages, unless an earlier pause of the same run fell off the
//    count: that run's count is off, or its sender stops inside messages, and a pause proves
//    nothing for it any more;
//  - when the line goes quiet (or closes) and the run is a whole number of messages.
// When the line goes quiet on a run that is not, every byte held is given up as damaged:
// the count gives no clue where the stray or the missing bytes were. Nothing is decoded for
// having waited, however long the stream runs on without a pause.
//
// A run that starts right after a damaged one is unproven: its first bytes may be the tail of
// a message whose head went with the damaged run (the sender stopped inside it for longer
// than the line takes to go quiet). A pause on a whole count proves it; a pause off the count
// all but shows it shifted, and nothing of it is decoded, even if it ends whole.
//
// Memory is bounded all the same: beyond kMostHeldBytes held, the oldest whole messages
// leave. Of a run whose count is known (it began after a quiet line that closed a whole run,
// or a pause on a whole count confirmed it, and no pause fell off the count since) they are
// decoded as counted; of any other run they are given up as damaged.
//
// Main thread only; pure logic.
class StationMessageStream {
 public:
  // At most this many bytes are held (plus less than a packet, until the packet is taken).
  static constexpr std::size_t kMostHeldBytes = 4096;

  struct Output {
    std::vector<StationMessage> messages;  // decoded now, in order
    // Bytes given up now, not decoded: a damaged run (all of what it still held), or the
    // oldest bytes beyond the bound of a run whose count is in doubt.
    std::vector<std::uint8_t> damaged;
    // The damaged bytes were given up for the memory bound, not at the end of their run.
    bool beyondBound = false;
    // With a damaged run: how many messages of it were decoded earlier at the memory bound.
    // The count they were cut by was off somewhere, maybe before them.
    std::size_t decodedInDoubt = 0;
  };

  // Appends the bytes of one packet, and returns what they settle.
  Output Feed(std::span<const std::uint8_t> bytes, PacketEnd end);
  // The line has gone quiet or closed: settles the run and starts afresh.
  Output LineQuiet();

  // Bytes held now, waiting for their run to settle.
  std::size_t Held() const { return held_.size(); }

  // How far the current run's count can be trusted.
  enum class Count : std::uint8_t {
    kKnown,     // began after a whole run, or a pause on a whole count confirmed it
    kUnproven,  // began right after a damaged run; nothing has confirmed it yet
    kInDoubt,   // was known, then a pause fell off the count: only a whole end decodes
    kShifted,   // was unproven, then a pause fell off the count: nothing is decoded
  };
  Count RunCount() const { return count_; }

 private:
  bool Whole() const { return held_.size() % kStationMessageSize == 0; }
  void Decode(std::size_t count, Output& out);
  void GiveUp(std::size_t size, Output& out);

  // Bytes of the current run not yet decoded nor given up; the first is the first byte of a
  // message as counted from the run's start.
  std::vector<std::uint8_t> held_;
  Count count_ = Count::kKnown;
  // Messages of the current run decoded at the memory bound since its count was last
  // confirmed.
  std::size_t decodedAtBound_ = 0;
};

}  // namespace rodirazid
