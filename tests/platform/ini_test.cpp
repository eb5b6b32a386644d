#include "platform/ini.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

TEST(IniInteger, UsualRules) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> value;
  } cases[] = {
      {"19", 19},          {"0x1A", 26},         {"0X1a", 26},   {"$1A", 26},
      {"-1", -1},          {" 42 ", 42},         {"abc", {}},    {"", {}},
      {"12a", {}},         {"0x", {}},           {"$", {}},      {"1.5", {}},
      {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}, {"2147483648", {}},
      {"$FFFFFFFF", -1},   {"0x123456789", {}},  {"- 1", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseIniInteger(c.text), c.value) << c.text;
  }
}

TEST(Ini, ReadsWithDefaults) {
  TempDir dir;
  const std::string path = dir / "rodirazid.ini";
  EXPECT_EQ(ReadIniInteger(path, "main", "FirstNumber", 19), 19);  // no file
  WriteText(path, "[main]\r\nFirstNumber=0x1A\r\nBad=abc\r\nPathForSoob=\r\n");
  EXPECT_EQ(ReadIniInteger(path, "main", "FirstNumber", 19), 26);
  EXPECT_EQ(ReadIniInteger(path, "MAIN", "firstnumber", 19), 26);
  EXPECT_EQ(ReadIniInteger(path, "main", "Bad", 19), 19);
  EXPECT_EQ(ReadIniInteger(path, "main", "Missing", 19), 19);
  EXPECT_EQ(ReadIniText(path, "main", "PathForSoob", "dflt"), "");
  EXPECT_EQ(ReadIniText(path, "other", "PathForSoob", "dflt"), "dflt");
  EXPECT_TRUE(IniHasSection(path, "Main"));
  EXPECT_FALSE(IniHasSection(path, "CSM"));
}

TEST(Ini, TextsAreWindows1251OnDisk) {
  TempDir dir;
  const std::string path = dir / "r.ini";
  WriteText(path, "[main]\nPathForSoob=/var/\xF1\xEF\xEE\xEB/\n");  // "спол" in cp1251
  EXPECT_EQ(ReadIniText(path, "main", "PathForSoob", ""), "/var/спол/");
  ASSERT_FALSE(WriteIniText(path, "main", "Name", "Порт"));
  EXPECT_NE(ReadText(path).find("Name=\xCF\xEE\xF0\xF2"), std::string::npos);
}

TEST(Ini, WriteKeepsTheRestOfTheFile) {
  TempDir dir;
  const std::string path = dir / "r.ini";
  WriteText(path,
            "; settings of the driver\r\n[main]\r\nFirstNumber=19\r\nComPort=COM1\r\n"
            "[Modify]\r\n15-2=7\r\n");
  ASSERT_FALSE(WriteIniText(path, "main", "ComPort", "COM3"));
  const std::string after = ReadText(path);
  EXPECT_NE(after.find("; settings of the driver\r\n"), std::string::npos);
  EXPECT_NE(after.find("ComPort=COM3\r\n"), std::string::npos);
  EXPECT_EQ(after.find("COM1"), std::string::npos);
  EXPECT_EQ(ReadIniInteger(path, "main", "FirstNumber", 0), 19);
  EXPECT_EQ(ReadIniInteger(path, "Modify", "15-2", -1), 7);
}

TEST(Ini, WriteCreatesAMissingFile) {
  TempDir dir;
  ASSERT_FALSE(WriteIniText(dir / "new.ini", "main", "ComPort", "COM5"));
  EXPECT_EQ(ReadIniText(dir / "new.ini", "main", "ComPort", ""), "COM5");
  EXPECT_TRUE(WriteIniText(dir / "missing/new.ini", "main", "ComPort", "COM5"));
}

}  // namespace
}  // namespace rodirazid
