#pragma once

#include <string>
#include <string_view>

namespace rodirazid {

// Windows-1251, the character set of the settings file and the error log, to and from the
// UTF-8 the program works in. A fixed table: no locale, no conversion state, thread-safe.

// Every byte maps to one character (0x98, unassigned, to U+0098), so decoding never fails
// and encoding the result gives the same bytes back.
std::string Cp1251ToUtf8(std::string_view bytes);

// Characters without a Windows-1251 byte, and malformed UTF-8, become "?".
std::string Utf8ToCp1251(std::string_view text);

}  // namespace rodirazid
