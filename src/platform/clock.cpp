/*
 * Converts between calendar parts and DateTime, a count of days from 1899-12-30 whose fraction is
 * the time of day. It goes through day counts from 1970-01-01. It also has two clocks. SystemClock
 * reads local wall time and a monotonic millisecond tick. ManualClock holds a set base time and
 * tick, moved by Advance, under a mutex.
 */
#include "platform/clock.h"

#include <cmath>
#include <ctime>

namespace rodirazid {
namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian), after H. Hinnant's algorithm.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counting January and February in the year before makes March the first month, so a leap day
  // falls at the year's end: 2000-02-29 becomes day 365 of the March-based year 1999.
  y -= m <= 2;
  // Flooring division for negative years, so years before 0 land in the era below; each era is 400
  // years of 146097 days.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

// So 1970-01-01 encodes as 0 minus this offset, the day number 25569.
const std::int64_t kEpochOffset = DaysFromCivil(1899, 12, 30);  // 1899-12-30 relative to 1970

}  // namespace

DateTime EncodeDateTime(const DateTimeParts& p) {
  const std::int64_t days = DaysFromCivil(p.year, static_cast<unsigned>(p.month),
                                          static_cast<unsigned>(p.day)) -
                            kEpochOffset;
  // Milliseconds into the day; 12:00:00.000 gives 43,200,000.
  const double ms = ((p.hour * 60.0 + p.minute) * 60.0 + p.second) * 1000.0 + p.millisecond;
  return static_cast<double>(days) + ms / kMsPerDay;
}

std::optional<DateTimeParts> DecodeDateTime(DateTime t) {
  // 0001-01-01 is day -693593, 9999-12-31 day 2958465.
  if (!std::isfinite(t) || t < -693593.0 || t >= 2958466.0) return std::nullopt;
  // Flooring keeps the fraction a time forward from the day's start even before the epoch: -0.25
  // is day -1 at 18:00.
  double whole = std::floor(t);
  auto ms = static_cast<std::int64_t>(std::llround((t - whole) * kMsPerDay));
  // Rounding close to midnight can reach a whole day: the time then carries into the next day at
  // 00:00:00.000.
  if (ms >= 86400000) {
    whole += 1;
    ms -= 86400000;
  }
  DateTimeParts p;
  CivilFromDays(static_cast<std::int64_t>(whole) + kEpochOffset, p.year, p.month, p.day);
  // A value just under the upper bound can round into a day after 9999-12-31, which is refused
  // here.
  if (p.year > 9999) return std::nullopt;
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.millisecond = static_cast<int>(ms % 1000);
  return p;
}

bool IsValidDate(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= last;
}

bool IsValidTime(int hour, int minute, int second) {
  return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

std::uint32_t SystemClock::TickMs() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                  static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  // Truncated to 32 bits, the tick wraps about every 49.7 days.
  return static_cast<std::uint32_t>(ms);
}

DateTime SystemClock::Now() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local{};
  // The local time zone at that instant decides the date and hour; the nanoseconds are truncated,
  // not rounded, to milliseconds.
  localtime_r(&ts.tv_sec, &local);
  return EncodeDateTime({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                         local.tm_min, local.tm_sec, static_cast<int>(ts.tv_nsec / 1000000)});
}

ManualClock::ManualClock(DateTime start, std::uint32_t startTick)
    : tick_(startTick), base_(start) {}

std::uint32_t ManualClock::TickMs() const {
  std::lock_guard lock(mutex_);
  return tick_;
}

DateTime ManualClock::Now() const {
  std::lock_guard lock(mutex_);
  // The time is the base plus what Advance added since the last SetNow. SetTick moves only the
  // tick, and SetNow only the time, clearing the elapsed part.
  return base_ + static_cast<double>(elapsedMs_) / kMsPerDay;
}

void ManualClock::Advance(std::uint32_t ms) {
  std::lock_guard lock(mutex_);
  tick_ += ms;
  elapsedMs_ += ms;
}

void ManualClock::SetTick(std::uint32_t tick) {
  std::lock_guard lock(mutex_);
  tick_ = tick;
}

void ManualClock::SetNow(DateTime t) {
  std::lock_guard lock(mutex_);
  base_ = t;
  elapsedMs_ = 0;
}

}  // namespace rodirazid
