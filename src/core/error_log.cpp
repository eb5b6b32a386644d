#include "core/error_log.h"

#include <memory>
#include <mutex>

#include "platform/files.h"

namespace rodirazid {
namespace {

std::mutex reporterMutex;
std::shared_ptr<const ErrorLogFailureReporter> reporter;  // guarded by reporterMutex

}  // namespace

void SetErrorLogFailureReporter(ErrorLogFailureReporter r) {
  std::lock_guard lock(reporterMutex);
  reporter = r ? std::make_shared<const ErrorLogFailureReporter>(std::move(r)) : nullptr;
}

std::error_code WriteErrorLog(const std::string& path, std::int32_t number) {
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
