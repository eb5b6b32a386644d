#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rodirazid {

inline constexpr std::size_t kStationMessageSize = 12;
using StationMessage = std::array<std::uint8_t, kStationMessageSize>;

// The station receiver's bytes as one stream of 12-byte messages, whatever packets the port
// cut them into. A message carries no framing byte, so the stream keeps its place by count
// alone: messages are cut every 12 bytes from the first byte that follows a quiet line. When
// the line goes quiet (or closes) while a message is incomplete, CloseOff gives its bytes up
// and the next byte starts a message afresh, so line noise or a half message costs at most
// the message it damaged. Holds at most 11 bytes between calls. Main thread only.
class StationMessageStream {
 public:
  // Appends the bytes of one packet and returns every message they complete, in order. The
  // bytes left over wait for the next packet.
  std::vector<StationMessage> Feed(std::span<const std::uint8_t> bytes);

  // The line has gone quiet or closed: returns the bytes of the incomplete message (empty
  // when there is none) and starts afresh.
  std::vector<std::uint8_t> CloseOff();

  // Bytes of the incomplete message held now, 0 to 11.
  std::size_t Pending() const { return held_; }

 private:
  StationMessage partial_{};
  std::size_t held_ = 0;
};

}  // namespace rodirazid
