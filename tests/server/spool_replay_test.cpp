/*
 * Tests spool replay with a manual clock and a fake link that records each frame handed to it.
 * Each ReplayStep may send the current spool file, whose first four bytes become the command and
 * the rest the payload, while the link is up. OnReplayAccepted deletes that file. Unreadable or
 * oversized files are renamed aside and logged to error.txt. Tick drives ReplayStep in 200 ms
 * steps, as the link's timer would.
 */
#include "server/spool_replay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/spool.h"
#include "platform/cp1251.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using testing::TempDir;

// The expected error.txt line: the message ending in CRLF, converted to CP1251 so it compares byte
// for byte with the file.
std::string Cp1251Line(int number) {
  return Utf8ToCp1251("ошибка №" + std::to_string(number) + "\r\n");
}

// Keeps every frame queued, and queueing always succeeds; tests set `up` to false to stop replay.
class FakeReplayLink : public ReplayLink {
 public:
  struct Frame {
    std::int32_t command;
    std::vector<std::uint8_t> payload;
  };
  bool up = true;
  std::vector<Frame> frames;
  bool ServerLinkUp() const override { return up; }
  bool QueueReplayFrame(std::int32_t command, std::span<const std::uint8_t> payload,
                        const std::string&) override {
    frames.push_back({command, {payload.begin(), payload.end()}});
    return true;
  }
};

class SpoolReplayTest : public ::testing::Test {
 protected:
  TempDir dir;
  ManualClock clock;
  DriverState state;
  FakeReplayLink link;
  // The spool directory is the temp directory itself, given with a trailing slash.
  SpoolReplay replay{clock, state.replay, dir.path() + "/", link, dir / "error.txt"};

  void SetUp() override { state.replay.SetLastReplayTime(clock.Now() - 1.0); }  // just connected

  std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    testing::WriteText(dir / name, std::string(bytes.begin(), bytes.end()));
    return dir / name;
  }
  // Ticks of 200 ms for `ms`, counting the frames handed over.
  std::size_t Tick(int ms) {
    const std::size_t before = link.frames.size();
    for (int t = 0; t < ms; t += 200) {
      clock.Advance(200);
      replay.ReplayStep();
    }
    return link.frames.size() - before;
  }
};

TEST_F(SpoolReplayTest, FirstFileGoesAtOnceAndRepeatsEveryThreeSecondsUntilAcknowledged) {
  const std::string a = Write("A.dd8", SpoolFileBytes(StationRecordType, std::vector<std::uint8_t>(20, 1)));
  replay.ReplayStep();
  ASSERT_EQ(link.frames.size(), 1u);
  EXPECT_EQ(link.frames[0].command, 0x03000020);
  EXPECT_EQ(link.frames[0].payload, std::vector<std::uint8_t>(20, 1));
  EXPECT_EQ(state.replay.ReplayFileName(), a);

  EXPECT_EQ(Tick(2800), 0u);  // at 2.8 s: not yet
  EXPECT_EQ(Tick(400), 1u);   // at 3.2 s: the same file again
  EXPECT_EQ(Tick(9000), 2u);  // 6.4 s and 9.6 s: every 3 s to the granularity of the tick
  EXPECT_TRUE(FileExists(a));

  // With the link down nothing is sent, even after two 3 s periods.
  link.up = false;
  EXPECT_EQ(Tick(6000), 0u);
}

TEST_F(SpoolReplayTest, AcknowledgementDeletesTheFileAndTheNextGoesAtTheNextTick) {
  Write("A.dd8", SpoolFileBytes(StationRecordType, std::vector<std::uint8_t>(20, 1)));
  Write("B.dd8", SpoolFileBytes(CsmRecordType, std::vector<std::uint8_t>(29, 2)));
  replay.ReplayStep();
  const std::string first = state.replay.ReplayFileName();
  // Acknowledgement removes the file just replayed at once, without waiting for a tick.
  replay.OnReplayAccepted();
  EXPECT_FALSE(FileExists(first));
  // After an acknowledgement the next file does not wait 3 s; the next 200 ms step sends it.
  EXPECT_EQ(Tick(200), 1u);
  EXPECT_NE(state.replay.ReplayFileName(), first);
  replay.OnReplayAccepted();
  EXPECT_TRUE(ListFiles(dir.path() + "/", ".dd8").empty());

  // An acknowledgement naming no existing file changes nothing, not even the wait.
  const DateTime last = state.replay.LastReplayTime();
  replay.OnReplayAccepted();
  EXPECT_EQ(state.replay.LastReplayTime(), last);
}

TEST_F(SpoolReplayTest, FourByteFileGoesOutWithEmptyPayload) {
  // Only the command bytes: 20 00 00 03 read little-endian give 0x03000020, with nothing left for
  // the payload.
  Write("A.dd8", {0x20, 0x00, 0x00, 0x03});
  replay.ReplayStep();
  ASSERT_EQ(link.frames.size(), 1u);
  EXPECT_EQ(link.frames[0].command, 0x03000020);
  EXPECT_TRUE(link.frames[0].payload.empty());
}

TEST_F(SpoolReplayTest, BadFilesAreSetAsideOnceAndTheNextFileGoes) {
  const std::string bad = Write("A.dd8", {0x20, 0x00});
  const std::string old = Write("A.dd8.bad", {0x01});  // an earlier one is kept
  const std::string huge = Write("C.dd8", std::vector<std::uint8_t>(SpoolReplay::kMaxSpoolFileBytes + 1, 0));
  const std::string good = Write("B.dd8", SpoolFileBytes(StationRecordType, std::vector<std::uint8_t>(20, 3)));
  // The directory order is not fixed: acknowledge until every file has been dealt with.
  for (int i = 0; i < 5 && !ListFiles(dir.path() + "/", ".dd8").empty(); ++i) {
    replay.ReplayStep();
    replay.OnReplayAccepted();
  }
  ASSERT_EQ(link.frames.size(), 1u);
  EXPECT_EQ(link.frames[0].payload, std::vector<std::uint8_t>(20, 3));
  EXPECT_FALSE(FileExists(good));
  EXPECT_FALSE(FileExists(bad));
  // A.dd8.bad already exists, so the new bad file takes the .bad2 suffix and the earlier one is
  // left unchanged.
  EXPECT_TRUE(FileExists(bad + ".bad2"));
  EXPECT_EQ(testing::ReadBytes(old), std::vector<std::uint8_t>{0x01});
  EXPECT_TRUE(FileExists(huge + ".bad"));
  // One identical line for each of the two files set aside.
  EXPECT_EQ(testing::ReadText(dir / "error.txt"), Cp1251Line(13) + Cp1251Line(13));

  // Files already set aside are not reported again on later steps.
  Tick(3000);
  EXPECT_EQ(testing::ReadText(dir / "error.txt"), Cp1251Line(13) + Cp1251Line(13));
}

}  // namespace
}  // namespace rodirazid
