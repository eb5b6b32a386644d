/*
 * Checks three start-up helpers: the digits-only text test, the main settings read from an INI
 * file with their defaults, and the five-digit close password drawn from a seed.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/close_password.h"
#include "core/decimal_text.h"
#include "core/settings.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

TEST(IsDecimalText, DigitsOnlyAndNotBlank) {
  struct Case {
    const char* text;
    bool decimal;
  } cases[] = {
      {"012", true}, {"7", true},   {"", false},   {"   ", false}, {"1A2", false},
      {" 12", false}, {"12 ", false}, {"1 2", false}, {"-1", false}, {"\t", false},
  };
  // Any space, tab or sign fails, even when the rest is digits.
  for (const auto& c : cases) EXPECT_EQ(IsDecimalText(c.text), c.decimal) << '"' << c.text << '"';
}

TEST(MainSettings, DefaultsAndIntegerRules) {
  testing::TempDir dir;
  const std::string ini = dir / "rodirazid.ini";
  auto s = ReadMainSettings(ini);
  EXPECT_EQ(s.FirstNumber, 19);
  EXPECT_EQ(s.PathForSoob, "");

  struct Case {
    const char* value;
    std::int32_t firstNumber;
  } cases[] = {{"0x1A", 26}, {"$1A", 26}, {"abc", 19}, {"25", 25}, {"", 19}};
  for (const auto& c : cases) {
    testing::WriteText(ini, std::string("[main]\r\nFirstNumber=") + c.value +
                                "\r\nPathForSoob=/var/spool/rodirazid/\r\n");
    s = ReadMainSettings(ini);
    EXPECT_EQ(s.FirstNumber, c.firstNumber) << c.value;
    EXPECT_EQ(s.PathForSoob, "/var/spool/rodirazid/");
  }
}

TEST(ClosePassword, FiveDigitsFrom10000To99998) {
  std::set<std::string> seen;
  for (std::uint64_t seed = 0; seed < 2000; ++seed) {
    const std::string p = DrawClosePassword(seed);
    ASSERT_EQ(p.size(), 5u) << p;
    const int v = std::stoi(p);
    EXPECT_GE(v, 10000);
    EXPECT_LE(v, 99998);
    seen.insert(p);
  }
  // Two thousand seeds must give more than 1900 distinct passwords, so a few repeats are
  // tolerated.
  EXPECT_GT(seen.size(), 1900u);  // different starts almost always differ
}

}  // namespace
}  // namespace rodirazid
