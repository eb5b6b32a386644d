/*
 * Exercises the file helpers on a temporary directory: durable whole-file writes, setting a file
 * aside under a free '.bad' name, the DurableFiles steps with a fault hook, appending,
 * size-limited reads, prefix-and-suffix listing and path helpers. A returned error_code that
 * converts to false means success, which is why success is asserted with ASSERT_FALSE.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/durable_file.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using testing::ReadBytes;
using testing::TempDir;

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Files, DurableWriteRefusesToReplaceWhenAsked) {
  TempDir dir;
  const std::string path = dir / "a.dd8";
  // With replace off, the second write fails with file_exists, the first content stays and no
  // '.part' file is left behind; with replace on, the third write then overwrites.
  ASSERT_FALSE(WriteFileDurably(path, Bytes("first"), false));
  EXPECT_EQ(WriteFileDurably(path, Bytes("second"), false), std::errc::file_exists);
  EXPECT_EQ(ReadBytes(path), Bytes("first"));
  EXPECT_FALSE(FileExists(path + ".part"));
  ASSERT_FALSE(WriteFileDurably(path, Bytes("third"), true));
  EXPECT_EQ(ReadBytes(path), Bytes("third"));
}

TEST(Files, DurableWriteIntoMissingDirectoryFails) {
  TempDir dir;
  EXPECT_EQ(WriteFileDurably(dir / "missing/a.dd8", Bytes("x"), false),
            std::errc::no_such_file_or_directory);
}

// One naming rule for whatever is set aside: ".bad", then ".bad-1", ".bad-2", ... the first
// free name. Nothing is replaced, whatever an older build named its files.
TEST(DurableFiles, SetAsideNeverReplacesAFile) {
  TempDir dir;
  const std::string path = dir / "rodirazid.que";
  // A name from another scheme, '.bad2', lies outside the '.bad', '.bad-N' sequence and must be
  // neither used nor touched.
  testing::WriteText(path + ".bad2", "older scheme");
  std::vector<std::string> asides;
  for (const char* text : {"one", "two", "three"}) {
    testing::WriteText(path, text);
    std::string aside;
    ASSERT_FALSE(SetAside(path, aside));
    EXPECT_FALSE(FileExists(path));
    asides.push_back(aside);
  }
  EXPECT_EQ(asides, (std::vector<std::string>{path + ".bad", path + ".bad-1", path + ".bad-2"}));
  EXPECT_EQ(testing::ReadText(path + ".bad-1"), "two");
  EXPECT_EQ(testing::ReadText(path + ".bad2"), "older scheme");

  // Kept under its own name too, so that it can be replaced; a directory is moved aside.
  testing::WriteText(path, "four");
  std::string aside;
  // With keepName the content stays readable at its own path and also takes the next free name,
  // which is '.bad-3' after the three names above.
  ASSERT_FALSE(SetAside(path, aside, /*keepName=*/true));
  EXPECT_EQ(aside, path + ".bad-3");
  EXPECT_EQ(testing::ReadText(path), "four");
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  testing::WriteText(dir / "d.bad", "taken");
  // 'd.bad' is already taken by a file, so the directory goes to 'd.bad-1'.
  ASSERT_FALSE(SetAside(dir / "d", aside, /*keepName=*/true));
  EXPECT_EQ(aside, dir / "d.bad-1");
  EXPECT_TRUE(IsDirectory(dir / "d.bad-1"));
  EXPECT_EQ(SetAside(dir / "none", aside), std::errc::no_such_file_or_directory);
}

// Every step asks the fault hook first and fails as the disk would; a FIFO is refused
// without blocking.
TEST(DurableFiles, EachStepAsksTheHookAndAFifoIsRefused) {
  TempDir dir;
  std::vector<DiskStep> asked;
  DurableFiles disk;
  // The hook sees every step in order and fails only kPlace. The other steps really run, so 'abc'
  // is written and then truncated to 'ab', and 'a.part' is never moved to 'a'.
  disk.SetFaultHook([&](DiskStep step) {
    asked.push_back(step);
    return step == DiskStep::kPlace ? std::make_error_code(std::errc::io_error) : std::error_code{};
  });
  std::error_code ec;
  const int fd = disk.Create(dir / "a.part", ec);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(disk.Write(fd, Bytes("abc"), 0));
  EXPECT_FALSE(disk.Sync(fd));
  EXPECT_FALSE(disk.Truncate(fd, 2));
  close(fd);
  EXPECT_EQ(disk.PlaceNew(dir / "a.part", dir / "a"), std::errc::io_error);
  EXPECT_FALSE(disk.SyncDirectory(dir.path()));
  EXPECT_EQ(asked,
            (std::vector<DiskStep>{DiskStep::kCreate, DiskStep::kWrite, DiskStep::kSync,
                                   DiskStep::kTruncate, DiskStep::kPlace, DiskStep::kSyncDir}));
  EXPECT_EQ(ReadBytes(dir / "a.part"), Bytes("ab"));
  EXPECT_FALSE(FileExists(dir / "a"));

  const DurableFiles plain;
  testing::WriteText(dir / "b", "taken");
  // Without a hook, PlaceNew will not replace an existing target and leaves both files as they
  // were; to a free name it moves the source away.
  EXPECT_EQ(plain.PlaceNew(dir / "a.part", dir / "b"), std::errc::file_exists);
  EXPECT_TRUE(FileExists(dir / "a.part")) << "both stay as they were";
  ASSERT_FALSE(plain.PlaceNew(dir / "a.part", dir / "c"));
  EXPECT_FALSE(FileExists(dir / "a.part"));
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  // Creating over a FIFO must return -1 with ec set, instead of blocking in an open that waits for
  // a writer.
  EXPECT_EQ(plain.Create(dir / "fifo", ec), -1) << "refused, and the call came back";
  EXPECT_TRUE(ec);
}

TEST(Files, AppendCreatesThenAppends) {
  TempDir dir;
  ASSERT_FALSE(AppendToFile(dir / "log", Bytes("ab")));
  ASSERT_FALSE(AppendToFile(dir / "log", Bytes("cd")));
  EXPECT_EQ(ReadBytes(dir / "log"), Bytes("abcd"));
}

TEST(Files, ReadWholeFileHonoursItsLimit) {
  TempDir dir;
  testing::WriteText(dir / "f", "12345");
  std::vector<std::uint8_t> out;
  // A limit equal to the size (5) passes; one byte less gives file_too_large and leaves out empty.
  EXPECT_FALSE(ReadWholeFile(dir / "f", out, 5));
  EXPECT_EQ(out, Bytes("12345"));
  EXPECT_EQ(ReadWholeFile(dir / "f", out, 4), std::errc::file_too_large);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(ReadWholeFile(dir / "none", out, 4), std::errc::no_such_file_or_directory);
}

TEST(Files, ListFilesMatchesPrefixAndSuffix) {
  TempDir dir;
  for (const char* name : {"A.dd8", "B.dd8", "C.dd8.part", "x-D.dd8", "E.txt"}) {
    testing::WriteText(dir / name, "x");
  }
  // The first argument is the directory plus a name prefix. 'C.dd8.part' and 'E.txt' fail the
  // suffix. The listing order is not relied on, hence the sort.
  auto all = ListFiles(dir.path() + "/", ".dd8");
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{dir / "A.dd8", dir / "B.dd8", dir / "x-D.dd8"}));
  EXPECT_EQ(ListFiles(dir.path() + "/x-", ".dd8"), std::vector<std::string>{dir / "x-D.dd8"});
  EXPECT_TRUE(ListFiles(dir / "missing/", ".dd8").empty());
}

TEST(Files, PathHelpers) {
  // A name without an extension gains one, '.exe' is replaced, and a dot in a directory name is
  // not taken for an extension.
  EXPECT_EQ(ReplaceExtension("/opt/rodirazid", ".ini"), "/opt/rodirazid.ini");
  EXPECT_EQ(ReplaceExtension("/opt/rodirazid.exe", ".ini"), "/opt/rodirazid.ini");
  EXPECT_EQ(ReplaceExtension("/o.d/rodirazid", ".que"), "/o.d/rodirazid.que");
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_FALSE(ExecutablePath().empty());
}

}  // namespace
}  // namespace rodirazid
