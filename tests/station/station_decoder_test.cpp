#include "station/station_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "platform/files.h"
#include "support/fakes.h"
#include "support/pulling_link.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using testing::FakeView;
using testing::Hex;
using testing::PullingLink;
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
      {"00 00 00 00 09", 190000, "00", 0, 9},          {"00 00 00 00 0A", 190000, "00", 0, 0},
      {"00 00 00 00 99", 190000, "00", 0, 99},         {"99 9F F0 00 00", 190999, "FF", 0, 0},
      {"00 00 03 00 00", 190000, "00", 44, 0},  // item 300 mod 256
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
  FakeView view;
  DriverState state;
  RecordOutbox outbox{clock, dir.path() + "/", dir / "error.txt"};
  PullingLink link{outbox, clock};

  StationHandlerTest() { state.FirstNumber = 19; }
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
  ASSERT_EQ(link.Pulled().size(), 1u);
  EXPECT_EQ(link.Pulled()[0].command, static_cast<std::int32_t>(StationRecordType));
  const auto packed = state.CurrentEvent.Pack();
  EXPECT_EQ(link.Pulled()[0].payload, std::vector<std::uint8_t>(packed.begin(), packed.end()));
}

std::vector<std::int32_t> ObjectsOf(const std::vector<PullingLink::Frame>& frames) {
  std::vector<std::int32_t> out;
  for (const auto& f : frames) {
    EXPECT_EQ(f.command, static_cast<std::int32_t>(StationRecordType));
    out.push_back(
        TEventRecord::Unpack(std::span<const std::uint8_t, 20>(f.payload.data(), 20)).ObjectNumber);
  }
  return out;
}

// The same byte stream, cut into packets in many ways while the bytes keep coming, gives the
// same records in order once the line goes quiet.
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
    TempDir spool;  // its own: the fixture's outbox watches `dir`
    RecordOutbox box(clock, spool.path() + "/", dir / "error.txt");
    PullingLink sink(box, clock);
    DriverState s;
    s.FirstNumber = 19;
    StationPacketHandler handler(s, clock, box, view, capture);
    std::size_t at = 0;
    for (std::size_t k = 0; at < stream.size(); ++k) {
      const std::size_t size = std::min(sizes[k % sizes.size()], stream.size() - at);
      handler.HandlePacket(std::span(stream.data() + at, size), PacketEnd::kCut);
      at += size;
    }
    handler.HandleLineQuiet();
    EXPECT_EQ(ObjectsOf(sink.Pulled()), expected);
    EXPECT_EQ(s.StationGlyphStep, (kMessages - 1) % 16 + 1);
    EXPECT_EQ(ReadBytes(capture), stream);  // every packet, as it came
  }
  EXPECT_TRUE(view.statusLines.empty());
}

// What a run of bytes with noise in it costs. Each case is what the receiver sent between
// two quiet lines, as the pieces it sent one after the other; it is fed as one packet, cut
// at every offset while the bytes keep coming, and with the line pausing between the
// pieces. No record is ever made from a wrong cut; what is not decoded is reported, every
// byte of it, once.
TEST_F(StationHandlerTest, NoiseNeverMakesARecordOfAnotherObject) {
  const auto a = Message("12 34 56 78 25"), b = Message("45 60 00 00 01"),
             c = Message("78 90 00 00 02");
  const std::vector<std::uint8_t> ff = {0xFF}, two = {0xFF, 0x00},
                                  seven = Hex("FF 00 7E 12 34 56 78"), tail = {0x7E};
  const std::vector<std::uint8_t> cHalf(c.begin(), c.begin() + 7);
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> pieces;
    // Glued together (one packet, or cut while the bytes keep coming):
    std::vector<std::int32_t> objects;
    std::size_t reported;  // bytes in the one status line; 0: none
    // With the line pausing between the pieces:
    std::vector<std::int32_t> objectsPaused;
    std::size_t reportedPaused;
  } cases[] = {
      {"a whole burst", {a, b, c}, {190123, 190456, 190789}, 0, {190123, 190456, 190789}, 0},
      {"a noise byte before a message", {ff, a}, {}, 13, {}, 13},
      {"two noise bytes before a message", {two, a}, {}, 14, {}, 14},
      {"seven noise bytes before a message", {seven, a}, {}, 19, {}, 19},
      {"noise between the messages of a burst", {a, ff, b}, {}, 25, {190123}, 13},
      {"noise after a message", {a, tail}, {}, 13, {190123}, 1},
      {"a message broken off at the end", {a, b, cHalf}, {}, 31, {190123, 190456}, 7},
      {"noise alone", {seven}, {}, 7, {}, 7},
  };

  auto run = [&](const std::vector<std::pair<std::vector<std::uint8_t>, PacketEnd>>& packets,
                 const std::vector<std::int32_t>& objects, std::size_t reported) {
    const std::size_t before = link.Pulled().size();
    FakeView v;
    StationPacketHandler handler(state, clock, outbox, v, dir / "drvnerim.log");
    for (const auto& [bytes, end] : packets) handler.HandlePacket(bytes, end);
    handler.HandleLineQuiet();
    handler.HandleLineQuiet();  // nothing held: nothing more
    const auto frames = link.Pulled();
    EXPECT_EQ(ObjectsOf({frames.begin() + static_cast<long>(before), frames.end()}), objects);
    if (reported == 0) {
      EXPECT_TRUE(v.statusLines.empty());
    } else {
      ASSERT_EQ(v.statusLines.size(), 1u);
      EXPECT_NE(v.statusLines[0].find("(байтов: " + std::to_string(reported) + ")"),
                std::string::npos)
          << v.statusLines[0];
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> glued;
    for (const auto& piece : c.pieces) glued.insert(glued.end(), piece.begin(), piece.end());
    {
      SCOPED_TRACE("one packet");
      run({{glued, PacketEnd::kPause}}, c.objects, c.reported);
    }
    for (std::size_t cut = 1; cut < glued.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      run({{{glued.begin(), glued.begin() + static_cast<long>(cut)}, PacketEnd::kCut},
           {{glued.begin() + static_cast<long>(cut), glued.end()}, PacketEnd::kPause}},
          c.objects, c.reported);
    }
    SCOPED_TRACE("pauses between the pieces");
    std::vector<std::pair<std::vector<std::uint8_t>, PacketEnd>> paused;
    for (const auto& piece : c.pieces) paused.push_back({piece, PacketEnd::kPause});
    run(paused, c.objectsPaused, c.reportedPaused);
  }
}

// A run of damaged bytes is reported once: a warning with the bytes in hexadecimal, error-log
// line 17; the next message after the quiet line is whole again.
TEST_F(StationHandlerTest, DamagedBytesAreReportedOnceAsAWarningAndInTheErrorLog) {
  struct LevelView : FakeView {
    std::vector<StatusLevel> levels;
    std::vector<std::string> reasons;
    void ShowStatusLine(const std::string& text, StatusLevel level,
                        const std::string& reason) override {
      levels.push_back(level);
      reasons.push_back(reason);
      ShowStatus(text);
    }
  } v;
  StationPacketHandler handler(state, clock, outbox, v, dir / "drvnerim.log", dir / "error.txt");
  std::vector<std::uint8_t> glued = {0xFF};
  const auto a = Message("12 34 56 78 25");
  glued.insert(glued.end(), a.begin(), a.end());
  handler.HandlePacket(glued, PacketEnd::kPause);
  EXPECT_TRUE(v.statusLines.empty());  // not before the line goes quiet
  handler.HandleLineQuiet();
  ASSERT_EQ(v.statusLines.size(), 1u);
  EXPECT_EQ(v.statusLines[0],
            "Станция: границы сообщений неизвестны, байты не обработаны (байтов: 13): FF A0 A1 A2 "
            "A3 A4 12 34 56 78 25 AA AB. Они есть в журнале приёма.");
  EXPECT_EQ(v.levels, std::vector<StatusLevel>{StatusLevel::kWarning});
  EXPECT_NE(v.reasons[0].find("13 bytes"), std::string::npos) << v.reasons[0];
  EXPECT_EQ(ReadBytes(dir / "error.txt"), Hex("EE F8 E8 E1 EA E0 20 B9 31 37 0D 0A"));
  EXPECT_EQ(ReadBytes(dir / "drvnerim.log"), glued);

  handler.HandlePacket(a, PacketEnd::kPause);
  EXPECT_EQ(ObjectsOf(link.Pulled()), std::vector<std::int32_t>{190123});
  handler.HandleLineQuiet();
  EXPECT_EQ(v.statusLines.size(), 1u);

  // A long run is shown by its head and its tail.
  std::vector<std::uint8_t> noise(61, 0x11);
  noise.back() = 0x22;
  handler.HandlePacket(noise, PacketEnd::kPause);
  handler.HandleLineQuiet();
  ASSERT_EQ(v.statusLines.size(), 2u);
  EXPECT_NE(v.statusLines[1].find("(байтов: 61): 11 11"), std::string::npos);
  EXPECT_NE(v.statusLines[1].find("11 … 11 11 11 11 11 11 11 11 11 11 11 22."), std::string::npos)
      << v.statusLines[1];
}

// The sender stopped inside a message until the line went quiet: the head was reported, and
// the next run starts with the tail. However long that run goes on without a pause, it makes
// no record: cut every 12 bytes from its start, it would give objects and codes never sent.
TEST_F(StationHandlerTest, AnUnbrokenRunAfterABrokenMessageMakesNoRecord) {
  FakeView v;
  StationPacketHandler handler(state, clock, outbox, v, dir / "drvnerim.log");
  std::vector<std::uint8_t> line;
  for (int i = 0; i < 40; ++i) {
    char digits[32];
    const int object = 100 + i;
    std::snprintf(digits, sizeof digits, "%d%d %d0 00 00 00", object / 100, object / 10 % 10,
                  object % 10);
    const auto m = Message(digits);
    line.insert(line.end(), m.begin(), m.end());
  }
  handler.HandlePacket(std::span(line).first(5), PacketEnd::kPause);
  clock.Advance(41);
  handler.HandleLineQuiet();
  ASSERT_EQ(v.statusLines.size(), 1u);
  // The rest as a 9600 bit/s line brings it: 38 bytes in each 40 ms packet, cut while the
  // bytes keep coming, for more than a second.
  for (std::size_t at = 5; at < line.size(); at += 38) {
    handler.HandlePacket(std::span(line).subspan(at, std::min<std::size_t>(38, line.size() - at)),
                         PacketEnd::kCut);
    clock.Advance(40);
  }
  handler.HandleLineQuiet();
  EXPECT_EQ(state.counters.stationRecords, 0u);
  EXPECT_EQ(state.StationGlyphStep, 0);
  ASSERT_EQ(v.statusLines.size(), 2u);
  EXPECT_NE(v.statusLines[1].find("(байтов: " + std::to_string(line.size() - 5) + ")"),
            std::string::npos)
      << v.statusLines[1];
  EXPECT_EQ(v.statusLines[1].find("обработанных раньше"), std::string::npos) << v.statusLines[1];
}

TEST_F(StationHandlerTest, MessagesThatArriveTogetherAreAllDecodedInOrder) {
  auto handler = Handler(dir / "drvnerim.log");
  auto packet = Message("12 34 56 78 25");
  const auto second = Message("0A 1B 2C 3D 4E");
  packet.insert(packet.end(), second.begin(), second.end());
  const auto third = Message("00 10 00 00 01");
  packet.insert(packet.end(), third.begin(), third.end());
  handler.HandlePacket(packet);
  const auto frames = link.Pulled();
  ASSERT_EQ(frames.size(), 3u);
  std::vector<std::int32_t> objects;
  for (const auto& f : frames) {
    objects.push_back(
        TEventRecord::Unpack(std::span<const std::uint8_t, 20>(f.payload.data(), 20)).ObjectNumber);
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
  EXPECT_EQ(link.Pulled().size(), 2u);
  EXPECT_EQ(view.statusLines.size(), 1u);
}

TEST_F(StationHandlerTest, LinkDownSpoolsTheRecord) {
  link.SetUp(false);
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
