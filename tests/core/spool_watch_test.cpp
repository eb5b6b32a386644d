// Spool files put in the directory from outside, noticed through inotify on the manual clock.
#include "core/outbox/spool_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using testing::TempDir;
using testing::WriteText;
using Paths = std::vector<std::string>;

// Members are built in declaration order: the temporary directory, the spool path under it, the
// store on that path, then the watch on the clock and store. The spool directory itself is only
// made in the constructor body, after all of them exist.
class SpoolWatchTest : public ::testing::Test {
 protected:
  SpoolWatchTest() { std::filesystem::create_directory(spool); }

  TempDir dir;
  std::string spool = dir / "spool";
  ManualClock clock;
  SpoolStore store{spool + "/"};
  SpoolWatch watch{clock, store};
};

// Read reports a path once its writer closes it or it is renamed into place; only .dd8 names
// count, so .txt and .part files are never reported.
TEST_F(SpoolWatchTest, AFileIsTakenOnceWrittenOrMovedInAndAnOpenOneAfterItSettled) {
  watch.Start();
  ASSERT_TRUE(watch.Watching());
  EXPECT_EQ(watch.Read(), Paths{});

  WriteText(spool + "/moved.tmp", "x");
  ASSERT_EQ(std::rename((spool + "/moved.tmp").c_str(), (spool + "/moved.dd8").c_str()), 0);
  WriteText(spool + "/other.txt", "x");
  WriteText(spool + "/cut.dd8.part", "x");
  EXPECT_EQ(watch.Read(), Paths{spool + "/moved.dd8"}) << "moved in: at once; others ignored";

  // Still open: it may be half-written, so it waits for its close or for kSettleMs.
  const int fd = open((spool + "/open.dd8").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(watch.Read(), Paths{});
  // One millisecond short of kSettleMs on the manual clock, the still-open file is held back; the
  // next millisecond releases it.
  clock.Advance(SpoolWatch::kSettleMs - 1);
  EXPECT_EQ(watch.Read(), Paths{});
  clock.Advance(1);
  EXPECT_EQ(watch.Read(), Paths{spool + "/open.dd8"});
  close(fd);
  EXPECT_EQ(watch.Read(), Paths{spool + "/open.dd8"}) << "its close tells again; the caller "
                                                         "knows it by then";

  WriteText(spool + "/written.dd8", "x");
  EXPECT_EQ(watch.Read(), Paths{spool + "/written.dd8"}) << "closed: at once";
}

TEST_F(SpoolWatchTest, TheWatchFollowsTheDirectoryWhenItIsMadeAgain) {
  watch.Start();
  // Removing the directory ends the watch. The next Read notices, returns nothing and turns
  // Watching false, and later Reads keep trying until the directory exists again.
  std::filesystem::remove_all(spool);
  EXPECT_EQ(watch.Read(), Paths{});
  EXPECT_FALSE(watch.Watching());
  EXPECT_EQ(watch.Read(), Paths{}) << "nothing to watch yet";
  std::filesystem::create_directory(spool);
  EXPECT_EQ(watch.Read(), Paths{});
  EXPECT_TRUE(watch.Watching());
  WriteText(spool + "/back.dd8", "x");
  EXPECT_EQ(watch.Read(), Paths{spool + "/back.dd8"});
}

}  // namespace
}  // namespace rodirazid
