#include "core/event_record.h"

#include <algorithm>

#include "core/byte_io.h"

namespace rodirazid {

EventCodeText EventCodeText::From(std::string_view text) {
  EventCodeText code;
  code.length = static_cast<std::uint8_t>(std::min<std::size_t>(text.size(), 4));
  std::copy_n(text.begin(), code.length, code.chars.begin());
  return code;
}

std::string EventCodeText::Text() const {
  return std::string(chars.begin(), chars.begin() + std::min<std::uint8_t>(length, 4));
}

std::array<std::uint8_t, TEventRecord::kSize> TEventRecord::Pack() const {
  std::array<std::uint8_t, kSize> out{};
  PutI32(out, 0, ObjectNumber);
  PutU8(out, 4, EventCode.length);
  for (int i = 0; i < 4; ++i) PutU8(out, 5 + i, static_cast<std::uint8_t>(EventCode.chars[i]));
  PutU8(out, 9, ExtraNumber);
  PutU8(out, 10, ItemNumber);
  PutF64(out, 11, EventTime);
  PutU8(out, 19, SourceKind);
  return out;
}

TEventRecord TEventRecord::Unpack(std::span<const std::uint8_t, kSize> in) {
  TEventRecord r;
  r.ObjectNumber = GetI32(in, 0);
  r.EventCode.length = GetU8(in, 4);
  for (int i = 0; i < 4; ++i) r.EventCode.chars[i] = static_cast<char>(GetU8(in, 5 + i));
  r.ExtraNumber = GetU8(in, 9);
  r.ItemNumber = GetU8(in, 10);
  r.EventTime = GetF64(in, 11);
  r.SourceKind = GetU8(in, 19);
  return r;
}

}  // namespace rodirazid
