/*
 * Tests the CSM value types and the channel event queue. They cover the bit helpers, packing a
 * channel event to bytes and back, and decoding object events from message types 1, 5 and 11. They
 * also check the packed layout of a decoded object event and how the FIFO grows and behaves when
 * empty. Every decode gets the fixed kNow, so the fallback cases have a known date and time to
 * expect.
 */
#include "csm/csm_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "csm/channel_event_queue.h"
#include "csm/channel_message.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using testing::Hex;

using testing::Message;

// When a message carries an impossible month or hour, the decoder falls back to this date or time,
// so the expected values below are taken from it.
const DateTime kNow = EncodeDateTime({2024, 6, 1, 8, 15, 42, 0});

double Day(int y, int m, int d) { return EncodeDateTime({y, m, d, 0, 0, 0, 0}); }
// Returns a fraction of a day: for example, Time(13, 30, 0) = 48600 / 86400 = 0.5625.
double Time(int h, int m, int s) { return (h * 3600 + m * 60 + s) / 86400.0; }

TEST(CsmTypes, BitHelpers) {
  // Bits are numbered from 0 and both ends are included. 0xE5 is 11100101, so bits 5..7 give 111 =
  // 7 and bits 0..4 give 00101 = 5. A reversed range (4, 3) gives 0.
  EXPECT_EQ(ExtractBits(5, 7, 0xE5), 7);
  EXPECT_EQ(ExtractBits(0, 4, 0xE5), 5);
  EXPECT_EQ(ExtractBits(3, 5, 0x4A), 1);
  EXPECT_EQ(ExtractBits(4, 3, 0xFF), 0);
  // The bit number counts from 1, and 0 means no bit is set. In 0x2C = 101100 the lowest set bit
  // is the third one, so the result is 3.
  EXPECT_EQ(LowestBitNumber(0), 0);
  EXPECT_EQ(LowestBitNumber(1), 1);
  EXPECT_EQ(LowestBitNumber(0x20), 6);
  EXPECT_EQ(LowestBitNumber(0x03), 1);
  EXPECT_EQ(LowestBitNumber(0x2C), 3);
}

TEST(CsmTypes, ChannelEventPacksIntoSixtySevenBytes) {
  const TChannelEvent e = Message(0xE9, "1E 2D 0D");
  const auto bytes = e.Pack();
  EXPECT_EQ(bytes[0], 0xE9);
  EXPECT_EQ(bytes[1], 3);
  EXPECT_EQ(bytes[2], 0x1E);
  EXPECT_EQ(bytes[4], 0x0D);
  // The event is padded with zeros to 67 bytes.
  EXPECT_EQ(bytes[66], 0);
  EXPECT_EQ(TChannelEvent::Unpack(bytes), e);
}

struct DecodeCase {
  const char* name;
  std::uint8_t type;
  const char* data;
  TObjectEvent expected;
};

TEST(CsmTypes, DecodesObjectEvents) {
  const double may17 = Day(2024, 5, 17);
  // The last five data bytes hold minute, hour, day, month and two-digit year; for example, 1E 0D
  // 11 05 18 decodes to 13:30 on 17 May 2024. Type 5 adds a seconds byte.
  const DecodeCase cases[] = {
      {"type 1 example",
       1,
       "00 0F 00 83 4A 1E 0D 11 05 18",
       {0, 0, 15, 2, 1, 0x83, 2, 0, 0, may17, Time(13, 30, 0)}},
      {"low bits 0 take the lowest code bit",
       1,
       "00 0F 00 83 48 1E 0D 11 05 18",
       {0, 0, 15, 1, 1, 0x83, 2, 0, 0, may17, Time(13, 30, 0)}},
      {"top bits 10 give code high 0",
       1,
       "00 0F 00 83 8A 1E 0D 11 05 18",
       {0, 0, 15, 0, 0, 0x83, 2, 0, 0, may17, Time(13, 30, 0)}},
      {"top bits 00 and 11",
       1,
       "07 34 12 05 38 00 00 01 01 00",
       {7, 0, 0x1234, 0, 2, 0x05, 8, 0, 0, Day(2000, 1, 1), 0.0}},
      {"type 5 carries seconds",
       5,
       "00 0F 00 83 CA 1E 0D 11 05 18 2A",
       {0, 0, 15, 0, 3, 0x83, 2, 0, 0, may17, Time(13, 30, 42)}},
      {"type 5 with month 13 gets today",
       5,
       "00 0F 00 83 4A 1E 0D 11 0D 18 2A",
       {0, 0, 15, 2, 1, 0x83, 2, 0, 0, std::floor(kNow), Time(13, 30, 42)}},
      {"type 1 with hour 24 gets the time now",
       1,
       "00 0F 00 83 4A 1E 18 11 05 18",
       {0, 0, 15, 2, 1, 0x83, 2, 0, 0, may17, kNow - std::floor(kNow)}},
      {"type 11",
       11,
       "00 05 34 12 0F 00 03 A5 02 00 04 E5 00 1E 2D 0D 11 05 18",
       {5, 0x1234, 15, 3, 2, 0xA5, 4, 7, 5, may17, Time(13, 45, 30)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TObjectEvent got = DecodeObjectEvent(Message(c.type, c.data), kNow);
    EXPECT_EQ(got.LeadByte, c.expected.LeadByte);
    EXPECT_EQ(got.ExtraWord, c.expected.ExtraWord);
    EXPECT_EQ(got.ObjectNumber, c.expected.ObjectNumber);
    EXPECT_EQ(got.LowIndex, c.expected.LowIndex);
    EXPECT_EQ(got.CodeHigh, c.expected.CodeHigh);
    EXPECT_EQ(got.CodeLow, c.expected.CodeLow);
    EXPECT_EQ(got.MidIndex, c.expected.MidIndex);
    EXPECT_EQ(got.TailHigh, c.expected.TailHigh);
    EXPECT_EQ(got.TailLow, c.expected.TailLow);
    EXPECT_DOUBLE_EQ(got.EventDate, c.expected.EventDate);
    // The time of day is a fraction of a day, so it is compared with a tolerance.
    EXPECT_NEAR(got.EventTimeOfDay, c.expected.EventTimeOfDay, 1e-9);
  }
}

TEST(CsmTypes, ObjectEventLayout) {
  const TObjectEvent e = DecodeObjectEvent(
      Message(11, "00 05 34 12 0F 00 03 A5 02 00 04 E5 00 1E 2D 0D 11 05 18"), kNow);
  const auto b = e.Pack();
  // CodeHigh is packed before CodeLow, which is the reverse of their order in the message.
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 11),
            Hex("05 34 12 0F 00 03 02 A5 04 07 05"));
  double date = 0;
  std::memcpy(&date, b.data() + 11, 8);
  EXPECT_DOUBLE_EQ(date, e.EventDate);
  // Bytes 27 to 34 of the packed event stay zero.
  for (std::size_t i = 27; i < 35; ++i) EXPECT_EQ(b[i], 0);
}

// The queue's capacity starts at 50 and grows by 10 only when a push finds it full. The 51st push
// takes it to 60, and the 61st push takes it to 70.
TEST(ChannelEventQueue, GrowsByTenAndKeepsOrder) {
  ChannelEventFifo q;
  EXPECT_EQ(q.Capacity(), 50);
  for (int i = 0; i < 50; ++i) q.Push(Message(2, std::to_string(i % 100)));
  EXPECT_EQ(q.Capacity(), 50);
  q.Push(Message(2, "50"));
  EXPECT_EQ(q.Capacity(), 60);
  for (int i = 51; i < 61; ++i) q.Push(Message(2, "0"));
  EXPECT_EQ(q.Capacity(), 70);
  EXPECT_EQ(q.Count(), 61);
  // Peek leaves the front event in place, so after two Pops the count goes from 61 to 59.
  EXPECT_EQ(q.Peek().Data[0], 0);
  q.Pop();
  EXPECT_EQ(q.Pop().Data[0], 1);
  EXPECT_EQ(q.Count(), 59);
  EXPECT_EQ(q.Capacity(), 70);  // never shrinks
}

TEST(ChannelEventQueue, EmptyPopStaysAtZero) {
  ChannelEventFifo q;
  // On an empty queue, Pop and Peek return a default event and the count stays at 0.
  EXPECT_EQ(q.Pop(), TChannelEvent{});
  EXPECT_EQ(q.Peek(), TChannelEvent{});
  EXPECT_EQ(q.Count(), 0);
  q.Push(Message(1, "01"));
  EXPECT_EQ(q.Count(), 1);
}

}  // namespace
}  // namespace rodirazid
