#include "core/spool.h"

#include <cstdio>

#include "core/byte_io.h"
#include "core/event_record.h"
#include "platform/files.h"

namespace rodirazid {
namespace {

// Far beyond any burst (a CSM event makes at most eight records in one millisecond); a
// bound so that a directory that refuses every name cannot loop for ever.
constexpr int kMaxNameAttempts = 10000;

}  // namespace

std::optional<std::string> MakeSpoolName(DateTime t) {
  const auto parts = DecodeDateTime(t);
  if (!parts) return std::nullopt;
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
  if (!IsRecordOfType(typeCode, bytes.size() - 4)) return out;
  out.kind = SpoolFileKind::kRecord;
  out.typeCode = typeCode;
  out.record = bytes.subspan(4);
  return out;
}

std::error_code WriteSpoolFile(const std::string& prefix, const std::string& baseName,
                               std::uint32_t typeCode, std::span<const std::uint8_t> record,
                               std::string& writtenPath) {
  writtenPath.clear();
  const auto bytes = SpoolFileBytes(typeCode, record);
  std::error_code ec;
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::string path = prefix + baseName;
    if (attempt > 0) path += "-" + std::to_string(attempt);
    path += kSpoolSuffix;
    ec = WriteFileDurably(path, bytes, /*replace=*/false);
    if (!ec) {
      writtenPath = std::move(path);
      return {};
    }
    if (ec != std::errc::file_exists) return ec;
  }
  return ec;
}

}  // namespace rodirazid
