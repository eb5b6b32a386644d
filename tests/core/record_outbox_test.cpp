#include "core/record_outbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/error_log.h"
#include "core/event_record.h"
#include "platform/files.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using testing::FakeRecordLink;
using testing::Hex;
using testing::ReadBytes;
using testing::ReadText;
using testing::TempDir;

// Waits for a condition that another thread brings about, with a bound.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class RecordOutboxTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The 5th of the month, 14:30:15.250.
  ManualClock clock{EncodeDateTime({2024, 5, 5, 14, 30, 15, 250})};
  FakeRecordLink link;
  std::vector<std::uint8_t> record = std::vector<std::uint8_t>(20, 0x11);

  // Reports come from the outbox thread.
  std::mutex reportsMutex;
  std::vector<std::string> reports;
  void Collect(RecordOutbox& outbox) {
    outbox.SetFailureReporter([this](const std::string& line) {
      std::lock_guard lock(reportsMutex);
      reports.push_back(line);
    });
  }
  std::vector<std::string> Reports() {
    std::lock_guard lock(reportsMutex);
    return reports;
  }

  std::unique_ptr<RecordOutbox> MakeOutbox(const std::string& prefix) {
    auto outbox = std::make_unique<RecordOutbox>(clock, prefix, dir / "error.txt");
    outbox->SetLink(&link);
    return outbox;
  }
};

TEST_F(RecordOutboxTest, LinkUpQueuesTheFrameAndWritesNoFile) {
  auto outbox = MakeOutbox(dir.path() + "/");
  outbox->SendOrSpool(StationRecordType, record);
  ASSERT_EQ(link.frames().size(), 1u);
  EXPECT_EQ(link.frames()[0].command, 0x03000020);
  EXPECT_EQ(link.frames()[0].payload, record);
  EXPECT_TRUE(ListFiles(dir.path() + "/", ".dd8").empty());
}

// Found by fuzzing: records the link took before the outbox thread wrote them are dropped
// unwritten, and whoever waited for the writes to end was not told, so it waited out its
// whole bound.
TEST_F(RecordOutboxTest, WaitingForTheWritesEndsWhenDeliveredRecordsAreDroppedUnwritten) {
  auto outbox = MakeOutbox(dir.path() + "/");
  ASSERT_TRUE(outbox->WaitForScan(10000));
  constexpr auto kBound = std::chrono::seconds(20);
  for (int i = 0; i < 20; ++i) {
    outbox->SendOrSpool(StationRecordType, record);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(outbox->WaitUntilWritten(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kBound).count())));
    ASSERT_LT(std::chrono::steady_clock::now() - start, kBound / 2) << "record " << i;
  }
  EXPECT_EQ(link.frames().size(), 20u);
  EXPECT_TRUE(ListFiles(dir.path() + "/", ".dd8").empty());
}

TEST_F(RecordOutboxTest, LinkDownSpoolsUnderTheTimeName) {
  link.up = false;
  auto outbox = MakeOutbox(dir.path() + "/");
  outbox->SendOrSpool(StationRecordType, record);
  EXPECT_TRUE(link.frames().empty());
  const auto bytes = ReadBytes(dir / "1CDC89D2.dd8");
  ASSERT_EQ(bytes.size(), 24u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4), Hex("20 00 00 03"));
}

TEST_F(RecordOutboxTest, FullSendQueueSpoolsInsteadOfDiscarding) {
  link.full = true;
  auto outbox = MakeOutbox(dir.path() + "/");
  outbox->SendOrSpool(CsmRecordType, std::vector<std::uint8_t>(29, 2));
  EXPECT_EQ(ReadBytes(dir / "1CDC89D2.dd8").size(), 33u);
}

TEST_F(RecordOutboxTest, EmptyPathForSoobSpoolsIntoTheCurrentDirectory) {
  link.up = false;
  testing::ScopedCurrentDir cd(dir.path());
  auto outbox = MakeOutbox("");
  outbox->SendOrSpool(StationRecordType, record);
  EXPECT_TRUE(FileExists(dir / "1CDC89D2.dd8"));
}

TEST_F(RecordOutboxTest, ARefusingDiskIsReportedOnceAndTheRecordsWaitInMemory) {
  // The prefix names a directory whose parent is missing too: it cannot be made.
  auto outbox = MakeOutbox(dir / "missing/deeper/");
  Collect(*outbox);
  link.up = false;
  const OutRecord r{StationRecordType, record};
  EXPECT_FALSE(outbox->Admit(std::span(&r, 1)));
  EXPECT_FALSE(outbox->Admit(std::span(&r, 1)));
  EXPECT_EQ(ReadText(dir / "error.txt"), "\xEE\xF8\xE8\xE1\xEA\xE0 \xB9" "12\r\n");
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_NE(Reports()[0].find("missing/deeper/"), std::string::npos);
  EXPECT_EQ(outbox->Held(), 2u);
  // With more held than one write attempt takes, a new batch still gets its answer from the
  // next failed attempt, not from the wait's bound.
  const std::vector<OutRecord> many(300, r);
  EXPECT_FALSE(outbox->Admit(many));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(outbox->Admit(std::span(&r, 1)));
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(RecordOutbox::kAdmitWaitMs));
  EXPECT_EQ(outbox->Held(), 303u);

  // The disk takes them again: both written, in order, and the end of the outage is told.
  ASSERT_EQ(mkdir((dir / "missing").c_str(), 0755), 0);
  ASSERT_TRUE(WaitFor([&] { return outbox->Held() == 0; }));
  EXPECT_EQ(ListFiles(dir / "missing/deeper/", ".dd8").size(), 303u);
  // The last level is made again; then the end of the outage.
  ASSERT_TRUE(WaitFor([&] { return Reports().size() == 3; }));
  EXPECT_NE(Reports()[2].find("снова принимает"), std::string::npos) << Reports()[2];
}

TEST_F(RecordOutboxTest, ARemovedSpoolDirectoryIsMadeAgain) {
  std::filesystem::create_directory(dir / "spool");
  link.up = false;
  auto outbox = MakeOutbox(dir / "spool/");
  Collect(*outbox);
  std::filesystem::remove_all(dir / "spool");
  const OutRecord r{StationRecordType, record};
  EXPECT_TRUE(outbox->Admit(std::span(&r, 1)));
  EXPECT_TRUE(FileExists(dir / "spool/1CDC89D2.dd8"));
  EXPECT_TRUE(WaitFor([&] { return Reports().size() == 1; }));  // told, not an outage
}

TEST_F(RecordOutboxTest, OnlyRecordsAreAdmitted) {
  link.up = false;
  auto outbox = MakeOutbox(dir.path() + "/");
  const OutRecord bad[] = {{0x02FFFFFD, {}},                                    // a command
                           {StationRecordType, std::vector<std::uint8_t>(29, 1)},  // wrong size
                           {CsmRecordType, std::vector<std::uint8_t>(20, 1)}};
  for (const OutRecord& r : bad) EXPECT_FALSE(outbox->Admit(std::span(&r, 1)));
  EXPECT_TRUE(ListFiles(dir.path() + "/", ".dd8").empty());
}

TEST(ErrorLog, CreatesThenAppendsNumberedLinesInWindows1251) {
  TempDir dir;
  ASSERT_FALSE(WriteErrorLog(dir / "error.txt", 9));
  EXPECT_EQ(ReadBytes(dir / "error.txt"), Hex("EE F8 E8 E1 EA E0 20 B9 39 0D 0A"));
  ASSERT_FALSE(WriteErrorLog(dir / "error.txt", 11));
  EXPECT_EQ(ReadText(dir / "error.txt"),
            "\xEE\xF8\xE8\xE1\xEA\xE0 \xB9" "9\r\n\xEE\xF8\xE8\xE1\xEA\xE0 \xB9" "11\r\n");
  EXPECT_TRUE(WriteErrorLog(dir / "missing/error.txt", 9));
}

}  // namespace
}  // namespace rodirazid
