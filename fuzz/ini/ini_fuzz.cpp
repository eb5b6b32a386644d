// Whatever a settings file holds: it is checked, read with the program's integer rules, and
// one key is written into it. Nothing may crash or read out of bounds; a file the reader
// cannot take in whole stays byte for byte; any other keeps every line but the one written.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "fuzz_support.h"
#include "platform/ini.h"

using namespace rodirazid;

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string::npos) lf = text.size();
    std::string line = text.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    pos = lf + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::ScratchDir() + "/rodirazid.ini";
  const std::string before(reinterpret_cast<const char*>(data), size);
  fuzz::WriteBytes(path, std::span(data, size));
  (void)ParseIniInteger(before);
  const bool whole = !CheckIniFile(path).error;
  (void)ReadMainSettings(path);
  (void)ReadIniInteger(path, "ServerHost", "Port", 12543);
  (void)ReadIniInteger(path, "CSM", "Enable", 0);
  (void)ReadIniInteger(path, "main", "StationTimeout", 0);
  (void)ReadIniText(path, "Ports", "COM3", "");
  (void)IniHasSection(path, "CSM");

  // The key written depends on the input, so that every section gets its turn.
  static const char* const kKeys[][2] = {
      {"main", "ComPort"}, {"CSM", "Enable"}, {"ServerHost", "Port"}, {"Modify", "15-2"}};
  const auto& [section, key] = kKeys[size % 4];
  const std::error_code ec = WriteIniText(path, section, key, "W1");
  const std::string after = fuzz::ReadBytes(path);
  if (!whole) {
    fuzz::Require(static_cast<bool>(ec), "a file not read whole is refused");
    fuzz::Require(after == before, "a file not read whole stays byte for byte");
    return 0;
  }
  fuzz::Require(!ec, "a file read whole takes the write");
  fuzz::Require(ReadIniText(path, section, key, "") == "W1", "the value reads back");
  fuzz::Require(!CheckIniFile(path).error, "the rewritten file is read whole");
  const auto old = Lines(before), now = Lines(after);
  fuzz::Require(now.size() >= old.size() && now.size() <= old.size() + 2, "one or two lines added");
  const std::size_t added = now.size() - old.size();
  std::size_t i = 0;
  while (i < old.size() && now[i] == old[i]) ++i;
  for (std::size_t k = i; k < old.size(); ++k) {
    if (added == 0 && k == i) continue;  // the line written
    fuzz::Require(now[k + added] == old[k], "every other line survives");
  }
  return 0;
}
