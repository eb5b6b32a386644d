// The table of the last alarms, fed with record bytes as the outbox reports them.
#include "driver/recent_alarms.h"

#include <gtest/gtest.h>

#include "core/event_record.h"
#include "csm/csm_event_translator.h"

namespace rodirazid {
namespace {

const DateTime kNoon = EncodeDateTime({2024, 5, 17, 12, 0, 0, 0});

std::vector<std::uint8_t> Station(std::int32_t object, const char* code, DateTime at) {
  TEventRecord r;
  r.ObjectNumber = object;
  r.EventCode = EventCodeText::From(code);
  r.ItemNumber = 200;
  r.ExtraNumber = 78;
  r.EventTime = at;
  r.SourceKind = kStationSourceKind;
  const auto bytes = r.Pack();
  return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> Csm(std::int32_t object, const char* code, DateTime at) {
  TCsmEventRecord r;
  r.ObjectNumber = object;
  r.MessageObject = 27;
  r.EventCode = EventCodeText::From(code);
  r.CodeNumber = 3;
  r.CodeDetail = 10;
  r.EventTime = at;
  const auto bytes = r.Pack();
  return {bytes.begin(), bytes.end()};
}

TEST(RecentAlarms, DecodesBothRecordKindsNewestFirst) {
  RecentAlarms table;
  table.Admitted(StationRecordType, Station(190123, "45", kNoon), kNoon);
  EXPECT_EQ(table.LastCsmAlarm(), 0.0);
  table.Admitted(CsmRecordType, Csm(190027, "0180", kNoon - 1.0), kNoon + 1.0 / 86400);
  // Not alarms of this table: another type code, a record of the wrong size.
  table.Admitted(0x03000099, Station(1, "11", kNoon), kNoon);
  std::vector<std::uint8_t> cut = Station(2, "12", kNoon);
  cut.pop_back();
  table.Admitted(StationRecordType, cut, kNoon);

  const std::vector<AlarmRow> rows = table.Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (AlarmRow{kNoon - 1.0, true, 190027, "0180",
                               "номер кода 3, признак 10, объект ЦСМ 27", false}));
  EXPECT_EQ(rows[1], (AlarmRow{kNoon, false, 190123, "45", "элемент 200, доп. номер 78", false}));
  EXPECT_EQ(table.LastCsmAlarm(), kNoon + 1.0 / 86400);  // when it came in, not its own time
}

TEST(RecentAlarms, KeepsTheLastTwentyAndMarksWhatTheServerAcknowledged) {
  RecentAlarms table;
  const auto at = [](int i) { return kNoon + i / 86400.0; };
  for (int i = 0; i < 25; ++i) table.Admitted(StationRecordType, Station(i, "23", at(i)), at(i));
  std::vector<AlarmRow> rows = table.Rows();
  ASSERT_EQ(rows.size(), RecentAlarms::kRows);
  EXPECT_EQ(rows.front().object, 24);
  EXPECT_EQ(rows.back().object, 5);

  table.Acknowledged(StationRecordType, Station(20, "23", at(20)));
  table.Acknowledged(StationRecordType, Station(2, "23", at(2)));  // no longer shown
  table.Acknowledged(CsmRecordType, Station(21, "23", at(21)));    // another kind: no match
  rows = table.Rows();
  for (const AlarmRow& row : rows) EXPECT_EQ(row.delivered, row.object == 20) << row.object;

  // Two records with the same bytes (two messages decoded in one millisecond): each
  // acknowledgement settles one, the older first.
  table.Admitted(StationRecordType, Station(7, "23", at(30)), at(30));
  table.Admitted(StationRecordType, Station(7, "23", at(30)), at(30));
  table.Acknowledged(StationRecordType, Station(7, "23", at(30)));
  rows = table.Rows();
  EXPECT_FALSE(rows[0].delivered);
  EXPECT_TRUE(rows[1].delivered);
  table.Acknowledged(StationRecordType, Station(7, "23", at(30)));
  EXPECT_TRUE(table.Rows()[0].delivered);
}

// The link may report an acknowledgement before the admission's report has been taken over:
// the row still ends up delivered.
TEST(RecentAlarms, AnAcknowledgementThatComesFirstIsKept) {
  RecentAlarms table;
  table.Acknowledged(CsmRecordType, Csm(190015, "0014", kNoon));
  table.Admitted(CsmRecordType, Csm(190016, "0014", kNoon), kNoon);
  table.Admitted(CsmRecordType, Csm(190015, "0014", kNoon), kNoon);
  const std::vector<AlarmRow> rows = table.Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].delivered);
  EXPECT_FALSE(rows[1].delivered);
  // Kept once only: the same bytes admitted again wait for an acknowledgement of their own.
  table.Admitted(CsmRecordType, Csm(190015, "0014", kNoon), kNoon);
  EXPECT_FALSE(table.Rows()[0].delivered);
}

}  // namespace
}  // namespace rodirazid
