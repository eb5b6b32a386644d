#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace rodirazid {

// A local date-time as the whole system keeps it: days since 30 December 1899, the time of
// day as the fraction. Used in the shared state, in records and on the wire.
using DateTime = double;

inline constexpr double kMsPerDay = 86400000.0;

struct DateTimeParts {
  int year = 1899;
  int month = 12;  // 1..12
  int day = 30;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// Builds a date-time from calendar parts. Parts are not checked; use IsValidDate and
// IsValidTime first where the input comes from outside.
DateTime EncodeDateTime(const DateTimeParts& parts);

// Splits a date-time into calendar parts, the milliseconds rounded. Empty for a value that
// is not a finite date between the years 1 and 9999.
std::optional<DateTimeParts> DecodeDateTime(DateTime t);

bool IsValidDate(int year, int month, int day);
bool IsValidTime(int hour, int minute, int second);

// Time source handed to every component; none reads the system clock on its own.
class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary start, 32 bits, wrapping: compare by unsigned difference.
  virtual std::uint32_t TickMs() const = 0;
  // The local date and time now.
  virtual DateTime Now() const = 0;
};

// The operating system's clocks: CLOCK_MONOTONIC for the tick, local wall time for Now().
// Now() converts the local calendar time as the wall shows it, so a daylight-saving change
// moves it exactly as the wall clock moves.
class SystemClock final : public Clock {
 public:
  std::uint32_t TickMs() const override;
  DateTime Now() const override;
};

// A clock that moves only when a test moves it. Tick and date-time advance together.
// Thread-safe: a worker thread under test may read it while the test advances it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(DateTime start = EncodeDateTime({2024, 5, 17, 13, 45, 30, 0}),
                       std::uint32_t startTick = 1000);

  std::uint32_t TickMs() const override;
  DateTime Now() const override;

  void Advance(std::uint32_t ms);
  void SetTick(std::uint32_t tick);
  // Sets the date-time only; the tick goes on from where it is (as when the wall clock is set).
  void SetNow(DateTime t);

 private:
  mutable std::mutex mutex_;
  std::uint32_t tick_;
  DateTime base_;
  std::int64_t elapsedMs_ = 0;
};

}  // namespace rodirazid
