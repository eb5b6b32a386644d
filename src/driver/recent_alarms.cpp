/*
 * Decodes station and CSM records into table rows and keeps the window's table of the newest
 * alarms. Admitted puts a row at the front and trims the table to kRows. Acknowledged marks the
 * oldest undelivered row with the same type code and the very same bytes. An acknowledgement that
 * finds no such row is parked in early_, so that a later admission of those bytes starts out
 * delivered.
 */
#include "driver/recent_alarms.h"

#include <algorithm>

#include "core/event_record.h"
#include "csm/csm_event_translator.h"

namespace rodirazid {

std::optional<AlarmRow> DecodeAlarm(std::uint32_t typeCode, std::span<const std::uint8_t> bytes) {
  AlarmRow row;
  // The size must match exactly: a station type code with any other length falls through to the
  // CSM test, fails it on the type code, and yields nothing.
  if (typeCode == StationRecordType && bytes.size() == TEventRecord::kSize) {
    const TEventRecord r = TEventRecord::Unpack(bytes.first<TEventRecord::kSize>());
    row.time = r.EventTime;
    row.object = r.ObjectNumber;
    row.code = r.EventCode.Text();
    row.detail =
        "элемент " + std::to_string(r.ItemNumber) + ", доп. номер " + std::to_string(r.ExtraNumber);
    return row;
  }
  if (typeCode == CsmRecordType && bytes.size() == TCsmEventRecord::kSize) {
    const TCsmEventRecord r = TCsmEventRecord::Unpack(bytes.first<TCsmEventRecord::kSize>());
    row.fromCsm = true;
    row.time = r.EventTime;
    row.object = r.ObjectNumber;
    row.code = r.EventCode.Text();
    row.detail = "номер кода " + std::to_string(r.CodeNumber) + ", признак " +
                 std::to_string(r.CodeDetail) + ", объект ЦСМ " + std::to_string(r.MessageObject);
    return row;
  }
  return std::nullopt;
}

bool RecentAlarms::Record::Is(std::uint32_t code, std::span<const std::uint8_t> b) const {
  return typeCode == code && std::equal(bytes.begin(), bytes.end(), b.begin(), b.end());
}

void RecentAlarms::Admitted(std::uint32_t typeCode, std::span<const std::uint8_t> bytes,
                            DateTime now) {
  std::optional<AlarmRow> row = DecodeAlarm(typeCode, bytes);
  if (!row) return;
  // Only decoded CSM records move this time, and it is set before any matching, so a record that
  // came acknowledged still counts.
  if (row->fromCsm) lastCsmAlarm_ = now;
  // A parked acknowledgement is used up by one admission: it is erased, so a second record with
  // the same bytes waits for its own.
  const auto early = std::find_if(early_.begin(), early_.end(),
                                  [&](const Record& r) { return r.Is(typeCode, bytes); });
  if (early != early_.end()) {
    row->delivered = true;
    early_.erase(early);
  }
  entries_.push_front({{typeCode, {bytes.begin(), bytes.end()}}, std::move(*row)});
  // Past kRows the oldest row drops off.
  if (entries_.size() > kRows) entries_.pop_back();
}

void RecentAlarms::Acknowledged(std::uint32_t typeCode, std::span<const std::uint8_t> bytes) {
  // The oldest first: of two records with the same bytes, the earlier went first.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->row.delivered || !it->record.Is(typeCode, bytes)) continue;
    it->row.delivered = true;
    return;
  }
  // Bytes that would never make a row are not parked either.
  if (!DecodeAlarm(typeCode, bytes)) return;
  early_.push_back({typeCode, {bytes.begin(), bytes.end()}});
  // At most kEarlyAcks are parked; the oldest is dropped first.
  if (early_.size() > kEarlyAcks) early_.pop_front();
}

std::vector<AlarmRow> RecentAlarms::Rows() const {
  std::vector<AlarmRow> rows;
  rows.reserve(entries_.size());
  for (const Entry& e : entries_) rows.push_back(e.row);
  return rows;
}

}  // namespace rodirazid
