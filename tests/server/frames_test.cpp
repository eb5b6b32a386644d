/*
 * Checks the frame codec and the reply reader that sits on top of it. Building and parsing run
 * against fixed byte strings and expected sizes. ReceiveReply is driven through a FakeConnection
 * on a FakeNetwork that shares the fixture's ManualClock, so each read that runs dry moves the
 * clock by 1000 ms and waits can be measured without sleeping. Failures are checked for their
 * outcome, for an emptied frame and for the text left in ReadReport.
 */
#include "server/frames.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_connection.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeConnection;
using testing::FakeNetwork;
using testing::Hex;
using testing::Transmission;

TEST(FramesTest, EmptyFrameIsEighteenBytesAndThirtyNineOnTheWire) {
  const FrameBytes frame = BuildFrame(cmdPoll, {}, 0x0102030405060708);
  EXPECT_EQ(frame, Hex("FF 00 00 00 02 00 00 00 00 08 07 06 05 04 03 02 01 FE"));
  // An empty frame of 18 bytes plus a 21-byte prefix gives 39 on the wire.
  EXPECT_EQ(Transmission(frame).size(), 39u);
  EXPECT_EQ(Transmission(frame),
            Hex("FF 00 00 00 00 12 00 00 00 00 00 00 00 00 00 00 00 12 00 00 00 "
                "FF 00 00 00 02 00 00 00 00 08 07 06 05 04 03 02 01 FE"));
}

TEST(FramesTest, RecordFrameCarriesItsCodeAndBytes) {
  const std::vector<std::uint8_t> record(20, 0xAB);
  const FrameBytes frame = BuildFrame(0x03000020, record, 7);
  // 20 record bytes after the 18-byte header give 38; the record starts at offset 18, right after
  // the byte checked at 17.
  ASSERT_EQ(frame.size(), 38u);
  EXPECT_THAT(std::vector(frame.begin(), frame.begin() + 9),
              ElementsAreArray(Hex("FF 20 00 00 03 14 00 00 00")));
  EXPECT_EQ(frame[17], 0xFE);
  EXPECT_EQ(std::vector(frame.begin() + 18, frame.end()), record);
}

TEST(FramesTest, HandshakePayloads) {
  EXPECT_EQ(HelloPayload(), Hex("21 00"));
  EXPECT_EQ(PortStatePayload("COM12", true), Hex("05 43 4F 4D 31 32 00 01"));
  EXPECT_EQ(PortStatePayload("COM12345", false), Hex("06 43 4F 4D 31 32 33 00"));
  EXPECT_EQ(PortStatePayload("", false), Hex("00 00 00 00 00 00 00 00"));
  EXPECT_EQ(ObjectBasePayload(19), Hex("13"));
  // Only the low byte is kept: 300 - 256 = 44 = 0x2C.
  EXPECT_EQ(ObjectBasePayload(300), Hex("2C"));
  EXPECT_EQ(DriverVersionText(), "8.1.2.57");
  EXPECT_EQ(DriverVersionPayload(DriverVersionText()), Hex("08 00 01 00 02 00 39 00"));
}

TEST(FramesTest, VersionTexts) {
  struct Case {
    const char* text;
    std::array<std::int16_t, 4> numbers;
  };
  const Case cases[] = {
      {"8.1.2.57", {8, 1, 2, 57}}, {"8.1", {8, 0, 0, 1}},     {"8", {0, 0, 0, 0}},
      {"", {0, 0, 0, 0}},          {"x.1.y.2", {0, 1, 0, 2}}, {"1.2.3.70000", {1, 2, 3, 4464}},
  };
  // The last field is kept in 16 bits, so 70000 - 65536 = 4464.
  for (const Case& c : cases) EXPECT_EQ(ParseVersionText(c.text), c.numbers) << c.text;
}

TEST(FramesTest, PrefixMarks) {
  auto prefix = BuildPrefix(18);
  EXPECT_TRUE(ParsePrefix(prefix).accepted);
  EXPECT_EQ(ParsePrefix(prefix).frameLength, 18);
  // The first mark byte is accepted as 0xFF or 0xF0, but not as 0xFE.
  prefix[0] = 0xF0;
  EXPECT_TRUE(ParsePrefix(prefix).accepted);
  prefix[0] = 0xFE;
  EXPECT_FALSE(ParsePrefix(prefix).accepted);
}

TEST(FramesTest, ReplyValidityAndPayload) {
  // PayloadLength 0 with extra bytes: no payload.
  auto frame = Hex("FF 03 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 FE 01 02 03");
  auto reply = ParseReply(frame);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->command, cmdServerReady);
  EXPECT_TRUE(reply->payload.empty());
  // A nonzero PayloadLength takes every byte after the header, whatever it says.
  frame[5] = 9;
  reply = ParseReply(frame);
  ASSERT_TRUE(reply);
  EXPECT_THAT(reply->payload, ElementsAre(1, 2, 3));
  // Bad marks and short frames are not replies.
  auto bad = frame;
  bad[17] = 0xFD;
  EXPECT_FALSE(ParseReply(bad));
  bad = frame;
  bad[0] = 0xF0;
  EXPECT_FALSE(ParseReply(bad));
  // 17 bytes is one short of the 18-byte header, so it is refused even with valid marks.
  EXPECT_FALSE(ParseReply(std::span(frame).first(17)));
}

class ReceiveReplyTest : public ::testing::Test {
 protected:
  ManualClock clock;
  FakeNetwork net{&clock};
  FakeConnection connection{net};
  // Starts non-empty so that a test can see ReceiveReply replace it.
  std::vector<std::uint8_t> frame{1, 2, 3};

  // The connection must be open before any read, or Read fails with kNotConnected.
  void SetUp() override { ASSERT_EQ(connection.Connect("h", 1), TcpResult::kOk); }
};

TEST_F(ReceiveReplyTest, LargeReplyIsReadInPiecesOf50000) {
  net.Send(Transmission(BuildFrame(cmdPoll, std::vector<std::uint8_t>(120000 - 18, 7), 0)));
  EXPECT_EQ(ReceiveReply(connection, clock, frame), ReadOutcome::kOk);
  EXPECT_EQ(frame.size(), 120000u);
  // The 21-byte prefix is read alone; the 120000 frame bytes then come in reads of at most 50000,
  // leaving 20000 for the last.
  EXPECT_THAT(net.readSizes(), ElementsAre(21, 50000, 50000, 20000));
}

TEST_F(ReceiveReplyTest, PrefixStartingF0IsRead) {
  auto bytes = Transmission(BuildFrame(cmdServerReady, {}, 0));
  bytes[0] = 0xF0;
  net.Send(bytes);
  EXPECT_EQ(ReceiveReply(connection, clock, frame), ReadOutcome::kOk);
  EXPECT_EQ(ParseReply(frame)->command, cmdServerReady);
}

// Each failure leaves the frame empty and says what came, for the status line's reason.
TEST_F(ReceiveReplyTest, FailuresLeaveTheFrameEmpty) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> sent;
    ReadOutcome outcome;
    const char* why;
  };
  auto prefixWith = [](std::int32_t length, std::uint8_t mark = 0xFF) {
    auto p = BuildPrefix(length);
    p[0] = mark;
    return std::vector<std::uint8_t>(p.begin(), p.end());
  };
  const Case cases[] = {
      {"nothing", {}, ReadOutcome::kFailed, "no reply: read: nothing within 1000 ms"},
      {"half a prefix", Hex("FF 00 00 00 00 12"), ReadOutcome::kFailed,
       "6 of 21 prefix bytes, then read: nothing within 1000 ms"},
      {"bad mark", prefixWith(18, 0x00), ReadOutcome::kRejected,
       "a reply whose prefix starts with 0x00"},
      {"zero length", prefixWith(0), ReadOutcome::kFailed, "a reply of frame length 0"},
      {"negative length", prefixWith(-5), ReadOutcome::kUnexpected,
       "a reply announcing -5 frame bytes"},
      {"huge length", prefixWith(kMaxFrameLength + 1), ReadOutcome::kUnexpected,
       "a reply announcing 16777217 frame bytes"},
  };
  for (const Case& c : cases) {
    // Clears what an earlier case left unread, so each case reads only its own bytes.
    net.ClearIncoming();
    net.Send(c.sent);
    // One stale byte here proves that each failure clears the frame rather than leaving it as it
    // was.
    frame = {1};
    ReadReport report;
    EXPECT_EQ(ReceiveReply(connection, clock, frame, &report), c.outcome) << c.name;
    EXPECT_TRUE(frame.empty()) << c.name;
    EXPECT_EQ(report.failure, c.why) << c.name;
  }
}

TEST_F(ReceiveReplyTest, RestOfFrameKeepsArrivingBytesButIsBounded) {
  // Half the frame arrives, then nothing: the reader keeps what came, waits again within
  // the limit (never without pause: each wait runs its full length), then gives up.
  auto bytes = Transmission(BuildFrame(cmdPoll, std::vector<std::uint8_t>(100, 1), 0));
  // Without the last 50 bytes, 21 + 118 - 50 = 89 bytes arrive: the whole prefix and 68 frame
  // bytes.
  bytes.resize(bytes.size() - 50);
  net.Send(bytes);
  const std::uint32_t start = clock.TickMs();
  EXPECT_EQ(ReceiveReply(connection, clock, frame), ReadOutcome::kFailed);
  EXPECT_TRUE(frame.empty());
  const std::uint32_t waited = clock.TickMs() - start;
  // Each empty read in the fake moves the clock by 1000 ms, so giving up takes at least the limit,
  // plus at most two extra waits.
  EXPECT_GE(waited, kFrameRestLimitMs);
  EXPECT_LE(waited, kFrameRestLimitMs + 2000);

  // When the rest arrives during the waits, the frame is complete.
  net.ClearIncoming();
  net.Send(bytes);
  net.Send(std::vector<std::uint8_t>(50, 1));
  EXPECT_EQ(ReceiveReply(connection, clock, frame), ReadOutcome::kOk);
  // 100 payload bytes plus the 18-byte header.
  EXPECT_EQ(frame.size(), 118u);
}

TEST_F(ReceiveReplyTest, ConnectionClosedMidFrameGivesUpAtOnce) {
  auto bytes = Transmission(BuildFrame(cmdPoll, std::vector<std::uint8_t>(100, 1), 0));
  // 60 bytes are the 21-byte prefix and 39 of the 118 frame bytes, as the report states.
  bytes.resize(60);
  net.Send(bytes);
  net.PeerCloses();
  const std::uint32_t start = clock.TickMs();
  ReadReport report;
  EXPECT_EQ(ReceiveReply(connection, clock, frame, &report), ReadOutcome::kFailed);
  // The clock does not move: a closed peer ends the read without the 1000 ms wait a timeout would
  // take.
  EXPECT_EQ(clock.TickMs(), start);
  EXPECT_FALSE(connection.IsOpen());
  EXPECT_EQ(report.failure, "39 of 118 frame bytes, then read: closed by the peer");
}

}  // namespace
}  // namespace rodirazid
