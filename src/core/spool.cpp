/*
 * Names spool files by the time within the month, builds their bytes as a type code followed by
 * the record, and reads such bytes back, accepting only a station or CSM record of exactly its
 * size.
 */
#include "core/spool.h"

#include <cstdio>

#include "core/byte_io.h"
#include "core/event_record.h"

namespace rodirazid {

std::optional<std::string> MakeSpoolName(DateTime t) {
  const auto parts = DecodeDateTime(t);
  if (!parts) return std::nullopt;
  // Day 1 at 00:00:00.000 gives 86400 × 1000 = 86400000, written "5265C00"; day 31 at 23:59:59.999
  // gives 2764799999, which still fits in 32 bits.
  const std::uint32_t v = ((static_cast<std::uint32_t>(parts->day) * 86400u +
                            static_cast<std::uint32_t>(parts->hour) * 3600u +
                            static_cast<std::uint32_t>(parts->minute) * 60u +
                            static_cast<std::uint32_t>(parts->second)) *
                               1000u +
                           static_cast<std::uint32_t>(parts->millisecond));
  char text[16];
  std::snprintf(text, sizeof text, "%X", v);
  return std::string(text);
}

std::vector<std::uint8_t> SpoolFileBytes(std::uint32_t typeCode,
                                         std::span<const std::uint8_t> record) {
  // A 20-byte station record makes a 24-byte file.
  std::vector<std::uint8_t> bytes(4 + record.size());
  PutU32(bytes, 0, typeCode);
  std::copy(record.begin(), record.end(), bytes.begin() + 4);
  return bytes;
}

bool IsRecordOfType(std::uint32_t typeCode, std::size_t recordSize) {
  // The CSM record's layout lives with the CSM link; only its size matters here.
  constexpr std::size_t kCsmRecordBytes = 29;
  return (typeCode == StationRecordType && recordSize == TEventRecord::kSize) ||
         (typeCode == CsmRecordType && recordSize == kCsmRecordBytes);
}

SpoolFileContent ClassifySpoolFile(std::span<const std::uint8_t> bytes) {
  SpoolFileContent out;
  if (bytes.size() < 4) {
    out.kind = SpoolFileKind::kTooShort;
    return out;
  }
  const std::uint32_t typeCode = GetU32(bytes, 0);
  // A wrong code, or a size not matching that code, leaves the default kind kNotARecord.
  if (!IsRecordOfType(typeCode, bytes.size() - 4)) return out;
  out.kind = SpoolFileKind::kRecord;
  out.typeCode = typeCode;
  // The span points into the caller's bytes and is valid only while they are.
  out.record = bytes.subspan(4);
  return out;
}

}  // namespace rodirazid
