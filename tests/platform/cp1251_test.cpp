/*
 * Checks conversion between Windows-1251 bytes and UTF-8 in both directions, and what becomes of
 * text the code page cannot hold or that is not valid UTF-8.
 */
#include "platform/cp1251.h"

#include <gtest/gtest.h>

namespace rodirazid {
namespace {

TEST(Cp1251, RussianTextBothWays) {
  // "ошибка №" in Windows-1251.
  const std::string bytes = "\xEE\xF8\xE8\xE1\xEA\xE0 \xB9";
  EXPECT_EQ(Cp1251ToUtf8(bytes), "ошибка №");
  EXPECT_EQ(Utf8ToCp1251("ошибка №"), bytes);
  EXPECT_EQ(Utf8ToCp1251("Ёё"), "\xA8\xB8");
}

TEST(Cp1251, EveryByteSurvivesTheRoundTrip) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // All 256 byte values in one string must survive the trip to UTF-8 and back unchanged.
  EXPECT_EQ(Utf8ToCp1251(Cp1251ToUtf8(all)), all);
}

TEST(Cp1251, UnencodableAndMalformedBecomeQuestionMarks) {
  EXPECT_EQ(Utf8ToCp1251("a\xE4\xB8\xAD" "b"), "a?b");  // a CJK character
  EXPECT_EQ(Utf8ToCp1251("a\xD0"), "a?");               // cut-off sequence
  EXPECT_EQ(Utf8ToCp1251("\xFF"), "?");
}

}  // namespace
}  // namespace rodirazid
