#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace rodirazid {

inline constexpr const char* kSpoolSuffix = ".dd8";

// The base name of a spool file made at local time t: the milliseconds since the start of
// the month's day 0 ((day × 86400 + h × 3600 + m × 60 + s) × 1000 + ms, unsigned 32-bit) in
// upper-case hexadecimal without leading zeros. Empty when t is no calendar date.
std::optional<std::string> MakeSpoolName(DateTime t);

// The bytes of a spool file: the type code as 4 little-endian bytes, then the record.
std::vector<std::uint8_t> SpoolFileBytes(std::uint32_t typeCode,
                                         std::span<const std::uint8_t> record);

// Whether a type code and a record size make a record the server takes: a station record
// (20 bytes) or a CSM record (29 bytes). Nothing else is ever admitted, sent or replayed.
bool IsRecordOfType(std::uint32_t typeCode, std::size_t recordSize);

// What the bytes of a spool file hold. Only a file that is exactly a type code and a record
// of that type is a record to send; anything else (a file cut short by a crash, one left by
// another program, a damaged one) is no record, and is set aside rather than sent.
enum class SpoolFileKind { kRecord, kTooShort, kNotARecord };
struct SpoolFileContent {
  SpoolFileKind kind = SpoolFileKind::kNotARecord;
  std::uint32_t typeCode = 0;            // kRecord only
  std::span<const std::uint8_t> record;  // kRecord only: points into the bytes given
};
SpoolFileContent ClassifySpoolFile(std::span<const std::uint8_t> bytes);

}  // namespace rodirazid
