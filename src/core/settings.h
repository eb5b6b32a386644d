#pragma once

#include <cstdint>
#include <string>

namespace rodirazid {

// "rodirazid.ini" in the directory the program was started from.
inline constexpr const char* kSettingsFileName = "rodirazid.ini";

struct MainSettings {
  std::int32_t FirstNumber = 19;  // base of every object number: own number + FirstNumber × 10000
  std::string PathForSoob;        // prefix of spool file names; "" is the current directory
};

// Reads [main] "FirstNumber" (default 19) and "PathForSoob" (default empty). A missing or
// unreadable file, section or key, and a value that is no number, give the defaults.
MainSettings ReadMainSettings(const std::string& iniPath);

}  // namespace rodirazid
