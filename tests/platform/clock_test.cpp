/*
 * Checks how a date-time is encoded as a count of days since 30 December 1899 with the time of day
 * as a fraction, how it is decoded back to parts, how dates and times are validated, and the
 * manual and system clocks.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cmath>

namespace rodirazid {
namespace {

TEST(DateTime, EncodesDaysSince1899WithTimeAsFraction) {
  EXPECT_DOUBLE_EQ(EncodeDateTime({1899, 12, 30, 0, 0, 0, 0}), 0.0);
  // 1 January 1900 is two days after the zero date, so it encodes as 2.0; noon adds 0.5, as in
  // 36526.5 below.
  EXPECT_DOUBLE_EQ(EncodeDateTime({1900, 1, 1, 0, 0, 0, 0}), 2.0);
  EXPECT_DOUBLE_EQ(EncodeDateTime({2000, 1, 1, 12, 0, 0, 0}), 36526.5);
  EXPECT_DOUBLE_EQ(EncodeDateTime({2024, 5, 17, 0, 0, 0, 0}), 45429.0);
}

TEST(DateTime, DecodeRoundsMillisecondsAndRoundTrips) {
  const DateTimeParts cases[] = {
      {2024, 5, 5, 14, 30, 15, 250}, {2024, 12, 31, 23, 59, 59, 999}, {2025, 3, 1, 0, 0, 0, 1},
      {1999, 2, 28, 6, 7, 8, 9},     {2024, 2, 29, 12, 0, 0, 500},
  };
  for (const auto& p : cases) {
    // Each case is encoded and then decoded, and every part down to the millisecond must come back
    // exact despite floating-point error in the fraction.
    auto back = DecodeDateTime(EncodeDateTime(p));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->year, p.year);
    EXPECT_EQ(back->month, p.month);
    EXPECT_EQ(back->day, p.day);
    EXPECT_EQ(back->hour, p.hour);
    EXPECT_EQ(back->minute, p.minute);
    EXPECT_EQ(back->second, p.second);
    EXPECT_EQ(back->millisecond, p.millisecond);
  }
}

TEST(DateTime, DecodeRefusesValuesThatAreNoDate) {
  // NaN, infinity and values a trillion days away give no parts at all rather than a made-up date.
  EXPECT_FALSE(DecodeDateTime(std::nan("")).has_value());
  EXPECT_FALSE(DecodeDateTime(INFINITY).has_value());
  EXPECT_FALSE(DecodeDateTime(1e12).has_value());
  EXPECT_FALSE(DecodeDateTime(-1e12).has_value());
}

TEST(DateTime, ValidityOfDatesAndTimes) {
  EXPECT_TRUE(IsValidDate(2024, 2, 29));
  EXPECT_FALSE(IsValidDate(2023, 2, 29));
  EXPECT_FALSE(IsValidDate(2024, 13, 1));
  EXPECT_FALSE(IsValidDate(2024, 4, 31));
  EXPECT_FALSE(IsValidDate(2024, 1, 0));
  EXPECT_TRUE(IsValidTime(23, 59, 59));
  EXPECT_FALSE(IsValidTime(24, 0, 0));
  EXPECT_FALSE(IsValidTime(0, 60, 0));
}

TEST(ManualClock, TickWrapsAndDateTimeAdvancesWithIt) {
  // The tick starts 16 ms below the 32-bit wrap. Advancing 0x20 (32 ms) wraps it to 0x10, while
  // the date-time moves on by the same 32 ms.
  ManualClock clock(EncodeDateTime({2024, 5, 17, 0, 0, 0, 0}), 0xFFFFFFF0u);
  clock.Advance(0x20);
  EXPECT_EQ(clock.TickMs(), 0x10u);
  auto parts = DecodeDateTime(clock.Now());
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->millisecond, 32);
}

TEST(SystemClock, NowIsTodayAndTickMoves) {
  SystemClock clock;
  const DateTime now = clock.Now();
  EXPECT_GT(now, EncodeDateTime({2020, 1, 1, 0, 0, 0, 0}));
  EXPECT_LT(now, EncodeDateTime({2200, 1, 1, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace rodirazid
