/*
 * Checks that TEventRecord packs into twenty little-endian bytes and unpacks to an equal record,
 * and that EventCodeText keeps at most four characters and zero-fills the rest.
 */
#include "core/event_record.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace rodirazid {
namespace {

TEST(TEventRecord, PacksTwentyLittleEndianBytes) {
  TEventRecord r;
  r.ObjectNumber = 190123;  // 0x0002E6AB
  r.EventCode = EventCodeText::From("45");
  r.ExtraNumber = 25;
  r.ItemNumber = 166;
  r.EventTime = 1.5;  // 0x3FF8000000000000
  r.SourceKind = 6;
  const auto bytes = r.Pack();
  // The layout is four bytes of object number, a length byte and four code characters, one byte
  // each for extra and item numbers, an eight-byte double time, then the source kind: 4+5+1+1+8+1
  // = 20.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
            testing::Hex("AB E6 02 00  02 34 35 00 00  19  A6  00 00 00 00 00 00 F8 3F  06"));
  EXPECT_EQ(TEventRecord::Unpack(bytes), r);
}

TEST(EventCodeText, KeepsAtMostFourCharactersAndZeroFills) {
  EXPECT_EQ(EventCodeText::From("B2").Text(), "B2");
  EXPECT_EQ(EventCodeText::From("B2").chars[2], '\0');
  EXPECT_EQ(EventCodeText::From("0180x").Text(), "0180");
  EXPECT_EQ(EventCodeText::From("").length, 0);
}

}  // namespace
}  // namespace rodirazid
