#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using testing::ReadBytes;
using testing::TempDir;

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Files, DurableWriteRefusesToReplaceWhenAsked) {
  TempDir dir;
  const std::string path = dir / "a.dd8";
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
  auto all = ListFiles(dir.path() + "/", ".dd8");
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{dir / "A.dd8", dir / "B.dd8", dir / "x-D.dd8"}));
  EXPECT_EQ(ListFiles(dir.path() + "/x-", ".dd8"), std::vector<std::string>{dir / "x-D.dd8"});
  EXPECT_TRUE(ListFiles(dir / "missing/", ".dd8").empty());
}

TEST(Files, PathHelpers) {
  EXPECT_EQ(ReplaceExtension("/opt/rodirazid", ".ini"), "/opt/rodirazid.ini");
  EXPECT_EQ(ReplaceExtension("/opt/rodirazid.exe", ".ini"), "/opt/rodirazid.ini");
  EXPECT_EQ(ReplaceExtension("/o.d/rodirazid", ".que"), "/o.d/rodirazid.que");
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_FALSE(ExecutablePath().empty());
}

}  // namespace
}  // namespace rodirazid
