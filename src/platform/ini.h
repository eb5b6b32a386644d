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
// case-insensitive; of duplicates the first counts. A missing file, section or key reads as
// the default, and so does a path that is not a regular file (a FIFO, a device, a
// directory), which is never opened for a blocking read.
//
// Lines are "[section]", "key=value" (blanks around both trimmed), comments starting with
// ";" or "#", and blank lines. Any other line (a stray word, an old tool's note, "[main"
// without its bracket) is unknown: reading skips it and a write keeps it byte for byte. One
// that starts with "[" still ends the section before it, so the keys under a header that is
// not understood belong to no section. A line that holds a NUL or another control byte, or
// the byte 98h (undefined in Windows-1251), is foreign: reading skips it too, and it makes the
// file one that is never rewritten, since such bytes say the file is not the settings text it
// should be.

// What CheckIniFile found. `error`: none for a missing file or one that can be rewritten;
// std::errc::illegal_byte_sequence for a file with a foreign line, the first of them in
// `line` (1-based); or the error of reading the file (std::errc::invalid_argument for one
// that is not a regular file, std::errc::is_a_directory for a directory). `unknownLine`: the
// first unknown line, or 0; it never stops a write.
struct IniFileCheck {
  std::error_code error;
  int line = 0;
  int unknownLine = 0;
};
IniFileCheck CheckIniFile(const std::string& path);

// The integer rule of the settings files: decimal with an optional sign, or hexadecimal
// with a "0x" or "$" prefix (eight digits at most, taken as a 32-bit pattern, so $FFFFFFFF
// is -1). Blanks around the number are allowed; anything else is not a number.
std::optional<std::int32_t> ParseIniInteger(std::string_view text);

std::int32_t ReadIniInteger(const std::string& path, std::string_view section, std::string_view key,
                            std::int32_t defaultValue);

// A key that is present with an empty value reads as the empty text, not the default.
std::string ReadIniText(const std::string& path, std::string_view section, std::string_view key,
                        const std::string& defaultValue);

bool IniHasSection(const std::string& path, std::string_view section);

// Writes one value, creating the file, section or key as needed and keeping every other byte
// of the file as it was. A new key goes after the last key of the section; a new section at
// the end; new lines end as the file's lines do (CR LF for a new file). The file is replaced
// through a temporary copy, so a failure leaves the old one whole. Unknown lines stay as they
// are. A file that cannot be read, or that holds a foreign line (see above), is left alone
// and its error returned; a key or value that would not read back as written (a line break,
// "=" in the key) is refused with std::errc::invalid_argument.
std::error_code WriteIniText(const std::string& path, std::string_view section,
                             std::string_view key, std::string_view value);

}  // namespace rodirazid
