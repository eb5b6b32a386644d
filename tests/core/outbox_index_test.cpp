// The outbox's index of waiting records: the order in which the link gets them, the pace of
// files sent again, the scan at start with its leftovers, files that are no records, files put
// there from outside, and delivered files that cannot be deleted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "core/byte_io.h"
#include "core/error_log.h"
#include "core/event_record.h"
#include "core/record_outbox.h"
#include "core/spool.h"
#include "platform/files.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using testing::ReadBytes;
using testing::ReadText;
using testing::TempDir;
using testing::WaitFor;
using namespace std::chrono_literals;

std::vector<std::uint8_t> Record(std::uint8_t fill) { return std::vector<std::uint8_t>(20, fill); }

void WriteRaw(const std::string& path, const std::vector<std::uint8_t>& bytes, int ageSeconds) {
  ASSERT_FALSE(WriteFileDurably(path, bytes, true));
  const timeval now{time(nullptr) - ageSeconds, 0};
  const timeval times[2] = {now, now};
  ASSERT_EQ(utimes(path.c_str(), times), 0);
}

class OutboxIndexTest : public ::testing::Test {
 protected:
  TempDir dir;
  ManualClock clock{EncodeDateTime({2024, 5, 5, 14, 30, 15, 250})};
  std::unique_ptr<RecordOutbox> outbox;
  std::vector<std::string> reports;
  std::string prefix = dir.path() + "/";

  void Open() {
    outbox = std::make_unique<RecordOutbox>(clock, prefix, dir / "error.txt");
    outbox->SetFailureReporter([this](const std::string& line, StatusLevel, const std::string&) {
      std::lock_guard lock(reportsMutex);
      reports.push_back(line);
    });
    ASSERT_TRUE(outbox->WaitForScan(10000));
  }
  bool Admit(std::uint8_t fill) {
    const OutRecord r{StationRecordType, Record(fill)};
    return outbox->Admit(std::span(&r, 1));
  }
  // The fill byte of the next record the link would get, or -1.
  int Next(OutFrame* out = nullptr) {
    auto f = outbox->NextToSend(clock.TickMs());
    if (!f) return -1;
    if (out != nullptr) *out = *f;
    return f->bytes.empty() ? 0 : f->bytes[0];
  }
  std::size_t Files() const { return ListFiles(prefix, kSpoolSuffix).size(); }
  std::size_t Reports() {
    std::lock_guard lock(reportsMutex);
    return reports.size();
  }
  std::mutex reportsMutex;
};

TEST_F(OutboxIndexTest, AdmittedRecordsAreOnDiskAndGoLiveFirstThenTheBacklogOldestFirst) {
  WriteRaw(dir / "B.dd8", SpoolFileBytes(StationRecordType, Record(2)), 100);
  WriteRaw(dir / "A.dd8", SpoolFileBytes(StationRecordType, Record(1)), 200);  // older
  Open();
  ASSERT_TRUE(Admit(7));
  ASSERT_TRUE(Admit(8));
  ASSERT_TRUE(outbox->WaitUntilWritten(10000));
  EXPECT_EQ(Files(), 4u);  // every admitted record is a spool file, link or not
  EXPECT_EQ(ReadBytes(dir / "1CDC89D2.dd8"), SpoolFileBytes(StationRecordType, Record(7)));
  EXPECT_EQ(ReadBytes(dir / "1CDC89D2-1.dd8"), SpoolFileBytes(StationRecordType, Record(8)));

  struct Step {
    int expect;      // fill byte handed out, -1 none
    bool replay;     // as a replay
    bool delivered;  // the exchange's outcome
    std::uint32_t advanceMs;
  } steps[] = {
      {7, false, true, 0},       // live first, delivered by its own exchange
      {8, false, false, 0},      // live, not delivered: joins the backlog behind A and B
      {1, true, false, 0},       // oldest file first, not acknowledged
      {-1, false, false, 2999},  // it waits 3 s; the files behind it wait too
      {1, true, true, 1},        // again after 3 s, acknowledged
      {2, true, true, 0},        // the next goes at once
      {8, true, true, 0},        // the live record that failed is a replay now
      {-1, false, false, 0},
  };
  for (const Step& s : steps) {
    clock.Advance(s.advanceMs);
    OutFrame f;
    ASSERT_EQ(Next(&f), s.expect);
    if (s.expect < 0) continue;
    EXPECT_EQ(f.replay, s.replay);
    EXPECT_EQ(Next(), -1) << "one exchange at a time";
    outbox->Settle(f.id, s.delivered);
  }
  EXPECT_EQ(Files(), 0u);
  EXPECT_EQ(outbox->Waiting(), 0u);
}

TEST_F(OutboxIndexTest, RecordsAdmittedWhileTheLinkWasDownNeedAnAcknowledgement) {
  Open();
  ASSERT_TRUE(Admit(1));
  outbox->OnLinkUp();
  OutFrame f;
  ASSERT_EQ(Next(&f), 1);
  EXPECT_TRUE(f.replay);
  // A new connection sends the unacknowledged file at once, not 3 s later.
  outbox->Settle(f.id, false);
  EXPECT_GT(outbox->MsUntilReady(clock.TickMs()), 0u);
  outbox->OnLinkUp();
  EXPECT_EQ(outbox->MsUntilReady(clock.TickMs()), 0u);
}

TEST_F(OutboxIndexTest, LeftoverPartFilesAreRecoveredWhenCompleteElseRemoved) {
  const auto good = SpoolFileBytes(CsmRecordType, std::vector<std::uint8_t>(29, 5));
  WriteRaw(dir / "C.dd8.part", good, 10);  // complete
  WriteRaw(dir / "D.dd8", SpoolFileBytes(StationRecordType, Record(4)), 20);
  WriteRaw(dir / "D.dd8.part", SpoolFileBytes(StationRecordType, Record(4)), 20);  // linked
  WriteRaw(dir / "E.dd8.part", std::vector<std::uint8_t>(good.begin(), good.begin() + 10), 5);
  Open();
  EXPECT_EQ(ReadBytes(dir / "C.dd8"), good);
  EXPECT_FALSE(FileExists(dir / "C.dd8.part"));
  EXPECT_FALSE(FileExists(dir / "D.dd8.part"));
  EXPECT_FALSE(FileExists(dir / "E.dd8.part"));
  EXPECT_FALSE(FileExists(dir / "E.dd8"));
  EXPECT_EQ(outbox->Waiting(), 2u);
  ASSERT_EQ(Reports(), 1u);
  EXPECT_NE(reports[0].find("1 восстановлено, 2 удалено"), std::string::npos) << reports[0];
}

TEST_F(OutboxIndexTest, FilesThatAreNoRecordsAreSetAsideAndNeverSent) {
  std::vector<std::uint8_t> reconnect = SpoolFileBytes(StationRecordType, Record(1));
  PutU32(reconnect, 0, 0x02FFFFFD);  // cmdReconnectOrder's code
  WriteRaw(dir / "1.dd8", reconnect, 50);
  WriteRaw(dir / "2.dd8", SpoolFileBytes(StationRecordType, std::vector<std::uint8_t>(29, 1)), 40);
  WriteRaw(dir / "3.dd8", {1, 2}, 30);
  WriteRaw(dir / "4.dd8", SpoolFileBytes(StationRecordType, Record(9)), 10);
  ASSERT_EQ(mkfifo((dir / "0.dd8").c_str(), 0644), 0);  // never opened, never sent
  Open();
  OutFrame f;
  ASSERT_EQ(Next(&f), 9);
  EXPECT_EQ(f.typeCode, StationRecordType);
  for (const char* name : {"1.dd8", "2.dd8", "3.dd8"}) {
    EXPECT_TRUE(FileExists(dir / (std::string(name) + ".bad"))) << name;
  }
  EXPECT_EQ(Reports(), 3u);
  EXPECT_EQ(ReadText(dir / "error.txt").size(), 3 * std::string("\xEE\xF8\xE8\xE1\xEA\xE0 \xB9"
                                                                "13\r\n")
                                                        .size());
}

TEST_F(OutboxIndexTest, FilesPutThereFromOutsideAreNoticedWithoutAListingPerCall) {
  Open();
  EXPECT_EQ(Next(), -1);
  WriteRaw(dir / "outside.dd8.tmp", SpoolFileBytes(StationRecordType, Record(6)), 0);
  ASSERT_EQ(rename((dir / "outside.dd8.tmp").c_str(), (dir / "outside.dd8").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return outbox->MsUntilReady(clock.TickMs()) == 0; }, 10s));
  OutFrame f;
  ASSERT_EQ(Next(&f), 6);
  EXPECT_TRUE(f.replay);
}

// A read-only bind mount of the spool directory: a delivered file cannot be deleted.
TEST_F(OutboxIndexTest, ADeliveredFileThatCannotBeDeletedIsNotSentAgain) {
  WriteRaw(dir / "A.dd8", SpoolFileBytes(StationRecordType, Record(1)), 20);
  WriteRaw(dir / "B.dd8", SpoolFileBytes(StationRecordType, Record(2)), 10);
  const std::string ro = dir / "ro";
  std::filesystem::create_directory(ro);
  if (mount(dir.path().c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, ro.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    umount2(ro.c_str(), MNT_DETACH);
    GTEST_SKIP() << "cannot make a read-only bind mount here (needs CAP_SYS_ADMIN)";
  }
  prefix = ro + "/";
  Open();
  OutFrame f;
  ASSERT_EQ(Next(&f), 1);
  outbox->Settle(f.id, true);
  ASSERT_EQ(Next(&f), 2) << "the replay goes on with the next file";
  outbox->Settle(f.id, true);
  EXPECT_EQ(Next(), -1);
  outbox.reset();
  umount2(ro.c_str(), MNT_DETACH);
  EXPECT_TRUE(FileExists(dir / "A.dd8"));
  ASSERT_EQ(Reports(), 1u);  // told once
  EXPECT_NE(ReadText(dir / "error.txt").find("16\r\n"), std::string::npos);
}

// A 64 KiB tmpfs that fills up: records wait in memory and are written once there is room.
TEST_F(OutboxIndexTest, AFullFileSystemHoldsRecordsInMemoryUntilThereIsRoom) {
  const std::string small = dir / "small";
  std::filesystem::create_directory(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs CAP_SYS_ADMIN)";
  }
  {
    // Fill it.
    const int fd = open((small + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    std::vector<char> block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
  }
  prefix = small + "/";
  Open();
  // Each file takes a 4 KiB page there: eight fit once the filler is gone.
  for (std::uint8_t i = 1; i <= 8; ++i) EXPECT_TRUE(Admit(i)) << "taken, on disk or not";
  ASSERT_TRUE(WaitFor([&] { return Reports() == 1; }, 10s)) << "the disk refused";
  EXPECT_EQ(outbox->Held(), 8u);
  std::filesystem::remove(small + "/filler");
  EXPECT_TRUE(WaitFor([&] { return outbox->Held() == 0; }, 10s));
  EXPECT_EQ(ListFiles(prefix, kSpoolSuffix).size(), 8u);
  outbox.reset();
  umount2(small.c_str(), MNT_DETACH);
  EXPECT_EQ(Reports(), 2u);  // refused, and taken again
}

}  // namespace
}  // namespace rodirazid
