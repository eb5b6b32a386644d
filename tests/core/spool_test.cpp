/*
 * Checks the spool format helpers. Names are built from a DateTime as hexadecimal milliseconds
 * counted within the month. A file is laid out as a four-byte type code followed by the record. A
 * file is classed as a record only when it has a known record code and its record is exactly that
 * type's size.
 */
#include "core/spool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/byte_io.h"
#include "core/event_record.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using testing::Hex;

// The first case traces the count: midnight of day 1 already gives 86,400,000 (5265C00), a full
// day, so the day of the month enters whole. Day 25 gives 2,160,000,000, past 2^31, and the last
// millisecond of day 31 gives 2,764,799,999.
TEST(MakeSpoolName, MillisecondsOfTheMonthInHex) {
  struct Case {
    DateTimeParts t;
    const char* name;
  } cases[] = {
      {{2024, 5, 1, 0, 0, 0, 0}, "5265C00"},
      {{2024, 5, 5, 14, 30, 15, 250}, "1CDC89D2"},
      {{2024, 5, 25, 0, 0, 0, 0}, "80BEFC00"},  // above 2^31: still unsigned, no sign
      {{2024, 5, 31, 23, 59, 59, 999}, "A4CB7FFF"},
      {{2024, 6, 5, 14, 30, 15, 250}, "1CDC89D2"},  // names repeat from month to month
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MakeSpoolName(EncodeDateTime(c.t)), c.name) << c.name;
  }
  // A NaN time has no month to count in, so no name comes back at all.
  EXPECT_FALSE(MakeSpoolName(std::nan("")).has_value());
}

TEST(SpoolFile, HoldsTheTypeCodeThenTheRecord) {
  const std::vector<std::uint8_t> station(20, 0xAA);
  const auto s = SpoolFileBytes(StationRecordType, station);
  ASSERT_EQ(s.size(), 24u);
  EXPECT_EQ(std::vector<std::uint8_t>(s.begin(), s.begin() + 4), Hex("20 00 00 03"));
  EXPECT_TRUE(std::equal(station.begin(), station.end(), s.begin() + 4));

  const std::vector<std::uint8_t> csm(29, 0x55);
  const auto c = SpoolFileBytes(CsmRecordType, csm);
  ASSERT_EQ(c.size(), 33u);
  EXPECT_EQ(std::vector<std::uint8_t>(c.begin(), c.begin() + 4), Hex("38 00 00 03"));
}

TEST(SpoolFile, OnlyATypeCodeWithARecordOfItsSizeIsARecord) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    SpoolFileKind kind;
  };
  auto file = [](std::uint32_t code, std::size_t size) {
    return SpoolFileBytes(code, std::vector<std::uint8_t>(size, 0x5A));
  };
  const Case cases[] = {
      {"station record", file(StationRecordType, 20), SpoolFileKind::kRecord},
      {"CSM record", file(CsmRecordType, 29), SpoolFileKind::kRecord},
      {"empty: a write cut short", {}, SpoolFileKind::kTooShort},
      {"three bytes", Hex("20 00 00"), SpoolFileKind::kTooShort},
      {"type code alone", file(StationRecordType, 0), SpoolFileKind::kNotARecord},
      {"station code, CSM size", file(StationRecordType, 29), SpoolFileKind::kNotARecord},
      {"CSM code, one byte short", file(CsmRecordType, 28), SpoolFileKind::kNotARecord},
      {"station record and a byte", file(StationRecordType, 21), SpoolFileKind::kNotARecord},
      {"a command code, not a record", file(0x00000001, 20), SpoolFileKind::kNotARecord},
  };
  for (const Case& c : cases) {
    const SpoolFileContent got = ClassifySpoolFile(c.bytes);
    EXPECT_EQ(got.kind, c.kind) << c.what;
    if (got.kind != SpoolFileKind::kRecord) continue;
    EXPECT_EQ(got.typeCode, GetU32(c.bytes, 0)) << c.what;
    // The record is a view into the given bytes rather than a copy: it starts right after the type
    // code, so it is valid only while those bytes live.
    EXPECT_EQ(got.record.data(), c.bytes.data() + 4) << c.what;
    EXPECT_EQ(got.record.size(), c.bytes.size() - 4) << c.what;
  }
}

}  // namespace
}  // namespace rodirazid
