#include "core/record_outbox.h"

#include <gtest/gtest.h>

#include <memory>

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

class RecordOutboxTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The 5th of the month, 14:30:15.250.
  ManualClock clock{EncodeDateTime({2024, 5, 5, 14, 30, 15, 250})};
  FakeRecordLink link;
  std::vector<std::uint8_t> record = std::vector<std::uint8_t>(20, 0x11);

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

TEST_F(RecordOutboxTest, ARecordThatCannotBeSpooledIsReportedNotSilent) {
  link.up = false;
  auto outbox = MakeOutbox(dir / "missing/");
  std::vector<std::string> reports;
  outbox->SetFailureReporter([&](const std::string& line) { reports.push_back(line); });
  outbox->SendOrSpool(StationRecordType, record);
  EXPECT_EQ(ReadText(dir / "error.txt"), "\xEE\xF8\xE8\xE1\xEA\xE0 \xB9" "12\r\n");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("1CDC89D2.dd8"), std::string::npos);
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
