#include "platform/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "ini_rewrite_check.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using namespace std::string_literals;

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

TEST(IniInteger, UsualRules) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> value;
  } cases[] = {
      {"19", 19},
      {"0x1A", 26},
      {"0X1a", 26},
      {"$1A", 26},
      {"-1", -1},
      {" 42 ", 42},
      {"abc", {}},
      {"", {}},
      {"12a", {}},
      {"0x", {}},
      {"$", {}},
      {"1.5", {}},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", {}},
      {"$FFFFFFFF", -1},
      {"0x123456789", {}},
      {"- 1", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseIniInteger(c.text), c.value) << c.text;
  }
}

TEST(Ini, ReadsWithDefaults) {
  TempDir dir;
  const std::string path = dir / "rodirazid.ini";
  EXPECT_EQ(ReadIniInteger(path, "main", "FirstNumber", 19), 19);  // no file
  WriteText(path, "[main]\r\nFirstNumber=0x1A\r\nBad=abc\r\nPathForSoob=\r\n");
  EXPECT_EQ(ReadIniInteger(path, "main", "FirstNumber", 19), 26);
  EXPECT_EQ(ReadIniInteger(path, "MAIN", "firstnumber", 19), 26);
  EXPECT_EQ(ReadIniInteger(path, "main", "Bad", 19), 19);
  EXPECT_EQ(ReadIniInteger(path, "main", "Missing", 19), 19);
  EXPECT_EQ(ReadIniText(path, "main", "PathForSoob", "dflt"), "");
  EXPECT_EQ(ReadIniText(path, "other", "PathForSoob", "dflt"), "dflt");
  EXPECT_TRUE(IniHasSection(path, "Main"));
  EXPECT_FALSE(IniHasSection(path, "CSM"));
}

TEST(Ini, TextsAreWindows1251OnDisk) {
  TempDir dir;
  const std::string path = dir / "r.ini";
  WriteText(path, "[main]\nPathForSoob=/var/\xF1\xEF\xEE\xEB/\n");  // "спол" in cp1251
  EXPECT_EQ(ReadIniText(path, "main", "PathForSoob", ""), "/var/спол/");
  ASSERT_FALSE(WriteIniText(path, "main", "Name", "Порт"));
  EXPECT_NE(ReadText(path).find("Name=\xCF\xEE\xF0\xF2"), std::string::npos);
}

TEST(Ini, WriteKeepsTheRestOfTheFile) {
  TempDir dir;
  const std::string path = dir / "r.ini";
  WriteText(path,
            "; settings of the driver\r\n[main]\r\nFirstNumber=19\r\nComPort=COM1\r\n"
            "[Modify]\r\n15-2=7\r\n");
  ASSERT_FALSE(WriteIniText(path, "main", "ComPort", "COM3"));
  const std::string after = ReadText(path);
  EXPECT_NE(after.find("; settings of the driver\r\n"), std::string::npos);
  EXPECT_NE(after.find("ComPort=COM3\r\n"), std::string::npos);
  EXPECT_EQ(after.find("COM1"), std::string::npos);
  EXPECT_EQ(ReadIniInteger(path, "main", "FirstNumber", 0), 19);
  EXPECT_EQ(ReadIniInteger(path, "Modify", "15-2", -1), 7);
}

TEST(Ini, WriteCreatesAMissingFile) {
  TempDir dir;
  ASSERT_FALSE(WriteIniText(dir / "new.ini", "main", "ComPort", "COM5"));
  EXPECT_EQ(ReadIniText(dir / "new.ini", "main", "ComPort", ""), "COM5");
  EXPECT_TRUE(WriteIniText(dir / "missing/new.ini", "main", "ComPort", "COM5"));
}

// Files that hold bytes no settings text has are never rewritten, whatever the write; what
// can be read is read, the rest takes its default.
TEST(Ini, FileWithForeignBytesIsNeverRewritten) {
  struct Case {
    const char* name;
    std::string text;
    int badLine;
  } cases[] = {
      // A NUL in a comment near the top once cost everything after it.
      {"nul in comment",
       "; driver\0 settings\r\n[main]\r\nFirstNumber=7\r\n[ServerHost]\r\nAddress=10.0.0.5\r\n"
       "Port=2000\r\n"s,
       1},
      {"byte 98h", "[main]\nFirstNumber=7\nName=a\x98\n[ServerHost]\nPort=2000\n", 3},
      {"bare CR inside a line", "[main]\r\nFirstNumber=7\rX=1\r\n[ServerHost]\r\nPort=2000\r\n", 2},
      {"foreign after unknown", "[main]\r\nold note\r\nA=\x01\r\n[ServerHost]\r\nPort=2000\r\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "rodirazid.ini";
    WriteText(path, c.text);
    const IniFileCheck check = CheckIniFile(path);
    EXPECT_EQ(check.error, std::errc::illegal_byte_sequence);
    EXPECT_EQ(check.line, c.badLine);
    EXPECT_EQ(WriteIniText(path, "CSM", "Enable", "0"), std::errc::illegal_byte_sequence);
    EXPECT_EQ(WriteIniText(path, "ServerHost", "Port", "1"), std::errc::illegal_byte_sequence);
    EXPECT_EQ(ReadText(path), c.text);
    EXPECT_FALSE(std::filesystem::exists(path + ".part"));
    EXPECT_EQ(ReadIniInteger(path, "ServerHost", "Port", 12543), 2000);
  }
}

// A line the reader does not know (a stray word, an old tool's note, a header without its
// bracket, a key without a name) is skipped when reading and kept byte for byte by a write
// of another key; it is named by the check but never stops the write.
TEST(Ini, UnknownLinesAreKeptAndDoNotStopAWrite) {
  struct Case {
    const char* name;
    std::string before;
    int unknownLine;
    const char* section;
    const char* key;
    std::string after;
    bool brokenHeader = false;  // [main without its bracket: its keys belong to no section
  } cases[] = {
      {"no equals sign", "[main]\r\nFirstNumber=7\r\nthis is not a setting\r\nComPort=COM1\r\n", 3,
       "main", "ComPort", "[main]\r\nFirstNumber=7\r\nthis is not a setting\r\nComPort=COM3\r\n"},
      // A new key goes after the section's last key; the note after it stays where it was.
      {"note at the end of the section",
       "[main]\r\nFirstNumber=7\r\nold tool  was here \r\n[ServerHost]\r\nPort=2000\r\n", 3, "main",
       "ComPort",
       "[main]\r\nFirstNumber=7\r\nComPort=COM3\r\nold tool  was here \r\n[ServerHost]\r\n"
       "Port=2000\r\n"},
      {"unclosed section", "[main\r\nFirstNumber=7\r\n[ServerHost]\r\nPort=2000\r\n", 1, "main",
       "ComPort",
       "[main\r\nFirstNumber=7\r\n[ServerHost]\r\nPort=2000\r\n[main]\r\nComPort=COM3\r\n", true},
      // A header not understood ends the section before it: a new key goes before it.
      {"unclosed section after a known one", "[ServerHost]\nPort=2000\n[main\nFirstNumber=7\n", 3,
       "ServerHost", "Address", "[ServerHost]\nPort=2000\nAddress=COM3\n[main\nFirstNumber=7\n",
       true},
      {"empty key, no final line end", "[main]\nComPort=COM1\n=5", 3, "main", "ComPort",
       "[main]\nComPort=COM3\n=5"},
      {"unknown line last, no final line end", "[main]\nA=1\nnote", 3, "CSM", "ComPort",
       "[main]\nA=1\nnote\n[CSM]\nComPort=COM3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "rodirazid.ini";
    WriteText(path, c.before);
    if (c.brokenHeader) {
      EXPECT_EQ(ReadIniInteger(path, "main", "FirstNumber", 19), 19);
      EXPECT_EQ(ReadIniInteger(path, "ServerHost", "FirstNumber", 19), 19);
    }
    const IniFileCheck check = CheckIniFile(path);
    EXPECT_FALSE(check.error);
    EXPECT_EQ(check.unknownLine, c.unknownLine);
    ASSERT_FALSE(WriteIniText(path, c.section, c.key, "COM3"));
    EXPECT_EQ(ReadText(path), c.after);
    EXPECT_EQ(ReadIniText(path, c.section, c.key, ""), "COM3");
  }
}

// A FIFO, a device or a directory in place of a settings file is refused at once, never
// opened for a read that would wait for a writer, and never replaced.
TEST(Ini, SpecialFilesAreRefusedWithoutBlocking) {
  TempDir dir;
  const std::string fifo = dir / "fifo.ini";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = dir / "dir.ini";
  std::filesystem::create_directory(directory);
  const struct {
    std::string path;
    std::errc error;
  } cases[] = {{fifo, std::errc::invalid_argument},
               {"/dev/null", std::errc::invalid_argument},
               {directory, std::errc::is_a_directory}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(CheckIniFile(c.path).error, c.error);
    EXPECT_EQ(ReadIniInteger(c.path, "main", "FirstNumber", 19), 19);
    EXPECT_EQ(ReadIniText(c.path, "CSM", "ComPort", "COM1"), "COM1");
    EXPECT_FALSE(IniHasSection(c.path, "CSM"));
    if (c.path != "/dev/null") {  // never risk replacing the real device
      EXPECT_EQ(WriteIniText(c.path, "CSM", "Enable", "0"), c.error);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
  struct stat st {};
  ASSERT_EQ(stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(Ini, WriteChangesOnlyTheValueOrAddsOneLine) {
  struct Case {
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    const char* after;
  } cases[] = {
      // The value changes in place; blanks, comments and odd spacing stay.
      {"[main]\r\n  ComPort =  COM1  ; old\r\n", "MAIN", "comport", "COM3",
       "[main]\r\n  ComPort =  COM3\r\n"},
      {"[main]\r\nComPort=\r\n", "main", "ComPort", "COM3", "[main]\r\nComPort=COM3\r\n"},
      // A new key goes after the section's last key, before its trailing blank lines.
      {"[main]\r\nA=1\r\n\r\n; next\r\n[x]\r\nB=2", "main", "C", "3",
       "[main]\r\nA=1\r\nC=3\r\n\r\n; next\r\n[x]\r\nB=2"},
      {"[x]\nB=2", "x", "C", "3", "[x]\nB=2\nC=3\n"},
      {"[main]\n", "main", "C", "3", "[main]\nC=3\n"},
      // A new section goes at the end, in the file's own line ends.
      {"[main]\nA=1", "CSM", "Enable", "0", "[main]\nA=1\n[CSM]\nEnable=0\n"},
      {"", "CSM", "Enable", "0", "[CSM]\r\nEnable=0\r\n"},
      // Of duplicates the first is read and written.
      {"[m]\nK=1\n[m]\nK=2\n", "m", "K", "9", "[m]\nK=9\n[m]\nK=2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    TempDir dir;
    const std::string path = dir / "r.ini";
    WriteText(path, c.before);
    ASSERT_FALSE(WriteIniText(path, c.section, c.key, c.value));
    EXPECT_EQ(ReadText(path), c.after);
    EXPECT_EQ(ReadIniText(path, c.section, c.key, "-"), c.value);
  }
  TempDir dir;
  EXPECT_EQ(WriteIniText(dir / "r.ini", "main", "A", "1\r\nB=2"), std::errc::invalid_argument);
  EXPECT_EQ(WriteIniText(dir / "r.ini", "main", "A=B", "1"), std::errc::invalid_argument);
  EXPECT_EQ(WriteIniText(dir / "r.ini", "ma]in", "A", "1"), std::errc::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists(dir / "r.ini"));
}

// Over the fuzz corpus of settings files and random changes to them: a file that may be
// written takes the write and keeps every other byte (the fuzz target's own check); a file
// with foreign bytes stays byte for byte.
TEST(Ini, RewriteKeepsEveryOtherByteOverTheCorpus) {
  std::vector<std::string> corpus;
  for (const auto& entry : std::filesystem::directory_iterator(INI_CORPUS_DIR)) {
    corpus.push_back(ReadText(entry.path().string()));
  }
  ASSERT_GE(corpus.size(), 3u);
  std::mt19937 random(7);
  const char* keys[][2] = {
      {"main", "ComPort"}, {"CSM", "Enable"}, {"ServerHost", "Port"}, {"New", "Key"}};
  TempDir dir;
  const std::string path = dir / "r.ini";
  int rewritten = 0, refused = 0, withUnknownLines = 0;
  for (int round = 0; round < 150; ++round) {
    std::string text = corpus[random() % corpus.size()];
    for (int k = static_cast<int>(random() % 4); k > 0 && !text.empty(); --k) {
      text[random() % text.size()] = static_cast<char>(random() % 256);
    }
    WriteText(path, text);
    const auto& [section, key] = keys[random() % 4];
    const IniFileCheck check = CheckIniFile(path);
    const std::error_code ec = WriteIniText(path, section, key, "W1");
    const std::string after = ReadText(path);
    if (check.error) {
      EXPECT_TRUE(ec);
      EXPECT_EQ(after, text);
      ++refused;
      continue;
    }
    ASSERT_FALSE(ec) << text;
    ++rewritten;
    if (check.unknownLine != 0) ++withUnknownLines;
    EXPECT_EQ(ReadIniText(path, section, key, ""), "W1");
    EXPECT_FALSE(CheckIniFile(path).error);
    const char* fault = IniRewriteFault(text, after);
    EXPECT_EQ(fault, nullptr) << fault << "\n" << text << "\n---\n" << after;
  }
  EXPECT_GT(rewritten, 30);
  EXPECT_GT(refused, 30);
  EXPECT_GT(withUnknownLines, 5);
}

}  // namespace
}  // namespace rodirazid
