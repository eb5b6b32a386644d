// The spool files on disk: names, the batch write with a crash at every step of it, the
// start-up scan and its recovery of cut writes, reading and setting aside.
#include "core/outbox/spool_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include "core/event_record.h"
#include "core/spool.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using testing::ReadBytes;
using testing::TempDir;

std::vector<std::uint8_t> File(std::uint8_t fill) {
  return SpoolFileBytes(StationRecordType, std::vector<std::uint8_t>(20, fill));
}

// A file last written at `second` (seconds since 1970).
void WriteAt(const std::string& path, const std::vector<std::uint8_t>& bytes,
             std::time_t second = 1700000000) {
  ASSERT_FALSE(WriteFileDurably(path, bytes, true));
  const timeval t{second, 0};
  const timeval times[2] = {t, t};
  ASSERT_EQ(utimes(path.c_str(), times), 0);
}

// The 5th of the month, 14:30:15.250: 1CDC89D2. (A function: the clock's own constants are
// not set up yet while other files' statics are.)
DateTime Time() { return EncodeDateTime({2024, 5, 5, 14, 30, 15, 250}); }

TEST(SpoolStore, NamesTakeTheTimeAndTheFirstFreeSuffix) {
  SpoolStore store("/s/");
  const DateTime kTime = Time();
  const DateTime later = kTime + 1.0 / kMsPerDay;
  struct Case {
    const char* what;
    std::vector<DateTime> times;
    std::set<std::string> taken;
    std::vector<std::string> names;
  } cases[] = {
      {"one each", {kTime, later}, {}, {"/s/1CDC89D2.dd8", "/s/1CDC89D3.dd8"}},
      {"one millisecond",
       {kTime, kTime, later, kTime},
       {},
       {"/s/1CDC89D2.dd8", "/s/1CDC89D2-1.dd8", "/s/1CDC89D3.dd8", "/s/1CDC89D2-2.dd8"}},
      {"names in custody",
       {kTime, kTime},
       {"/s/1CDC89D2.dd8", "/s/1CDC89D2-1.dd8"},
       {"/s/1CDC89D2-2.dd8", "/s/1CDC89D2-3.dd8"}},
      {"a gap", {kTime, kTime}, {"/s/1CDC89D2-1.dd8"}, {"/s/1CDC89D2.dd8", "/s/1CDC89D2-2.dd8"}},
  };
  for (const Case& c : cases) {
    bool failed = false;
    EXPECT_EQ(store.Names(
                  c.times, [&](const std::string& p) { return c.taken.count(p) != 0; }, failed),
              c.names)
        << c.what;
    EXPECT_FALSE(failed) << c.what;
  }
  bool failed = false;
  const std::vector<DateTime> bad = {std::nan("")};
  EXPECT_EQ(store.Names(
                bad, [](const std::string&) { return false; }, failed),
            std::vector<std::string>{"/s/.dd8"});
  EXPECT_TRUE(failed);
}

// A burst of one millisecond asks about each name once, not once per earlier record.
TEST(SpoolStore, NamingABurstLooksEachNameUpOnce) {
  SpoolStore store("/s/");
  const std::vector<DateTime> times(256, Time());
  int asked = 0;
  bool failed = false;
  const auto names = store.Names(
      times,
      [&](const std::string& p) {
        ++asked;
        return p == "/s/1CDC89D2-7.dd8";  // one taken on the way
      },
      failed);
  ASSERT_EQ(names.size(), 256u);
  EXPECT_EQ(names[6], "/s/1CDC89D2-6.dd8");
  EXPECT_EQ(names[7], "/s/1CDC89D2-8.dd8");
  EXPECT_EQ(names.back(), "/s/1CDC89D2-256.dd8");
  EXPECT_EQ(asked, 257);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 256u);
}

std::vector<SpoolStore::Job> Batch(const std::string& prefix, int n) {
  std::vector<SpoolStore::Job> jobs;
  for (int i = 0; i < n; ++i) {
    jobs.push_back(
        {prefix + "R" + std::to_string(i) + ".dd8", File(static_cast<std::uint8_t>(i)), false, {}});
  }
  return jobs;
}

TEST(SpoolStore, ABatchIsWrittenUnderItsNamesAndNeverReplacesAFile) {
  TempDir dir;
  const std::string prefix = dir.path() + "/";
  SpoolStore store(prefix);
  testing::WriteText(prefix + "R1.dd8", "someone else's");
  auto jobs = Batch(prefix, 3);
  const auto result = store.WriteBatch(jobs);
  EXPECT_FALSE(result.dirEc);
  EXPECT_FALSE(result.madeDir);
  for (const auto& job : jobs) {
    EXPECT_TRUE(job.placed) << job.path;
    EXPECT_FALSE(job.ec) << job.path;
    EXPECT_EQ(ReadBytes(job.path), job.bytes) << job.path;
  }
  EXPECT_EQ(jobs[1].path, prefix + "R1-1.dd8") << "the taken name gets a suffix";
  EXPECT_EQ(testing::ReadText(prefix + "R1.dd8"), "someone else's");
  EXPECT_TRUE(ListFiles(prefix, ".part").empty());

  auto missing = Batch(dir / "gone/deeper/", 1);
  SpoolStore(dir / "gone/deeper/").WriteBatch(missing);
  EXPECT_EQ(missing[0].ec, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(missing[0].placed);
}

// A crash cuts a batch of three files before any one of its 13 steps (the copy of the
// directory at that instant is what the next start finds), or not at all. Whatever the step,
// the next start finds every record whose bytes reached the disk exactly once, whole, under
// a spool name, and nothing half-written.
TEST(SpoolStore, ACrashBeforeAnyStepOfABatchLeavesEachRecordOnceOrNotYet) {
  // create+write for each file, then three syncs, three places and the directory sync.
  const std::vector<DiskStep> order = {
      DiskStep::kCreate, DiskStep::kWrite, DiskStep::kCreate, DiskStep::kWrite, DiskStep::kCreate,
      DiskStep::kWrite,  DiskStep::kSync,  DiskStep::kSync,   DiskStep::kSync,  DiskStep::kPlace,
      DiskStep::kPlace,  DiskStep::kPlace, DiskStep::kSyncDir};
  // Records whose bytes were written before the cut.
  const std::vector<int> expected = {0, 0, 1, 1, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3};
  for (std::size_t cut = 0; cut <= order.size(); ++cut) {
    SCOPED_TRACE("cut before step " + std::to_string(cut));
    TempDir dir;
    const std::string spool = dir / "spool";
    const std::string crashed = dir / "crashed";
    std::filesystem::create_directory(spool);
    std::size_t step = 0;
    bool crashedAlready = false;
    SpoolStore store(spool + "/", [&](DiskStep s) {
      // After the cut the process is gone: what the batch does then does not count.
      if (crashedAlready) return std::error_code{};
      EXPECT_EQ(s, order[step]) << "step " << step;
      if (step++ != cut) return std::error_code{};
      std::filesystem::copy(spool, crashed);  // the disk as the crash leaves it
      crashedAlready = true;
      return std::make_error_code(std::errc::io_error);
    });
    auto jobs = Batch(spool + "/", 3);
    store.WriteBatch(jobs);
    if (!crashedAlready) {
      EXPECT_EQ(step, order.size());
      std::filesystem::copy(spool, crashed);
    }

    const SpoolStore::ScanResult found = SpoolStore(crashed + "/").Scan();
    std::map<std::vector<std::uint8_t>, int> copies;
    for (const FoundFile& f : found.files) ++copies[ReadBytes(f.path)];
    EXPECT_EQ(found.files.size(), static_cast<std::size_t>(expected[cut]));
    for (int i = 0; i < expected[cut]; ++i) {
      EXPECT_EQ(copies[File(static_cast<std::uint8_t>(i))], 1) << "record " << i;
    }
    EXPECT_TRUE(ListFiles(crashed + "/", ".part").empty()) << "no leftovers after the scan";
  }
}

TEST(SpoolStore, TheScanRecoversWholeCutWritesAndListsOldestFirst) {
  TempDir dir;
  const std::string prefix = dir.path() + "/";
  const auto csm = SpoolFileBytes(CsmRecordType, std::vector<std::uint8_t>(29, 5));
  constexpr std::time_t t = 1700000000;
  WriteAt(prefix + "C.dd8.part", csm, t + 20);  // complete: put in place
  WriteAt(prefix + "D.dd8", File(4), t + 10);
  WriteAt(prefix + "D.dd8.part", File(4), t + 10);  // linked already: removed
  WriteAt(prefix + "E.dd8.part", std::vector<std::uint8_t>(csm.begin(), csm.begin() + 10), t + 30);
  WriteAt(prefix + "B.dd8", File(2), t);
  WriteAt(prefix + "A.dd8", File(1), t);  // as old as B: by name
  testing::WriteText(prefix + "other.txt", "x");
  ASSERT_EQ(mkfifo((prefix + "F.dd8").c_str(), 0644), 0);  // never opened, never listed

  const SpoolStore::ScanResult found = SpoolStore(prefix).Scan();
  EXPECT_EQ(found.recovered, 1);
  EXPECT_EQ(found.removed, 2);
  std::vector<std::string> names;
  for (const FoundFile& f : found.files) names.push_back(f.path.substr(prefix.size()));
  EXPECT_EQ(names, (std::vector<std::string>{"A.dd8", "B.dd8", "D.dd8", "C.dd8"}));
  EXPECT_EQ(ReadBytes(prefix + "C.dd8"), csm);
  EXPECT_FALSE(FileExists(prefix + "E.dd8"));
  EXPECT_TRUE(ListFiles(prefix, ".part").empty());
  EXPECT_LT(found.files[0].time, found.files[3].time);
}

TEST(SpoolStore, ReadingTellsARecordFromAFileThatIsNone) {
  TempDir dir;
  const std::string prefix = dir.path() + "/";
  SpoolStore store(prefix);
  WriteAt(prefix + "good.dd8", File(7));
  WriteAt(prefix + "short.dd8", {1, 2});
  auto command = File(1);
  command[3] = 0x02;  // 0x02000020: no record's code
  WriteAt(prefix + "command.dd8", command);
  WriteAt(prefix + "large.dd8", std::vector<std::uint8_t>(SpoolStore::kMaxSpoolFileBytes + 1));
  ASSERT_EQ(mkfifo((prefix + "fifo.dd8").c_str(), 0644), 0);
  using State = OutboxIndex::FileState;
  struct Case {
    const char* name;
    State state;
    const char* why;
  } cases[] = {{"good.dd8", State::kRecord, ""},
               {"missing.dd8", State::kGone, ""},
               {"short.dd8", State::kBad, "короче 4 байт"},
               {"command.dd8", State::kBad, "код типа или длина не записи"},
               {"large.dd8", State::kBad, "File too large"},
               {"fifo.dd8", State::kBad, "Invalid argument"}};  // a blocking open would hang
  for (const Case& c : cases) {
    const auto r = store.Read(prefix + c.name);
    EXPECT_EQ(r.state, c.state) << c.name;
    EXPECT_EQ(r.why, c.why) << c.name;
  }
  const auto good = store.Read(prefix + "good.dd8");
  EXPECT_EQ(good.typeCode, StationRecordType);
  EXPECT_EQ(good.record, std::vector<std::uint8_t>(20, 7));

  // Set aside twice under the same name: both kept.
  std::string first, second;
  ASSERT_FALSE(store.SetAside(prefix + "short.dd8", first));
  WriteAt(prefix + "short.dd8", {3});
  ASSERT_FALSE(store.SetAside(prefix + "short.dd8", second));
  EXPECT_EQ(first, prefix + "short.dd8.bad");
  EXPECT_EQ(second, prefix + "short.dd8.bad-1");
  EXPECT_EQ(ReadBytes(first), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_FALSE(FileExists(prefix + "short.dd8"));
  EXPECT_FALSE(store.Delete(prefix + "good.dd8"));
  EXPECT_FALSE(store.Delete(prefix + "good.dd8")) << "gone already counts as deleted";
}

}  // namespace
}  // namespace rodirazid
