#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "core/status_figures.h"
#include "platform/clock.h"

namespace rodirazid {

// A record as the table of the last alarms shows it, decoded from its bytes: a station
// record (20 bytes) or a CSM record (29 bytes). Nothing for any other type code or size.
std::optional<AlarmRow> DecodeAlarm(std::uint32_t typeCode, std::span<const std::uint8_t> bytes);

// The window's table of the last alarms: the newest records taken into custody, newest
// first, each marked delivered once the server has acknowledged it. Keep-alives and other
// messages that make no record never appear. Fed with the records' bytes as they move; main
// thread only (the driver hands over what other threads report).
class RecentAlarms {
 public:
  static constexpr std::size_t kRows = 20;
  // Acknowledgements that came before the admission of their record are kept this long (in
  // number), so the order in which two threads report cannot leave a row waiting for good.
  static constexpr std::size_t kEarlyAcks = 64;

  // A record was taken into custody at `now`.
  void Admitted(std::uint32_t typeCode, std::span<const std::uint8_t> bytes, DateTime now);
  // The server acknowledged a record: the oldest row with these very bytes that is not
  // delivered yet becomes delivered. Records no longer in the table are forgotten.
  void Acknowledged(std::uint32_t typeCode, std::span<const std::uint8_t> bytes);

  // Newest first, at most kRows.
  std::vector<AlarmRow> Rows() const;
  // When the latest CSM record came in; 0 before the first.
  DateTime LastCsmAlarm() const { return lastCsmAlarm_; }

 private:
  struct Record {
    std::uint32_t typeCode = 0;
    std::vector<std::uint8_t> bytes;
    bool Is(std::uint32_t code, std::span<const std::uint8_t> b) const;
  };
  struct Entry {
    Record record;
    AlarmRow row;
  };

  std::deque<Entry> entries_;  // newest first
  std::deque<Record> early_;   // acknowledged before admitted, newest last
  DateTime lastCsmAlarm_ = 0.0;
};

}  // namespace rodirazid
