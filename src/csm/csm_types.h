#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/clock.h"

namespace rodirazid {

// One CSM message as the channel received it or as it waits to be sent: 67 bytes, packed.
// It is also the record of the queue file.
//   0 MessageType | 1 DataLength | 2 Data (65 bytes; bytes beyond DataLength mean nothing)
struct TChannelEvent {
  static constexpr std::size_t kSize = 67;
  static constexpr std::size_t kDataSize = 65;

  std::uint8_t MessageType = 0;
  std::uint8_t DataLength = 0;
  std::array<std::uint8_t, kDataSize> Data{};  // zero-filled, so short messages decode alike

  std::array<std::uint8_t, kSize> Pack() const;
  static TChannelEvent Unpack(std::span<const std::uint8_t, kSize> bytes);
  bool operator==(const TChannelEvent&) const = default;
};

// An object event decoded from a message of type 1, 5 or 11: 35 bytes, packed, little-endian.
//   0 LeadByte | 1 ExtraWord u16 | 3 ObjectNumber u16 | 5 LowIndex | 6 CodeHigh | 7 CodeLow
//   8 MidIndex | 9 TailHigh | 10 TailLow | 11 EventDate double | 19 EventTimeOfDay double
//  27 reserved (8 zero bytes)
struct TObjectEvent {
  static constexpr std::size_t kSize = 35;

  std::uint8_t LeadByte = 0;
  std::uint16_t ExtraWord = 0;
  std::uint16_t ObjectNumber = 0;  // as queued: the channel has already added one
  std::uint8_t LowIndex = 0;
  std::uint8_t CodeHigh = 0;
  std::uint8_t CodeLow = 0;
  std::uint8_t MidIndex = 0;
  std::uint8_t TailHigh = 0;
  std::uint8_t TailLow = 0;
  double EventDate = 0.0;       // whole days since 30 December 1899
  double EventTimeOfDay = 0.0;  // fraction of a day

  std::uint16_t Code() const { return static_cast<std::uint16_t>(CodeHigh * 256 + CodeLow); }
  std::array<std::uint8_t, kSize> Pack() const;
  bool operator==(const TObjectEvent&) const = default;
};

// Message types that carry object events.
inline bool IsObjectEventType(std::uint8_t type) { return type == 1 || type == 5 || type == 11; }

// Bits lo to hi of b, shifted down to bit 0; 0 when hi < lo.
std::uint8_t ExtractBits(int lo, int hi, std::uint8_t b);

// For v in 0..63: the 1-based position of the lowest set bit (bit 0 gives 1), 0 for v = 0.
std::uint8_t LowestBitNumber(std::uint8_t v);

// Decodes a message of type 1, 5 or 11 (other types decode as type 1 would). A date or a
// time of day that does not exist is replaced, each on its own, by today's date or the
// current time of day from `now`.
TObjectEvent DecodeObjectEvent(const TChannelEvent& record, DateTime now);

}  // namespace rodirazid
