// Whatever a settings file holds: it is checked, read with the program's integer rules, and
// one key is written into it. Nothing may crash or read out of bounds; a file with bytes that
// have no place in a settings text stays byte for byte; any other takes the write and keeps
// every other byte, its unknown lines among them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "fuzz_support.h"
#include "ini_rewrite_check.h"
#include "platform/ini.h"

using namespace rodirazid;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::ScratchDir() + "/rodirazid.ini";
  const std::string before(reinterpret_cast<const char*>(data), size);
  fuzz::WriteBytes(path, std::span(data, size));
  (void)ParseIniInteger(before);
  const bool writable = !CheckIniFile(path).error;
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
  if (!writable) {
    fuzz::Require(static_cast<bool>(ec), "a file with foreign bytes is refused");
    fuzz::Require(after == before, "a refused file stays byte for byte");
    return 0;
  }
  fuzz::Require(!ec, "a writable file takes the write");
  fuzz::Require(ReadIniText(path, section, key, "") == "W1", "the value reads back");
  fuzz::Require(!CheckIniFile(path).error, "the rewritten file can be written again");
  const char* fault = IniRewriteFault(before, after);
  fuzz::Require(fault == nullptr, fault != nullptr ? fault : "");
  return 0;
}
