#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace rodirazid {

// INI profile access. The file is read afresh at every call and no handle is kept, so a
// change made by hand takes effect at the next read. Files are Windows-1251 text; every
// section, key and value crosses this interface as UTF-8. Section and key names are
// case-insensitive. A missing file, section or key reads as the default.

// The integer rule of the settings files: decimal with an optional sign, or hexadecimal
// with a "0x" or "$" prefix (eight digits at most, taken as a 32-bit pattern, so $FFFFFFFF
// is -1). Blanks around the number are allowed; anything else is not a number.
std::optional<std::int32_t> ParseIniInteger(std::string_view text);

std::int32_t ReadIniInteger(const std::string& path, std::string_view section,
                            std::string_view key, std::int32_t defaultValue);

// A key that is present with an empty value reads as the empty text, not the default.
std::string ReadIniText(const std::string& path, std::string_view section, std::string_view key,
                        const std::string& defaultValue);

bool IniHasSection(const std::string& path, std::string_view section);

// Writes one value, creating the file, section or key as needed and keeping the rest of the
// file as it was (other sections and keys, comments, CR LF line ends). The file is replaced
// through a temporary copy, so a failure leaves the old one whole.
std::error_code WriteIniText(const std::string& path, std::string_view section,
                             std::string_view key, std::string_view value);

}  // namespace rodirazid
