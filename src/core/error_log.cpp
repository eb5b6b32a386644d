#include "core/error_log.h"

#include "platform/files.h"

namespace rodirazid {

std::error_code WriteErrorLog(const std::string& path, std::int32_t number) {
  // "ошибка №" in Windows-1251.
  std::string line = "\xEE\xF8\xE8\xE1\xEA\xE0 \xB9";
  line += std::to_string(number);
  line += "\r\n";
  return AppendToFile(path, std::span(reinterpret_cast<const std::uint8_t*>(line.data()),
                                      line.size()));
}

}  // namespace rodirazid
