#include "station/station_decoder.h"

#include <gtest/gtest.h>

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

TEST_F(StationHandlerTest, OtherSizesAreOnlyCaptured) {
  auto handler = Handler(dir / "drvnerim.log");
  const std::vector<std::uint8_t> eleven(11, 0x31), thirteen(13, 0x32);
  handler.HandlePacket(eleven);
  handler.HandlePacket(thirteen);
  EXPECT_EQ(ReadBytes(dir / "drvnerim.log").size(), 24u);
  EXPECT_TRUE(link.frames().empty());
  EXPECT_TRUE(view.calls.empty());
  EXPECT_EQ(state.StationGlyphStep, 0);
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
  const auto files = ListFiles(dir.path() + "/", ".dd8");
  ASSERT_EQ(files.size(), 1u);
  const auto bytes = ReadBytes(files[0]);
  ASSERT_EQ(bytes.size(), 24u);
  const auto packed = state.CurrentEvent.Pack();
  EXPECT_TRUE(std::equal(packed.begin(), packed.end(), bytes.begin() + 4));
}

}  // namespace
}  // namespace rodirazid
