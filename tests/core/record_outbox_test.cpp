#include "core/record_outbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/byte_io.h"
#include "core/error_log.h"
#include "core/event_record.h"
#include "core/spool.h"
#include "platform/files.h"
#include "support/pulling_link.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using namespace std::chrono_literals;
using testing::Hex;
using testing::PullingLink;
using testing::ReadBytes;
using testing::ReadText;
using testing::TempDir;

std::vector<std::uint8_t> Record(std::uint8_t fill) { return std::vector<std::uint8_t>(20, fill); }

class RecordOutboxTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The 5th of the month, 14:30:15.250.
  ManualClock clock{EncodeDateTime({2024, 5, 5, 14, 30, 15, 250})};
  std::vector<std::uint8_t> record = std::vector<std::uint8_t>(20, 0x11);

  // Reports come from the writer thread.
  std::mutex reportsMutex;
  std::vector<std::string> reports;
  void Collect(RecordOutbox& outbox) {
    outbox.SetFailureReporter([this](const std::string& line, StatusLevel, const std::string&) {
      std::lock_guard lock(reportsMutex);
      reports.push_back(line);
    });
  }
  std::vector<std::string> Reports() {
    std::lock_guard lock(reportsMutex);
    return reports;
  }

  std::unique_ptr<RecordOutbox> MakeOutbox(const std::string& prefix, DiskFaultHook faults = {}) {
    return std::make_unique<RecordOutbox>(clock, prefix, dir / "error.txt", std::move(faults));
  }
  bool Admit(RecordOutbox& outbox, std::uint32_t typeCode, std::vector<std::uint8_t> bytes) {
    const OutRecord r{typeCode, std::move(bytes)};
    return outbox.Admit(std::span(&r, 1));
  }
  std::vector<std::string> Files(const std::string& prefix) { return ListFiles(prefix, ".dd8"); }
};

TEST_F(RecordOutboxTest, ARecordGoesFromMemoryAndLeavesNoFileOnceDelivered) {
  auto outbox = MakeOutbox(dir.path() + "/");
  PullingLink link(*outbox, clock);
  EXPECT_TRUE(Admit(*outbox, StationRecordType, record));
  EXPECT_EQ(link.Pull(), 1u);
  ASSERT_EQ(link.frames().size(), 1u);
  EXPECT_EQ(link.frames()[0].command, 0x03000020);
  EXPECT_EQ(link.frames()[0].payload, record);
  EXPECT_FALSE(link.frames()[0].replay);
  ASSERT_TRUE(outbox->WaitUntilWritten(10000));
  EXPECT_TRUE(Files(dir.path() + "/").empty());
}

// Found by fuzzing: records the link took before the writer wrote them are dropped
// unwritten, and whoever waited for the writes to end was not told. The writer now ends every
// turn by telling, and turns at least once a second.
TEST_F(RecordOutboxTest, RecordsDeliveredBeforeTheWriterGotThemAreDroppedUnwritten) {
  auto outbox = MakeOutbox(dir.path() + "/");
  PullingLink link(*outbox, clock);
  ASSERT_TRUE(outbox->WaitForScan(10000));
  for (int i = 0; i < 20; ++i) {
    Admit(*outbox, StationRecordType, record);
    link.Pull();
    ASSERT_TRUE(outbox->WaitUntilWritten(10000)) << "record " << i;
    EXPECT_EQ(outbox->Held(), 0u);
  }
  EXPECT_EQ(link.frames().size(), 20u);
  EXPECT_TRUE(Files(dir.path() + "/").empty());
}

// Every record becomes a spool file under its time name, whether the link is up or not: the
// 5th at 14:30:15.250 is 1CDC89D2, wherever PathForSoob points; records of one millisecond
// get "-1", "-2".
TEST_F(RecordOutboxTest, EveryRecordIsSpooledUnderItsTimeName) {
  struct Case {
    const char* name;
    bool pulled;
    std::uint32_t typeCode;
    std::size_t size;
    const char* head;
  } cases[] = {{"station record, link down", false, StationRecordType, 20, "20 00 00 03"},
               {"CSM record, not delivered", true, CsmRecordType, 29, "38 00 00 03"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    RecordOutbox outbox(clock, d.path() + "/", d / "error.txt");
    PullingLink link(outbox, clock);
    link.delivers = false;
    EXPECT_TRUE(Admit(outbox, c.typeCode, std::vector<std::uint8_t>(c.size, 2)));
    EXPECT_TRUE(Admit(outbox, c.typeCode, std::vector<std::uint8_t>(c.size, 3)));
    if (c.pulled) link.Pull();
    ASSERT_TRUE(outbox.WaitUntilWritten(10000));
    const auto bytes = ReadBytes(d / "1CDC89D2.dd8");
    ASSERT_EQ(bytes.size(), c.size + 4);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4), Hex(c.head));
    EXPECT_EQ(bytes.back(), 2);
    EXPECT_EQ(ReadBytes(d / "1CDC89D2-1.dd8").back(), 3);
  }

  testing::ScopedCurrentDir cd(dir.path());
  auto outbox = MakeOutbox("");
  Admit(*outbox, StationRecordType, record);
  ASSERT_TRUE(outbox->WaitUntilWritten(10000));
  EXPECT_TRUE(FileExists(dir / "1CDC89D2.dd8")) << "an empty prefix: the current directory";
}

// A disk that refuses does not hold up the caller, and a record is kept once: in memory,
// sent meanwhile, and written when the disk takes it again.
TEST_F(RecordOutboxTest, ARefusingDiskIsReportedOnceAndTheRecordsWaitInMemoryOnce) {
  // The prefix names a directory whose parent is missing too: it cannot be made.
  auto outbox = MakeOutbox(dir / "missing/deeper/");
  Collect(*outbox);
  const OutRecord r{StationRecordType, record};
  EXPECT_TRUE(outbox->Admit(std::span(&r, 1)));
  EXPECT_TRUE(outbox->Admit(std::span(&r, 1)));
  outbox->WriteNow(10000);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(ReadText(dir / "error.txt"),
            "\xEE\xF8\xE8\xE1\xEA\xE0 \xB9"
            "12\r\n");
  EXPECT_NE(Reports()[0].find("missing/deeper/"), std::string::npos);
  const std::vector<OutRecord> many(300, r);
  EXPECT_TRUE(outbox->Admit(many));
  EXPECT_EQ(outbox->Held(), 302u);
  EXPECT_EQ(outbox->Waiting(), 302u);
  outbox->WriteNow(10000);
  EXPECT_EQ(outbox->Held(), 302u) << "still refused";

  // The disk takes them again: every record written once, and the end of the outage is told.
  ASSERT_EQ(mkdir((dir / "missing").c_str(), 0755), 0);
  outbox->WriteNow(10000);  // rather than wait for the writer's own pace
  ASSERT_TRUE(outbox->WaitUntilWritten(10000));
  EXPECT_EQ(Files(dir / "missing/deeper/").size(), 302u);
  // The last level is made again; then the end of the outage.
  ASSERT_EQ(Reports().size(), 3u);
  EXPECT_NE(Reports()[2].find("снова принимает"), std::string::npos) << Reports()[2];
  EXPECT_EQ(ReadText(dir / "error.txt"),
            "\xEE\xF8\xE8\xE1\xEA\xE0 \xB9"
            "12\r\n");
}

// At the end, records the disk still refuses and nobody took end with the process: the
// program is told how many, so it can say so, and the error log has the end's line too.
TEST_F(RecordOutboxTest, TheEndCountsTheRecordsTheDiskDidNotTake) {
  auto outbox = MakeOutbox(dir / "missing/deeper/");
  const OutRecord r{StationRecordType, record};
  const std::vector<OutRecord> three(3, r);
  ASSERT_TRUE(outbox->Admit(three));
  outbox->WriteNow(10000);
  EXPECT_EQ(outbox->Stop(), 3u);
  EXPECT_EQ(outbox->Stop(), 3u) << "asked again, the same answer";
  EXPECT_EQ(ReadText(dir / "error.txt"),
            "\xEE\xF8\xE8\xE1\xEA\xE0 \xB9"
            "12\r\n"
            "\xEE\xF8\xE8\xE1\xEA\xE0 \xB9"
            "12\r\n");

  // On a disk that takes them, nothing is lost at the end.
  auto fine = MakeOutbox(dir.path() + "/");
  ASSERT_TRUE(fine->Admit(three));
  EXPECT_EQ(fine->Stop(), 0u);
  EXPECT_EQ(Files(dir.path() + "/").size(), 3u);
}

TEST_F(RecordOutboxTest, ARemovedSpoolDirectoryIsMadeAgain) {
  std::filesystem::create_directory(dir / "spool");
  auto outbox = MakeOutbox(dir / "spool/");
  Collect(*outbox);
  ASSERT_TRUE(outbox->WaitForScan(10000));
  std::filesystem::remove_all(dir / "spool");
  EXPECT_TRUE(Admit(*outbox, StationRecordType, record));
  ASSERT_TRUE(outbox->WaitUntilWritten(10000));
  EXPECT_TRUE(FileExists(dir / "spool/1CDC89D2.dd8"));
  EXPECT_EQ(Reports().size(), 1u);  // told, not an outage
}

TEST_F(RecordOutboxTest, OnlyRecordsAreAdmitted) {
  auto outbox = MakeOutbox(dir.path() + "/");
  const OutRecord bad[] = {{0x02FFFFFD, {}},                                       // a command
                           {StationRecordType, std::vector<std::uint8_t>(29, 1)},  // wrong size
                           {CsmRecordType, std::vector<std::uint8_t>(20, 1)}};
  for (const OutRecord& r : bad) EXPECT_FALSE(outbox->Admit(std::span(&r, 1)));
  ASSERT_TRUE(outbox->WaitUntilWritten(10000));
  EXPECT_TRUE(Files(dir.path() + "/").empty());
  EXPECT_EQ(outbox->Waiting(), 0u);
}

// The writer's disk, stopped at will: a hook that can hold the writer at a step, or fail it.
class Disk {
 public:
  DiskFaultHook Hook() {
    return [this](DiskStep op) {
      std::unique_lock lock(mutex_);
      if (op == holdAt_) {
        held_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, 20s, [this] { return !holdAt_; });  // bounded, whatever the test does
        held_ = false;
      }
      if (failing_.count(op) != 0 && failing_[op] != 0) {
        --failing_[op];
        return std::make_error_code(std::errc::io_error);
      }
      return std::error_code{};
    };
  }
  void HoldAt(DiskStep op) {
    std::lock_guard lock(mutex_);
    holdAt_ = op;
  }
  bool WaitHeld() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [this] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    holdAt_.reset();
    cv_.notify_all();
  }
  // The next `times` operations `op` fail (-1: until told otherwise).
  void Fail(DiskStep op, int times) {
    std::lock_guard lock(mutex_);
    failing_[op] = times;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<DiskStep> holdAt_;
  bool held_ = false;
  std::map<DiskStep, int> failing_;
};

// The caller never waits for the disk: while the writer is stuck in a sync, batches are
// taken, sent from memory, and counted, and the durable handler comes once the sync is done.
TEST_F(RecordOutboxTest, AdmitNeverWaitsForTheDisk) {
  Disk disk;
  auto outbox = MakeOutbox(dir.path() + "/", disk.Hook());
  DriverCounters counters;
  outbox->SetCounters(&counters, [] { return false; });
  ASSERT_TRUE(outbox->WaitForScan(10000));
  disk.HoldAt(DiskStep::kSync);
  std::atomic<int> durable{0};
  const OutRecord r{StationRecordType, record};
  EXPECT_TRUE(outbox->AdmitWhole(std::span(&r, 1), [&] { ++durable; }));
  ASSERT_TRUE(disk.WaitHeld()) << "the writer is in its sync";
  // Everything the main thread does meanwhile returns.
  EXPECT_TRUE(outbox->Admit(std::span(&r, 1)));
  EXPECT_EQ(outbox->Waiting(), 2u);
  EXPECT_EQ(counters.waiting.load(), 2u);
  EXPECT_EQ(counters.oldestWaiting.load(), clock.Now());
  EXPECT_EQ(outbox->Held(), 2u);
  auto f = outbox->NextToSend(clock.TickMs());
  ASSERT_TRUE(f) << "sent from memory while the disk is busy";
  outbox->Settle(f->id, true);
  EXPECT_EQ(durable.load(), 0) << "the first record is acknowledged; its handler waits for the "
                                  "writer's turn";
  disk.Release();
  ASSERT_TRUE(outbox->WaitUntilWritten(10000));
  EXPECT_EQ(durable.load(), 1);
  EXPECT_EQ(Files(dir.path() + "/").size(), 1u) << "the acknowledged one is not kept";
  EXPECT_EQ(counters.waiting.load(), 1u);
  EXPECT_EQ(counters.acknowledged.load(), 1u);
  EXPECT_EQ(counters.spooled.load(), 2u) << "both came in while the link was down";
  EXPECT_GE(counters.writerTurns.load(), 1u);
}

// A disk that refuses over many retries keeps one copy of each record; a directory sync that
// fails does not make a second file of a record that was already linked into place.
TEST_F(RecordOutboxTest, RetriesOfARefusingDiskMakeNoCopies) {
  struct Case {
    const char* name;
    DiskStep op;
    int failures;
  } cases[] = {{"create", DiskStep::kCreate, 5},
               {"sync", DiskStep::kSync, 5},
               {"place", DiskStep::kPlace, 5},
               {"directory sync", DiskStep::kSyncDir, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    Disk disk;
    disk.Fail(c.op, c.failures);
    RecordOutbox outbox(clock, d.path() + "/", d / "error.txt", disk.Hook());
    std::map<std::uint8_t, int> admitted;
    std::mutex admittedMutex;
    outbox.SetAdmittedObserver([&](std::uint32_t, std::span<const std::uint8_t> bytes) {
      std::lock_guard lock(admittedMutex);
      ++admitted[bytes[0]];
    });
    std::atomic<int> durable{0};
    std::vector<OutRecord> batch;
    for (std::uint8_t i = 1; i <= 3; ++i) batch.push_back({StationRecordType, Record(i)});
    ASSERT_TRUE(outbox.AdmitWhole(batch, [&] { ++durable; }));
    // Each call is one retry at once (the writer's own pace is once a second).
    for (int i = 0; i <= c.failures && !outbox.SecureBatches(10000); ++i) {
    }
    ASSERT_TRUE(outbox.WaitUntilWritten(10000));
    EXPECT_EQ(durable.load(), 1);
    EXPECT_EQ(Files(d.path() + "/").size(), 3u);
    EXPECT_EQ(admitted, (std::map<std::uint8_t, int>{{1, 1}, {2, 1}, {3, 1}}));
    EXPECT_TRUE(ListFiles(d.path() + "/", ".part").empty());
  }
}

// The window's figures move with the records: what waits and since when, what the server
// took, what had to be spooled, and what the memory bound lost; the observers see each record
// once as it comes in and once as the server takes it.
TEST_F(RecordOutboxTest, FiguresAndObserversFollowTheRecords) {
  // A file left by the last run is the oldest record waiting, by its time.
  const std::string left = dir / "left.dd8";
  ASSERT_FALSE(WriteFileDurably(left, SpoolFileBytes(StationRecordType, Record(9)), true));
  const timeval longAgo[2] = {{1577836800, 0}, {1577836800, 0}};  // 2020, before the clock
  ASSERT_EQ(utimes(left.c_str(), longAgo), 0);
  Disk disk;
  auto outbox = MakeOutbox(dir.path() + "/", disk.Hook());
  DriverCounters counters;
  std::atomic<bool> linkUp{false};
  outbox->SetCounters(&counters, [&] { return linkUp.load(); });
  std::vector<int> admitted, acknowledged;  // fill bytes; observers run on this thread here
  outbox->SetAdmittedObserver([&](std::uint32_t type, std::span<const std::uint8_t> bytes) {
    EXPECT_EQ(type, StationRecordType);
    admitted.push_back(bytes[0]);
  });
  outbox->SetAcknowledgedObserver([&](std::uint32_t, std::span<const std::uint8_t> bytes) {
    acknowledged.push_back(bytes[0]);
  });
  ASSERT_TRUE(outbox->WaitForScan(10000));
  EXPECT_EQ(counters.waiting.load(), 1u);
  EXPECT_LT(counters.oldestWaiting.load(), clock.Now());

  Admit(*outbox, StationRecordType, Record(1));  // link down: spooled
  linkUp = true;
  Admit(*outbox, StationRecordType, Record(2));  // link up: not counted as spooled
  EXPECT_EQ(counters.waiting.load(), 3u);
  EXPECT_EQ(counters.spooled.load(), 1u);
  ASSERT_TRUE(outbox->WaitUntilWritten(10000));

  std::vector<int> sent;
  while (auto f = outbox->NextToSend(clock.TickMs())) {
    sent.push_back(f->bytes[0]);
    outbox->Settle(f->id, f->bytes[0] != 2);  // the exchange carrying record 2 fails
  }
  // Live first, then the file left, then record 2 again (its first exchange failed: no
  // wait), which fails again and now waits for the resend.
  EXPECT_EQ(sent, (std::vector<int>{1, 2, 9, 2}));
  EXPECT_EQ(counters.acknowledged.load(), 2u);
  EXPECT_EQ(counters.spooled.load(), 2u) << "record 2 had to wait after all";
  EXPECT_EQ(counters.waiting.load(), 1u);
  EXPECT_EQ(counters.oldestWaiting.load(), clock.Now()) << "record 2, admitted now";
  clock.Advance(RecordOutbox::kResendMs);
  auto f = outbox->NextToSend(clock.TickMs());
  ASSERT_TRUE(f);
  outbox->Settle(f->id, true);
  EXPECT_EQ(counters.waiting.load(), 0u);
  EXPECT_EQ(counters.oldestWaiting.load(), 0.0);
  EXPECT_EQ(admitted, (std::vector<int>{1, 2}));
  EXPECT_EQ(acknowledged, (std::vector<int>{1, 9, 2}));

  // Beyond the memory bound: a station record is lost and counted; a whole batch is refused.
  disk.Fail(DiskStep::kCreate, -1);
  const std::vector<OutRecord> full(RecordOutbox::kMaxHeld, {StationRecordType, Record(3)});
  EXPECT_TRUE(outbox->Admit(full));
  const OutRecord one{StationRecordType, Record(4)};
  EXPECT_FALSE(outbox->AdmitWhole(std::span(&one, 1), [] { ADD_FAILURE() << "not taken"; }));
  EXPECT_FALSE(outbox->Admit(std::span(&one, 1)));
  EXPECT_EQ(counters.lost.load(), 1u);
  EXPECT_EQ(admitted.size(), 2u + RecordOutbox::kMaxHeld);
  EXPECT_EQ(outbox->Held(), RecordOutbox::kMaxHeld);
}

void WriteAged(const std::string& path, const std::vector<std::uint8_t>& bytes, int ageSeconds) {
  ASSERT_FALSE(WriteFileDurably(path, bytes, true));
  const timeval t{time(nullptr) - ageSeconds, 0};
  const timeval times[2] = {t, t};
  ASSERT_EQ(utimes(path.c_str(), times), 0);
}

// Files found at start: writes a crash cut off are recovered or removed (one line says
// which), files that are no records are set aside, each with a line and error-log line 13,
// and never sent; a FIFO is never opened.
TEST_F(RecordOutboxTest, FilesFoundAtStartAreRecoveredSetAsideOrSent) {
  WriteAged(dir / "C.dd8.part", SpoolFileBytes(StationRecordType, Record(8)), 60);  // complete
  WriteAged(dir / "E.dd8.part", {0x20, 0x00}, 60);                                  // cut short
  std::vector<std::uint8_t> reconnect = SpoolFileBytes(StationRecordType, Record(1));
  PutU32(reconnect, 0, 0x02FFFFFD);  // cmdReconnectOrder's code
  WriteAged(dir / "1.dd8", reconnect, 50);
  WriteAged(dir / "2.dd8", SpoolFileBytes(StationRecordType, std::vector<std::uint8_t>(29, 1)), 40);
  WriteAged(dir / "3.dd8", {1, 2}, 30);
  WriteAged(dir / "4.dd8", SpoolFileBytes(StationRecordType, Record(9)), 10);
  testing::WriteText(dir / "3.dd8.bad", "set aside by an earlier run");
  ASSERT_EQ(mkfifo((dir / "0.dd8").c_str(), 0644), 0);
  auto outbox = MakeOutbox(dir.path() + "/");
  Collect(*outbox);
  ASSERT_TRUE(outbox->WaitForScan(10000));
  PullingLink link(*outbox, clock);
  link.Pull();
  ASSERT_EQ(link.frames().size(), 2u);
  EXPECT_EQ(link.frames()[0].payload, Record(8)) << "the oldest, recovered";
  EXPECT_EQ(link.frames()[1].payload, Record(9));
  EXPECT_TRUE(link.frames()[1].replay);
  EXPECT_TRUE(FileExists(dir / "1.dd8.bad"));
  EXPECT_TRUE(FileExists(dir / "2.dd8.bad"));
  EXPECT_EQ(ReadBytes(dir / "3.dd8.bad-1"), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(ReadText(dir / "3.dd8.bad"), "set aside by an earlier run");
  const auto lines = Reports();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("1 восстановлено, 1 удалено"), std::string::npos) << lines[0];
  EXPECT_EQ(ReadText(dir / "error.txt").size(), 3 * std::string("\xEE\xF8\xE8\xE1\xEA\xE0 \xB9"
                                                                "13\r\n")
                                                        .size());
  EXPECT_EQ(outbox->Waiting(), 0u);
  EXPECT_TRUE(Files(dir.path() + "/").empty());
  EXPECT_TRUE(FileExists(dir / "0.dd8")) << "the FIFO is left alone";
}

TEST_F(RecordOutboxTest, FilesPutThereFromOutsideAreNoticedWithoutAListingPerCall) {
  auto outbox = MakeOutbox(dir.path() + "/");
  ASSERT_TRUE(outbox->WaitForScan(10000));
  EXPECT_FALSE(outbox->NextToSend(clock.TickMs()));
  WriteAged(dir / "outside.dd8.tmp", SpoolFileBytes(StationRecordType, Record(6)), 0);
  ASSERT_EQ(rename((dir / "outside.dd8.tmp").c_str(), (dir / "outside.dd8").c_str()), 0);
  outbox->WriteNow(10000);  // a turn of the writer looks at the watch
  EXPECT_EQ(outbox->MsUntilReady(clock.TickMs()), 0u);
  auto f = outbox->NextToSend(clock.TickMs());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->bytes, Record(6));
  EXPECT_TRUE(f->replay);
}

// A read-only bind mount of the spool directory: a delivered file cannot be deleted.
TEST_F(RecordOutboxTest, ADeliveredFileThatCannotBeDeletedIsNotSentAgain) {
  WriteAged(dir / "A.dd8", SpoolFileBytes(StationRecordType, Record(1)), 20);
  WriteAged(dir / "B.dd8", SpoolFileBytes(StationRecordType, Record(2)), 10);
  const std::string ro = dir / "ro";
  std::filesystem::create_directory(ro);
  if (mount(dir.path().c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, ro.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    umount2(ro.c_str(), MNT_DETACH);
    GTEST_SKIP() << "cannot make a read-only bind mount here (needs CAP_SYS_ADMIN)";
  }
  {
    auto outbox = MakeOutbox(ro + "/");
    Collect(*outbox);
    ASSERT_TRUE(outbox->WaitForScan(10000));
    PullingLink link(*outbox, clock);
    EXPECT_EQ(link.Pull(), 2u) << "the replay goes on with the next file";
    EXPECT_EQ(link.Pull(), 0u);
  }
  umount2(ro.c_str(), MNT_DETACH);
  EXPECT_TRUE(FileExists(dir / "A.dd8"));
  ASSERT_EQ(Reports().size(), 1u);  // told once
  EXPECT_NE(ReadText(dir / "error.txt").find("16\r\n"), std::string::npos);
}

// A 64 KiB tmpfs that fills up: records wait in memory and are written once there is room.
TEST_F(RecordOutboxTest, AFullFileSystemHoldsRecordsInMemoryUntilThereIsRoom) {
  const std::string small = dir / "small";
  std::filesystem::create_directory(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs CAP_SYS_ADMIN)";
  }
  {
    // Fill it.
    const int fd = open((small + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    std::vector<char> block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
  }
  {
    auto outbox = MakeOutbox(small + "/");
    Collect(*outbox);
    // Each file takes a 4 KiB page there: eight fit once the filler is gone.
    for (std::uint8_t i = 1; i <= 8; ++i) EXPECT_TRUE(Admit(*outbox, StationRecordType, Record(i)));
    outbox->WriteNow(10000);
    EXPECT_EQ(Reports().size(), 1u) << "the disk refused";
    EXPECT_EQ(outbox->Held(), 8u);
    std::filesystem::remove(small + "/filler");
    EXPECT_TRUE(outbox->WriteNow(10000));
    EXPECT_EQ(ListFiles(small + "/", kSpoolSuffix).size(), 8u);
    EXPECT_EQ(Reports().size(), 2u);  // refused, and taken again
  }
  umount2(small.c_str(), MNT_DETACH);
}

TEST(ErrorLog, CreatesThenAppendsNumberedLinesInWindows1251) {
  TempDir dir;
  ASSERT_FALSE(WriteErrorLog(dir / "error.txt", 9));
  EXPECT_EQ(ReadBytes(dir / "error.txt"), Hex("EE F8 E8 E1 EA E0 20 B9 39 0D 0A"));
  ASSERT_FALSE(WriteErrorLog(dir / "error.txt", 11));
  EXPECT_EQ(ReadText(dir / "error.txt"),
            "\xEE\xF8\xE8\xE1\xEA\xE0 \xB9"
            "9\r\n\xEE\xF8\xE8\xE1\xEA\xE0 \xB9"
            "11\r\n");
  EXPECT_TRUE(WriteErrorLog(dir / "missing/error.txt", 9));
}

}  // namespace
}  // namespace rodirazid
