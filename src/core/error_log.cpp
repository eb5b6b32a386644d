/*
 * Appends numbered lines to the error log and counts every report in a fixed table of atomics.
 * Counting comes before the write, so the health figures include attempts the disk refused.
 * Relaxed ordering is enough because each slot stands alone. A write failure goes to a reporter
 * held in a shared_ptr: the pointer is copied under the mutex and called outside it, so a reporter
 * replaced meanwhile stays alive for the call and no lock is held while it runs.
 */
#include "core/error_log.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "platform/files.h"

namespace rodirazid {
namespace {

std::mutex reporterMutex;
std::shared_ptr<const ErrorLogFailureReporter> reporter;  // guarded by reporterMutex

constexpr std::size_t kCountedNumbers = 64;
std::array<std::atomic<std::uint64_t>, kCountedNumbers> counts{};

std::size_t CountSlot(std::int32_t number) {
  // Slot 0 collects zero, negative numbers and 64 and up, so ErrorLogCounts lists them all
  // together under 0.
  return number > 0 && static_cast<std::size_t>(number) < kCountedNumbers
             ? static_cast<std::size_t>(number)
             : 0;
}

}  // namespace

std::uint64_t ErrorLogCount(std::int32_t number) {
  return counts[CountSlot(number)].load(std::memory_order_relaxed);
}

std::vector<std::pair<std::int32_t, std::uint64_t>> ErrorLogCounts() {
  std::vector<std::pair<std::int32_t, std::uint64_t>> out;
  for (std::size_t i = 0; i < kCountedNumbers; ++i) {
    const std::uint64_t n = counts[i].load(std::memory_order_relaxed);
    if (n != 0) out.emplace_back(static_cast<std::int32_t>(i), n);
  }
  return out;
}

void SetErrorLogFailureReporter(ErrorLogFailureReporter r) {
  std::lock_guard lock(reporterMutex);
  reporter = r ? std::make_shared<const ErrorLogFailureReporter>(std::move(r)) : nullptr;
}

std::error_code WriteErrorLog(const std::string& path, std::int32_t number) {
  counts[CountSlot(number)].fetch_add(1, std::memory_order_relaxed);
  // "ошибка №" in Windows-1251.
  std::string line = "\xEE\xF8\xE8\xE1\xEA\xE0 \xB9";
  line += std::to_string(number);
  line += "\r\n";
  const std::error_code ec = AppendToFile(
      path, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  if (ec) {
    std::shared_ptr<const ErrorLogFailureReporter> r;
    {
      std::lock_guard lock(reporterMutex);
      r = reporter;
    }
    if (r) {
      (*r)("Не удаётся записать в журнал ошибок \"" + path + "\" строку «ошибка №" +
           std::to_string(number) + "»: " + ec.message() + ".");
    }
  }
  return ec;
}

}  // namespace rodirazid
