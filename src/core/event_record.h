#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace rodirazid {

// The 32-bit code that travels ahead of every record, on the wire (as the frame's command)
// and at the start of its spool file. It tells the receiver which layout follows.
inline constexpr std::uint32_t StationRecordType = 0x03000020;  // TEventRecord, 20 bytes
inline constexpr std::uint32_t CsmRecordType = 0x03000038;      // TCsmEventRecord, 29 bytes

// An object number: FirstNumber × 10000 plus the number the input carries. The arithmetic is
// 32-bit signed and wraps as two's complement, so that no setting can make it undefined.
inline std::int32_t ObjectNumberFrom(std::int32_t firstNumber, std::int32_t number) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(firstNumber) * 10000u +
                                   static_cast<std::uint32_t>(number));
}

// A short text of at most four characters as records carry it: a length byte, then four
// character bytes, positions beyond the length zero.
struct EventCodeText {
  std::uint8_t length = 0;
  std::array<char, 4> chars{};

  static EventCodeText From(std::string_view text);  // cut to four characters
  std::string Text() const;
  bool operator==(const EventCodeText&) const = default;
};

// The five bytes of an event code inside a record, at offset `at`.
void PutEventCode(std::span<std::uint8_t> out, std::size_t at, const EventCodeText& code);
EventCodeText GetEventCode(std::span<const std::uint8_t> in, std::size_t at);

// A station event record: 20 bytes, packed, little-endian.
//   0 ObjectNumber int32 | 4 EventCode (5) | 9 ExtraNumber u8 | 10 ItemNumber u8
//  11 EventTime double   | 19 SourceKind u8
struct TEventRecord {
  static constexpr std::size_t kSize = 20;

  std::int32_t ObjectNumber = 0;
  EventCodeText EventCode;
  std::uint8_t ExtraNumber = 0;
  std::uint8_t ItemNumber = 0;
  DateTime EventTime = 0.0;
  std::uint8_t SourceKind = 0;

  std::array<std::uint8_t, kSize> Pack() const;
  static TEventRecord Unpack(std::span<const std::uint8_t, kSize> bytes);
  bool operator==(const TEventRecord&) const = default;
};

// SourceKind of a record made from a station message.
inline constexpr std::uint8_t kStationSourceKind = 6;

}  // namespace rodirazid
