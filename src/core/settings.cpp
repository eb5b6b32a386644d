/*
 * Fills MainSettings from the ini file's [main] section, keeping the struct's default FirstNumber
 * when the ini read falls back.
 */
#include "core/settings.h"

#include "platform/ini.h"

namespace rodirazid {

MainSettings ReadMainSettings(const std::string& iniPath) {
  MainSettings s;
  s.FirstNumber = ReadIniInteger(iniPath, "main", "FirstNumber", s.FirstNumber);
  s.PathForSoob = ReadIniText(iniPath, "main", "PathForSoob", "");
  return s;
}

}  // namespace rodirazid
