#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace rodirazid {

// The numbered error log "error.txt": one line per reported failure, "ошибка №" and the
// number, CR LF, in Windows-1251. No time stamp; nothing ever truncates it.
inline constexpr const char* kErrorLogName = "error.txt";

// The numbers in use (the README lists them for the operator).
inline constexpr std::int32_t kErrorStationWatchdog = 9;     // failure inside the station watchdog
inline constexpr std::int32_t kErrorSpoolName = 11;          // a spool name could not be made
inline constexpr std::int32_t kErrorSpoolWrite = 12;         // a record could not be spooled: lost
inline constexpr std::int32_t kErrorSpoolFileSetAside = 13;  // an unreadable spool file, renamed
inline constexpr std::int32_t kErrorQueueFileSetAside = 14;  // an unreadable queue file, renamed
inline constexpr std::int32_t kErrorQueueFileWrite = 15;     // the queue file could not be written
inline constexpr std::int32_t kErrorSpoolFileNotDeleted = 16;  // delivered, but not deletable
inline constexpr std::int32_t kErrorStationBytesDamaged = 17;  // station bytes not decoded
inline constexpr std::int32_t kErrorCsmMessageNotStored = 21;  // a CSM message not stored: refused
inline constexpr std::int32_t kErrorPortSelection = 19;  // saving or reporting the chosen port
inline constexpr std::int32_t kErrorSettingsFile = 20;   // a settings file not read in whole

// Appends one line to the log at `path`, creating it when missing. Any thread: the line goes
// out in one append. A failure comes back to the caller and goes to the failure reporter.
std::error_code WriteErrorLog(const std::string& path, std::int32_t number);

// How many lines of each number were reported since start, whether the disk took them or
// not: the health figures show them. Any thread; counted without a lock. Numbers from 1 to
// 63 are counted each on their own, any other number under 0.
std::uint64_t ErrorLogCount(std::int32_t number);
// Every number with a count above zero, in ascending order.
std::vector<std::pair<std::int32_t, std::uint64_t>> ErrorLogCounts();

// Receives one operator-readable line (UTF-8) whenever a line cannot be written to the error
// log, so that the failure is shown instead of lost with the log. One for the process, set
// by the program (empty: nothing is reported); it is called on the thread that wrote, so it
// must be safe to call from any thread.
using ErrorLogFailureReporter = std::function<void(const std::string&)>;
void SetErrorLogFailureReporter(ErrorLogFailureReporter reporter);

}  // namespace rodirazid
