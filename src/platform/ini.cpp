#include "platform/ini.h"

// Bytes in, bytes out: the Windows-1251 conversion is ours, so SimpleIni converts nothing.
#define SI_NO_CONVERSION
// This is the only file that uses SimpleIni, so its implementation is compiled here.
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include <cctype>
#include <vector>

#include "platform/cp1251.h"
#include "platform/files.h"

namespace rodirazid {
namespace {

// Settings files are small; anything larger is not one.
constexpr std::size_t kMaxIniBytes = 4 * 1024 * 1024;

// Loads the file into `ini`. Returns false when it cannot be read (missing included).
bool Load(const std::string& path, CSimpleIniA& ini, std::string* raw = nullptr) {
  std::vector<std::uint8_t> bytes;
  if (ReadWholeFile(path, bytes, kMaxIniBytes)) return false;
  std::string text(bytes.begin(), bytes.end());
  if (ini.LoadData(text) < 0) return false;
  if (raw) *raw = std::move(text);
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::int32_t> ParseIniInteger(std::string_view text) {
  std::string_view s = Trim(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  bool hex = false;
  if (s.front() == '$') {
    hex = true;
    s.remove_prefix(1);
  } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    hex = true;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  if (hex) {
    if (s.size() > 8) return std::nullopt;
    for (char c : s) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
      const int digit = std::isdigit(static_cast<unsigned char>(c))
                            ? c - '0'
                            : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    auto pattern = static_cast<std::uint32_t>(value);
    if (negative) pattern = 0u - pattern;
    return static_cast<std::int32_t>(pattern);
  }
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 2147483648ull) return std::nullopt;
  }
  if (!negative && value > 2147483647ull) return std::nullopt;
  return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(value))
                  : static_cast<std::int32_t>(value);
}

std::int32_t ReadIniInteger(const std::string& path, std::string_view section,
                            std::string_view key, std::int32_t defaultValue) {
  CSimpleIniA ini;
  if (!Load(path, ini)) return defaultValue;
  const char* value = ini.GetValue(Utf8ToCp1251(section).c_str(), Utf8ToCp1251(key).c_str());
  if (value == nullptr) return defaultValue;
  return ParseIniInteger(value).value_or(defaultValue);
}

std::string ReadIniText(const std::string& path, std::string_view section, std::string_view key,
                        const std::string& defaultValue) {
  CSimpleIniA ini;
  if (!Load(path, ini)) return defaultValue;
  const char* value = ini.GetValue(Utf8ToCp1251(section).c_str(), Utf8ToCp1251(key).c_str());
  if (value == nullptr) return defaultValue;
  return Cp1251ToUtf8(value);
}

bool IniHasSection(const std::string& path, std::string_view section) {
  CSimpleIniA ini;
  if (!Load(path, ini)) return false;
  return ini.GetSection(Utf8ToCp1251(section).c_str()) != nullptr;
}

std::error_code WriteIniText(const std::string& path, std::string_view section,
                             std::string_view key, std::string_view value) {
  CSimpleIniA ini;
  ini.SetSpaces(false);
  std::string raw;
  if (FileExists(path) && !Load(path, ini, &raw)) {
    // Refuse to replace a file we could not read: that would lose its content.
    return std::make_error_code(std::errc::io_error);
  }
  if (ini.SetValue(Utf8ToCp1251(section).c_str(), Utf8ToCp1251(key).c_str(),
                   Utf8ToCp1251(value).c_str()) < 0) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
  std::string out;
  if (ini.Save(out) < 0) return std::make_error_code(std::errc::io_error);
  if (raw.find("\r\n") != std::string::npos) {
    std::string crlf;
    crlf.reserve(out.size() + out.size() / 16);
    for (char c : out) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    out.swap(crlf);
  }
  return WriteFileDurably(path, std::span(reinterpret_cast<const std::uint8_t*>(out.data()),
                                          out.size()),
                          /*replace=*/true);
}

}  // namespace rodirazid
