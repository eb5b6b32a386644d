#include "station/station_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "platform/files.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using testing::FakeRecordLink;
using testing::FakeView;
using testing::Hex;
using testing::ReadBytes;
using testing::TempDir;

// A 12-byte message whose bytes 5 to 9 are given.
std::vector<std::uint8_t> Message(const std::string& bytes5to9) {
  const auto tail = Hex(bytes5to9);
  std::vector<std::uint8_t> m(12);
  for (std::size_t i = 0; i < 12; ++i) m[i] = static_cast<std::uint8_t>(0xA0 + i);
  for (std::size_t i = 0; i < 5 && i < tail.size(); ++i) m[5 + i] = tail[i];
  return m;
}

TEST(DecodeStationMessage, FieldRules) {
  struct Case {
    const char* bytes;
    std::int32_t object;
    const char* code;
    int item;
    int extra;
  } cases[] = {
      {"12 34 56 78 25", 190123, "45", 166, 25},  // 678 mod 256 = 166
      {"0A 1B 2C 3D 4E", 190000, "B2", 0, 0},     // no decimal digits anywhere
      {"00 00 00 00 09", 190000, "00", 0, 9},
      {"00 00 00 00 0A", 190000, "00", 0, 0},
      {"00 00 00 00 99", 190000, "00", 0, 99},
      {"99 9F F0 00 00", 190999, "FF", 0, 0},
      {"00 00 03 00 00", 190000, "00", 44, 0},    // item 300 mod 256
      {"12 3A B9 99 10", 190123, "AB", 999 % 256, 10},
  };
  const DateTime now = EncodeDateTime({2024, 5, 17, 13, 45, 30, 0});
  for (const auto& c : cases) {
    const auto m = Message(c.bytes);
    TEventRecord r;
    DecodeStationMessage(std::span<const std::uint8_t, 12>(m.data(), 12), 19, now, r);
    EXPECT_EQ(r.ObjectNumber, c.object) << c.bytes;
    EXPECT_EQ(r.EventCode.Text(), c.code) << c.bytes;
    EXPECT_EQ(r.EventCode.length, 2) << c.bytes;
    EXPECT_EQ(r.ItemNumber, c.item) << c.bytes;
    EXPECT_EQ(r.ExtraNumber, c.extra) << c.bytes;
    EXPECT_EQ(r.SourceKind, 6);
    EXPECT_EQ(r.EventTime, now);
  }
}

// Object numbers are 32-bit signed and wrap as two's complement at the limits (no undefined
// overflow for any FirstNumber).
TEST(DecodeStationMessage, ObjectNumberWrapsAtTheLimits) {
  struct Case {
    std::int32_t firstNumber;
    const char* bytes;
    std::int32_t object;
  } cases[] = {
      {214748, "99 90 00 00 00", 2147480999},   // the largest that fits
      {214749, "00 00 00 00 00", -2147477296},  // 2147490000 wraps
      {214749, "99 90 00 00 00", -2147476297}, {-214749, "00 00 00 00 00", 2147477296},
      {INT32_MAX, "00 00 00 00 00", -10000},   {INT32_MIN, "99 90 00 00 00", 999},
  };
  for (const auto& c : cases) {
    const auto m = Message(c.bytes);
    TEventRecord r;
    DecodeStationMessage(std::span<const std::uint8_t, 12>(m.data(), 12), c.firstNumber, 0, r);
    EXPECT_EQ(r.ObjectNumber, c.object) << c.firstNumber << " " << c.bytes;
  }
}

class StationHandlerTest : public ::testing::Test {
 protected:
  TempDir dir;
  ManualClock clock;
  FakeRecordLink link;
  FakeView view;
  DriverState state;
  RecordOutbox outbox{clock, dir.path() + "/", dir / "error.txt"};

  StationHandlerTest() {
    state.FirstNumber = 19;
    outbox.SetLink(&link);
  }
  StationPacketHandler Handler(const std::string& capture) {
    return StationPacketHandler(state, clock, outbox, view, capture);
  }
};

TEST_F(StationHandlerTest, AMessageIsCapturedDecodedAndSent) {
  auto handler = Handler(dir / "drvnerim.log");
  const auto m = Message("12 34 56 78 25");
  handler.HandlePacket(m);
  EXPECT_EQ(ReadBytes(dir / "drvnerim.log"), m);
  EXPECT_EQ(state.CurrentEvent.ObjectNumber, 190123);
  EXPECT_EQ(state.StationGlyphStep, 1);
  EXPECT_EQ(view.calls, std::vector<std::string>{"activity 0 1"});
  EXPECT_EQ(state.LastStationPacketTime, clock.Now());
  ASSERT_EQ(link.frames().size(), 1u);
  EXPECT_EQ(link.frames()[0].command, static_cast<std::int32_t>(StationRecordType));
  const auto packed = state.CurrentEvent.Pack();
  EXPECT_EQ(link.frames()[0].payload, std::vector<std::uint8_t>(packed.begin(), packed.end()));
}

// The same byte stream, cut into packets in many ways, gives the same records in order.
TEST_F(StationHandlerTest, EverySplitOfTheStreamGivesTheSameRecords) {
  constexpr int kMessages = 25;  // 300 bytes: more than one 256-byte packet
  std::vector<std::uint8_t> stream;
  std::vector<std::int32_t> expected;
  for (int i = 0; i < kMessages; ++i) {
    const int object = 100 + 7 * i;  // distinct numbers, in order
    char digits[32];
    std::snprintf(digits, sizeof digits, "%d%d %d0 00 00 00", object / 100, object / 10 % 10,
                  object % 10);
    const auto m = Message(digits);
    stream.insert(stream.end(), m.begin(), m.end());
  }
  for (std::size_t at = 0; at < stream.size(); at += 12) {
    TEventRecord r;
    DecodeStationMessage(std::span<const std::uint8_t, 12>(stream.data() + at, 12), 19, 0, r);
    expected.push_back(r.ObjectNumber);
  }

  // Packet sizes, repeated until the stream ends; a pair {k, 0} cuts once at offset k.
  std::vector<std::pair<std::string, std::vector<std::size_t>>> splits = {
      {"1-byte packets", {1}},
      {"11-byte packets", {11}},
      {"12-byte packets", {12}},
      {"13-byte packets", {13}},
      {"256-byte packets", {256}},
      {"260-byte packets", {260}},
      {"18, 30 and 5 bytes", {18, 30, 5}},
      {"one packet", {stream.size()}},
  };
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    splits.push_back({"cut at " + std::to_string(cut), {cut, stream.size()}});
  }
  for (const auto& [name, sizes] : splits) {
    SCOPED_TRACE(name);
    const std::string capture = dir / ("drvnerim-" + std::to_string(&name - &splits[0].first));
    FakeRecordLink sink;
    RecordOutbox box(clock, dir.path() + "/", dir / "error.txt");
    box.SetLink(&sink);
    DriverState s;
    s.FirstNumber = 19;
    StationPacketHandler handler(s, clock, box, view, capture);
    std::size_t at = 0;
    for (std::size_t k = 0; at < stream.size(); ++k) {
      const std::size_t size = std::min(sizes[k % sizes.size()], stream.size() - at);
      handler.HandlePacket(std::span(stream.data() + at, size));
      at += size;
    }
    handler.HandleLineQuiet();
    std::vector<std::int32_t> objects;
    for (const auto& f : sink.frames()) {
      ASSERT_EQ(f.command, static_cast<std::int32_t>(StationRecordType));
      objects.push_back(
          TEventRecord::Unpack(std::span<const std::uint8_t, 20>(f.payload.data(), 20))
              .ObjectNumber);
    }
    EXPECT_EQ(objects, expected);
    EXPECT_EQ(s.StationGlyphStep, (kMessages - 1) % 16 + 1);
    EXPECT_EQ(ReadBytes(capture), stream);  // every packet, as it came
  }
  EXPECT_TRUE(view.statusLines.empty());
}

// Stray bytes cost at most the message they damage: the line going quiet closes off what
// cannot be a whole message, reports its bytes, and the next byte starts a message afresh.
TEST_F(StationHandlerTest, NoiseIsReportedAndCostsAtMostTheDamagedMessage) {
  auto handler = Handler(dir / "drvnerim.log");
  const auto a = Message("12 34 56 78 25"), b = Message("45 60 00 00 01"),
             c = Message("78 90 00 00 02");
  auto objects = [&] {
    std::vector<std::int32_t> out;
    for (const auto& f : link.frames()) {
      out.push_back(TEventRecord::Unpack(std::span<const std::uint8_t, 20>(f.payload.data(), 20))
                        .ObjectNumber);
    }
    return out;
  };

  // Noise on a quiet line, before a message: reported, and the message is whole.
  handler.HandlePacket(Hex("FF 00 7E"));
  handler.HandleLineQuiet();
  ASSERT_EQ(view.statusLines.size(), 1u);
  EXPECT_NE(view.statusLines[0].find("(байтов: 3)"), std::string::npos) << view.statusLines[0];
  EXPECT_NE(view.statusLines[0].find("FF 00 7E"), std::string::npos) << view.statusLines[0];
  handler.HandlePacket(a);
  handler.HandleLineQuiet();
  EXPECT_EQ(objects(), (std::vector<std::int32_t>{190123}));

  // Half a message between two (the receiver broke off): the next message, after the line
  // went quiet, is whole again.
  handler.HandlePacket(std::span(b.data(), 7));
  handler.HandleLineQuiet();
  handler.HandlePacket(c);
  EXPECT_EQ(objects(), (std::vector<std::int32_t>{190123, 190789}));
  ASSERT_EQ(view.statusLines.size(), 2u);
  EXPECT_NE(view.statusLines[1].find("(байтов: 7)"), std::string::npos) << view.statusLines[1];

  // A stray byte glued to the front of a message damages that message: its last byte is
  // left over and reported, and the message after the quiet line is whole.
  std::vector<std::uint8_t> glued = {0x55};
  glued.insert(glued.end(), a.begin(), a.end());
  handler.HandlePacket(glued);
  handler.HandleLineQuiet();
  handler.HandlePacket(b);
  handler.HandleLineQuiet();
  const auto got = objects();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3], 190456);
  ASSERT_EQ(view.statusLines.size(), 3u);
  EXPECT_NE(view.statusLines[2].find("(байтов: 1)"), std::string::npos) << view.statusLines[2];
  // Nothing held, nothing to report.
  handler.HandleLineQuiet();
  EXPECT_EQ(view.statusLines.size(), 3u);
}

TEST_F(StationHandlerTest, MessagesThatArriveTogetherAreAllDecodedInOrder) {
  auto handler = Handler(dir / "drvnerim.log");
  auto packet = Message("12 34 56 78 25");
  const auto second = Message("0A 1B 2C 3D 4E");
  packet.insert(packet.end(), second.begin(), second.end());
  const auto third = Message("00 10 00 00 01");
  packet.insert(packet.end(), third.begin(), third.end());
  handler.HandlePacket(packet);
  const auto frames = link.frames();
  ASSERT_EQ(frames.size(), 3u);
  std::vector<std::int32_t> objects;
  for (const auto& f : frames) {
    objects.push_back(TEventRecord::Unpack(std::span<const std::uint8_t, 20>(f.payload.data(), 20))
                          .ObjectNumber);
  }
  EXPECT_EQ(objects, (std::vector<std::int32_t>{190123, 190000, 190001}));
  EXPECT_EQ(state.StationGlyphStep, 3);
  EXPECT_EQ(ReadBytes(dir / "drvnerim.log"), packet);
}

TEST_F(StationHandlerTest, ActivityStepWrapsFrom16To1) {
  auto handler = Handler(dir / "drvnerim.log");
  const auto m = Message("12 34 56 78 25");
  std::vector<int> steps;
  for (int i = 0; i < 17; ++i) {
    handler.HandlePacket(m);
    steps.push_back(state.StationGlyphStep);
  }
  EXPECT_EQ(steps[15], 16);
  EXPECT_EQ(steps[16], 1);
}

TEST_F(StationHandlerTest, ACaptureFailureStillSendsTheAlarmAndIsReportedOnce) {
  auto handler = Handler(dir / "no-such-dir/drvnerim.log");
  const auto m = Message("12 34 56 78 25");
  handler.HandlePacket(m);
  handler.HandlePacket(m);
  EXPECT_EQ(link.frames().size(), 2u);
  EXPECT_EQ(view.statusLines.size(), 1u);
}

TEST_F(StationHandlerTest, LinkDownSpoolsTheRecord) {
  link.up = false;
  auto handler = Handler(dir / "drvnerim.log");
  handler.HandlePacket(Message("12 34 56 78 25"));
  ASSERT_TRUE(outbox.WaitUntilWritten(10000));  // the outbox's writer makes the file
  const auto files = ListFiles(dir.path() + "/", ".dd8");
  ASSERT_EQ(files.size(), 1u);
  const auto bytes = ReadBytes(files[0]);
  ASSERT_EQ(bytes.size(), 24u);
  const auto packed = state.CurrentEvent.Pack();
  EXPECT_TRUE(std::equal(packed.begin(), packed.end(), bytes.begin() + 4));
}

}  // namespace
}  // namespace rodirazid
