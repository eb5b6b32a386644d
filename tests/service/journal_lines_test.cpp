// Status lines on standard error: priorities and reasons under the journal, one
// "Соединение..." per outage; and the lock that keeps a second copy out of a directory.
#include "service/journal_lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "service/directory_lock.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using testing::ReadText;
using testing::TempDir;

constexpr auto kInfo = StatusLevel::kInfo;
constexpr auto kWarning = StatusLevel::kWarning;
constexpr auto kError = StatusLevel::kError;

// The lines go to a file of the test's; it is "the journal" when JOURNAL_STREAM names it.
class JournalLinesTest : public ::testing::Test {
 protected:
  void SetUp() override { fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644); }
  void TearDown() override {
    close(fd_);
    unsetenv("JOURNAL_STREAM");
  }
  std::string Written() const { return ReadText(path_); }
  std::string StreamId() const {
    struct stat st {};
    fstat(fd_, &st);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }

  TempDir dir_;
  const std::string path_ = dir_ / "stderr";
  int fd_ = -1;
};

TEST_F(JournalLinesTest, UnderTheJournalEachLineHasItsPriorityAndReasonAndNoTimeOfItsOwn) {
  setenv("JOURNAL_STREAM", StreamId().c_str(), 1);
  ASSERT_TRUE(JournalLines::IsJournalStream(fd_));
  JournalLines lines(fd_, JournalLines::IsJournalStream(fd_));
  lines.Write("17.05.2024 13:45:30", "Порт COM3 открыт.", kInfo);
  lines.Write("17.05.2024 13:45:31", "Доступ запрещен.", kWarning, "10.0.0.5:12543");
  lines.Write("17.05.2024 13:45:32", "Буфер не записан.", kError, "spool/: Read-only\nfile system");
  EXPECT_EQ(Written(),
            "<6>Порт COM3 открыт.\n"
            "<4>Доступ запрещен. — 10.0.0.5:12543\n"
            "<3>Буфер не записан. — spool/: Read-only file system\n");
}

TEST_F(JournalLinesTest, ElsewhereEachLineHasTheWindowsTimeAndNoPriority) {
  // A JOURNAL_STREAM that names another file (inherited from a shell run under systemd,
  // output redirected) does not count.
  setenv("JOURNAL_STREAM", "1:2", 1);
  EXPECT_FALSE(JournalLines::IsJournalStream(fd_));
  JournalLines lines(fd_, false);
  lines.Write("17.05.2024 13:45:30", "Порт COM3 открыт.", kInfo);
  lines.Write("17.05.2024 13:45:31", "Доступ запрещен.", kWarning, "10.0.0.5:12543");
  EXPECT_EQ(Written(),
            "17.05.2024 13:45:30 Порт COM3 открыт.\n"
            "17.05.2024 13:45:31 Доступ запрещен. — 10.0.0.5:12543\n");
}

TEST_F(JournalLinesTest, ConnectingIsWrittenOncePerOutageWithTheCountWhenItEnds) {
  JournalLines lines(fd_, true);
  // Start: one attempt, connected.
  lines.Write("", "Соединение...", kInfo);
  lines.Write("", "Соединение установлено.", kInfo);
  // An outage of nine attempts, each followed by the same failure; a station line between
  // two attempts is written as usual. Then the reason of the failure changes once.
  lines.Write("", "Ошибки по сети - переподсоединение.", kWarning);
  for (int i = 0; i < 9; ++i) {
    lines.Write("", "Соединение...", kWarning);
    lines.Write("", "Нет связи с сервером.", kWarning,
                i < 6 ? "10.0.0.5:12543: Connection refused" : "10.0.0.5:12543: No route to host");
    if (i == 3) lines.Write("", "Порт COM3 открыт.", kInfo);
  }
  lines.Write("", "Соединение установлено.", kInfo);
  // A second outage that has not ended when the program does.
  lines.Write("", "Соединение...", kWarning, "10.0.0.5:12543: Connection refused");
  lines.Write("", "Соединение...", kWarning, "10.0.0.5:12543: Connection refused");
  lines.Finish("");
  EXPECT_EQ(Written(),
            "<6>Соединение...\n"
            "<6>Соединение установлено.\n"
            "<4>Ошибки по сети - переподсоединение.\n"
            "<4>Соединение...\n"
            "<4>Нет связи с сервером. — 10.0.0.5:12543: Connection refused\n"
            "<6>Порт COM3 открыт.\n"
            "<4>Нет связи с сервером. — 10.0.0.5:12543: No route to host\n"
            "<6>Соединение установлено. (попыток соединения: 9)\n"
            "<4>Соединение... — 10.0.0.5:12543: Connection refused\n"
            "<4>Соединение с сервером не установлено (попыток соединения: 2). — "
            "10.0.0.5:12543: Connection refused\n");
}

TEST(DirectoryLock, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  TempDir dir;
  DirectoryLock first;
  ASSERT_FALSE(first.Acquire(dir.path()));
  EXPECT_TRUE(first.Covers(dir.path()));
  EXPECT_TRUE(first.Covers(dir.path() + "/."));
  {
    DirectoryLock second;  // another open of the directory: as another process would hold it
    EXPECT_EQ(second.Acquire(dir.path()), std::errc::operation_would_block);
    EXPECT_FALSE(second.Held());
  }
  DirectoryLock moved = std::move(first);
  EXPECT_FALSE(first.Held());
  DirectoryLock third;
  EXPECT_EQ(third.Acquire(dir.path()), std::errc::operation_would_block);
  moved.Release();
  EXPECT_FALSE(third.Acquire(dir.path()));
  EXPECT_EQ(DirectoryLock().Acquire(dir / "missing"), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace rodirazid
