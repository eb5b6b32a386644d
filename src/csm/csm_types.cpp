/*
 * Packs and unpacks the fixed-size channel and object-event records and decodes a received channel
 * message into an object event. Type 11 has its own byte layout; every other type shares one. A
 * date or time in the message that is not valid is replaced by the date or time of day of `now`.
 */
#include "csm/csm_types.h"

#include <algorithm>
#include <cmath>

#include "core/byte_io.h"

namespace rodirazid {

// Byte 0 is the type, byte 1 the length, then all of Data whatever DataLength says.
std::array<std::uint8_t, TChannelEvent::kSize> TChannelEvent::Pack() const {
  std::array<std::uint8_t, kSize> out{};
  out[0] = MessageType;
  out[1] = DataLength;
  std::copy(Data.begin(), Data.end(), out.begin() + 2);
  return out;
}

TChannelEvent TChannelEvent::Unpack(std::span<const std::uint8_t, kSize> bytes) {
  TChannelEvent e;
  e.MessageType = bytes[0];
  e.DataLength = bytes[1];
  std::copy(bytes.begin() + 2, bytes.end(), e.Data.begin());
  return e;
}

std::array<std::uint8_t, TObjectEvent::kSize> TObjectEvent::Pack() const {
  std::array<std::uint8_t, kSize> out{};
  PutU8(out, 0, LeadByte);
  PutU16(out, 1, ExtraWord);
  PutU16(out, 3, ObjectNumber);
  PutU8(out, 5, LowIndex);
  PutU8(out, 6, CodeHigh);
  PutU8(out, 7, CodeLow);
  PutU8(out, 8, MidIndex);
  PutU8(out, 9, TailHigh);
  PutU8(out, 10, TailLow);
  PutF64(out, 11, EventDate);
  PutF64(out, 19, EventTimeOfDay);
  return out;  // bytes 27..34 stay zero
}

// Bits lo..hi of b, with hi clipped to 7; a bad range gives 0. Example: lo 6, hi 7, b 0xC5 gives
// 3.
std::uint8_t ExtractBits(int lo, int hi, std::uint8_t b) {
  if (hi < lo || lo < 0 || lo > 7) return 0;
  hi = std::min(hi, 7);
  const unsigned width = static_cast<unsigned>(hi - lo + 1);
  return static_cast<std::uint8_t>((b >> lo) & ((1u << width) - 1u));
}

// One-based number of the lowest set bit among bits 0..5; 0 when none is set. Example: 0x0C gives
// 3.
std::uint8_t LowestBitNumber(std::uint8_t v) {
  for (int bit = 0; bit < 6; ++bit) {
    if (v & (1u << bit)) return static_cast<std::uint8_t>(bit + 1);
  }
  return 0;
}

namespace {

double DatePart(int year, int month, int day, DateTime now) {
  if (IsValidDate(year, month, day)) return EncodeDateTime({year, month, day, 0, 0, 0, 0});
  return std::floor(now);
}

// A fraction of a day: the time in milliseconds over kMsPerDay.
double TimePart(int hour, int minute, int second, DateTime now) {
  if (IsValidTime(hour, minute, second)) {
    return (hour * 3600.0 + minute * 60.0 + second) * 1000.0 / kMsPerDay;
  }
  return now - std::floor(now);
}

}  // namespace

TObjectEvent DecodeObjectEvent(const TChannelEvent& record, DateTime now) {
  const auto& d = record.Data;
  TObjectEvent e;
  if (record.MessageType == 11) {
    e.LeadByte = d[1];
    e.ExtraWord = static_cast<std::uint16_t>(d[2] + 256 * d[3]);
    e.ObjectNumber = static_cast<std::uint16_t>(d[4] + 256 * d[5]);
    e.CodeLow = d[7];
    e.CodeHigh = d[8];
    e.LowIndex = d[6];
    e.MidIndex = d[10];
    e.TailHigh = ExtractBits(5, 7, d[11]);
    e.TailLow = ExtractBits(0, 4, d[11]);
    // The year is sent as an offset from 2000, with the day before the month.
    e.EventDate = DatePart(2000 + d[18], d[17], d[16], now);
    e.EventTimeOfDay = TimePart(d[15], d[14], d[13], now);
    return e;
  }
  const std::uint8_t qualifier = d[4];
  // Indexed by the qualifier's top two bits: 0 gives 2, 1 gives 1, 2 gives 0, and 3 gives 3.
  static constexpr std::uint8_t kHighOfTopBits[4] = {2, 1, 0, 3};
  e.LeadByte = d[0];
  e.ObjectNumber = static_cast<std::uint16_t>(d[1] + 256 * d[2]);
  e.CodeLow = d[3];
  e.CodeHigh = kHighOfTopBits[ExtractBits(6, 7, qualifier)];
  if (e.CodeHigh == 1) {
    e.LowIndex = qualifier & 7;
    // A zero in the qualifier's low three bits falls back to the lowest set bit of d[3].
    if (e.LowIndex == 0) e.LowIndex = LowestBitNumber(d[3] & 0x3F);
  }
  // Bits 3..5 plus one, so MidIndex is 1..8.
  e.MidIndex = static_cast<std::uint8_t>(ExtractBits(3, 5, qualifier) + 1);
  e.EventDate = DatePart(2000 + d[9], d[8], d[7], now);
  // Only type 5 carries seconds; the other types get whole minutes.
  const int second = record.MessageType == 5 ? d[10] : 0;
  e.EventTimeOfDay = TimePart(d[6], d[5], second, now);
  return e;
}

}  // namespace rodirazid
