/*
 * Converts a TEventRecord to kSize bytes and back with the little-endian helpers. The object
 * number sits at 0, and the event code sits at 4 to 8 as a length byte followed by four
 * characters. The extra and item numbers sit at 9 and 10, the time as a double at 11 to 18, and
 * the source kind at 19. Event codes keep at most four characters.
 */
#include "core/event_record.h"

#include <algorithm>

#include "core/byte_io.h"

namespace rodirazid {

EventCodeText EventCodeText::From(std::string_view text) {
  EventCodeText code;
  // Longer text is cut: "ABCDE" keeps "ABCD" with length 4.
  code.length = static_cast<std::uint8_t>(std::min<std::size_t>(text.size(), 4));
  std::copy_n(text.begin(), code.length, code.chars.begin());
  return code;
}

std::string EventCodeText::Text() const {
  // The length is clamped again here because GetEventCode takes it from the bytes unchanged; a
  // stored length of 9 still yields four characters.
  return std::string(chars.begin(), chars.begin() + std::min<std::uint8_t>(length, 4));
}

void PutEventCode(std::span<std::uint8_t> out, std::size_t at, const EventCodeText& code) {
  PutU8(out, at, code.length);
  for (std::size_t i = 0; i < 4; ++i) PutU8(out, at + 1 + i, static_cast<std::uint8_t>(code.chars[i]));
}

EventCodeText GetEventCode(std::span<const std::uint8_t> in, std::size_t at) {
  EventCodeText code;
  code.length = GetU8(in, at);
  for (std::size_t i = 0; i < 4; ++i) code.chars[i] = static_cast<char>(GetU8(in, at + 1 + i));
  return code;
}

std::array<std::uint8_t, TEventRecord::kSize> TEventRecord::Pack() const {
  std::array<std::uint8_t, kSize> out{};
  PutI32(out, 0, ObjectNumber);
  PutEventCode(out, 4, EventCode);
  PutU8(out, 9, ExtraNumber);
  PutU8(out, 10, ItemNumber);
  PutF64(out, 11, EventTime);
  PutU8(out, 19, SourceKind);
  return out;
}

TEventRecord TEventRecord::Unpack(std::span<const std::uint8_t, kSize> in) {
  TEventRecord r;
  r.ObjectNumber = GetI32(in, 0);
  r.EventCode = GetEventCode(in, 4);
  r.ExtraNumber = GetU8(in, 9);
  r.ItemNumber = GetU8(in, 10);
  r.EventTime = GetF64(in, 11);
  r.SourceKind = GetU8(in, 19);
  return r;
}

}  // namespace rodirazid
