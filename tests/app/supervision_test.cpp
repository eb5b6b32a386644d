// What the program shows of itself to a service manager and to monitoring: --status, the
// directory locks, the start-up line, the health endpoint as the settings ask for it.
#include "app/supervision.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/command_line.h"
#include "driver/fake_ui.h"
#include "platform/manual_loop.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using testing::TempDir;
using testing::WriteText;

// --status takes the next argument as its address only when that argument is not an option. With
// "--unattended" after it, the action stays kStatus with no address. A second plain argument makes
// the whole line refused, and --help still wins over --status.
TEST(StatusCommand, TakesAnAddressUnlessAnOptionFollows) {
  struct Case {
    std::vector<std::string> args;
    CommandLine::Action action;
    std::string address;
  };
  // Each element names Case explicitly so the braced list deduces a single element type.
  for (const Case& c : {
           Case{{"--status"}, CommandLine::Action::kStatus, ""},
           Case{{"--status", "127.0.0.1:9465"}, CommandLine::Action::kStatus, "127.0.0.1:9465"},
           Case{{"--status", "--unattended"}, CommandLine::Action::kStatus, ""},
           Case{{"--status", "9464", "9465"}, CommandLine::Action::kRefused, ""},
           Case{{"--status", "--help"}, CommandLine::Action::kHelp, ""},
       }) {
    const CommandLine line = ParseCommandLine(c.args);
    EXPECT_EQ(line.action, c.action) << ::testing::PrintToString(c.args);
    EXPECT_EQ(line.statusAddress, c.address) << ::testing::PrintToString(c.args);
  }
}

// Two receivers never share a working directory, nor an existing spool directory.
TEST(DirectoryLocks, KeepASecondCopyOutOfTheWorkingAndTheSpoolDirectory) {
  TempDir dir;
  // Three working directories. a uses a relative spool that exists. b points its spool at a's
  // spool by absolute path. c names a spool directory that does not exist.
  std::filesystem::create_directories(dir / "a/spool");
  std::filesystem::create_directories(dir / "b");
  std::filesystem::create_directories(dir / "c");
  WriteText(dir / "a/rodirazid.ini", "[main]\r\nPathForSoob=spool/\r\n");
  WriteText(dir / "b/rodirazid.ini", "[main]\r\nPathForSoob=" + (dir / "a/spool/") + "\r\n");
  WriteText(dir / "c/rodirazid.ini", "[main]\r\nPathForSoob=missing/\r\n");
  auto paths = [&](const std::string& name) {
    return ProgramPaths{dir / name, dir / (name + "/rodirazid.ini"),
                        dir / (name + "/rodirazid.que")};
  };

  DirectoryLock work;
  DirectoryLock spool;
  // An empty string means success, with both the working and the spool directory locked.
  EXPECT_EQ(LockDirectories(paths("a"), work, spool), "");
  EXPECT_TRUE(work.Held() && spool.Held());

  DirectoryLock work2;
  DirectoryLock spool2;
  // A second copy in a is refused at the working directory, and the message names that directory.
  EXPECT_EQ(LockDirectories(paths("a"), work2, spool2),
            "Рабочий каталог " + (dir / "a") +
                ": уже работает другая копия rodirazid; эта завершается, не трогая его файлов.");
  // b's working directory is free, but its spool is a's spool, so the refusal names the spool
  // directory instead.
  EXPECT_EQ(LockDirectories(paths("b"), work2, spool2),
            "Каталог буфера " + (dir / "a/spool/") +
                ": уже работает другая копия rodirazid; эта завершается, не трогая его файлов.");
  // After b's refusal work2 is not held, so the call for c below starts from released locks.
  EXPECT_FALSE(work2.Held()) << "a refused copy keeps no lock";
  // A spool directory that does not exist yet: the working directory alone.
  EXPECT_EQ(LockDirectories(paths("c"), work2, spool2), "");
  EXPECT_TRUE(work2.Held());
  EXPECT_FALSE(spool2.Held());
}

TEST(StartupLine, NamesVersionSettingsPortsServerAndSpool) {
  TempDir dir;
  WriteText(dir / "rodirazid.ini",
            "[main]\r\nPathForSoob=/var/spool/x/\r\nAutoStart=1\r\nComPort=COM3\r\n[Ports]\r\n"
            "COM3=/dev/ttyUSB0\r\n[ServerHost]\r\nAddress=10.0.0.5\r\nPort=12600\r\n"
            "[CSM]\r\nEnable=1\r\nComPort=COM9\r\n");
  const ProgramPaths paths{dir.path(), dir / "rodirazid.ini", dir / "rodirazid.que"};
  EXPECT_EQ(StartupLine(paths), "Запуск rodirazid 8.1.2.57: настройки " + (dir / "rodirazid.ini") +
                                    "; станция COM3 (/dev/ttyUSB0), автозапуск; ЦСМ COM9 "
                                    "(/dev/ttyS8); сервер 10.0.0.5:12600; буфер /var/spool/x/");
  WriteText(dir / "rodirazid.ini", "");
  EXPECT_EQ(StartupLine(paths), "Запуск rodirazid 8.1.2.57: настройки " + (dir / "rodirazid.ini") +
                                    "; станция не выбрана; ЦСМ выключен; сервер 127.0.0.1:12543; "
                                    "буфер " +
                                    dir.path() + "/");
}

// The endpoint opens only as [Status] Listen asks; the journal says where, or why not.
TEST(Supervision, OpensTheHealthEndpointAsTheSettingsAsk) {
  TempDir dir;
  ManualClock clock;
  // The loop runs on a manual clock, so nothing here waits on real time.
  ManualLoop loop(clock);
  DriverCounters counters;
  struct Line {
    std::string text;
    StatusLevel level;
    std::string reason;
  };
  std::vector<Line> journal;
  // The sink records each journal line's text, level and reason for the checks below.
  auto sink = [&](const std::string& t, StatusLevel l, const std::string& r) {
    journal.push_back({t, l, r});
  };
  const std::string ini = dir / "rodirazid.ini";

  {
    // Each Supervision lives in its own block, so it is destroyed before the next one is made.
    // Without a [Status] section Started opens no endpoint and writes nothing to the journal.
    Supervision off(loop, clock, counters, sink);
    WriteText(ini, "[main]\r\n");
    off.Started(ini);
    EXPECT_EQ(off.server(), nullptr);
    EXPECT_TRUE(journal.empty());
  }
  {
    Supervision bad(loop, clock, counters, sink);
    WriteText(ini, "[Status]\r\nListen=::1:9464\r\n");
    // This Listen value opens no endpoint and gives exactly one warning line that quotes the
    // setting.
    bad.Started(ini);
    EXPECT_EQ(bad.server(), nullptr);
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].level, StatusLevel::kWarning);
    EXPECT_NE(journal[0].text.find("Listen=::1:9464"), std::string::npos);
  }
  journal.clear();
  Supervision on(loop, clock, counters, sink);
  // Port 0 lets the system choose. The chosen port is read back from the server's address below.
  WriteText(ini, "[Status]\r\nListen=127.0.0.1:0\r\n");
  testing::FakeUi window;
  // SupervisedUi passes figures both to the wrapped window and to the supervision's health board.
  SupervisedUi ui(window);
  ui.SetSupervision(&on);
  StatusFigures figures;
  figures.stationPort = "COM3";
  figures.stationState = StationPortState::kOpen;
  // Shown before Started: the board must still hold the station state once the endpoint is open.
  ui.ShowFigures(figures);
  on.Started(ini);
  ASSERT_NE(on.server(), nullptr);
  const std::string where = "http://127.0.0.1:" + std::to_string(on.server()->Address().port);
  ASSERT_EQ(journal.size(), 1u);
  // One journal line gives both URLs, /metrics and /status, on the chosen port.
  EXPECT_EQ(journal[0].text, "Состояние: " + where + "/metrics и " + where + "/status.");
  // The window got the figures, and so did the health figures.
  ASSERT_EQ(window.figures.size(), 1u);
  EXPECT_EQ(on.board().Collect().stationState, StationPortState::kOpen);

  // A second endpoint on the same port is refused; the journal names the address and why.
  journal.clear();
  Supervision taken(loop, clock, counters, sink);
  // on is still listening, so a second endpoint on its port fails to bind.
  WriteText(ini,
            "[Status]\r\nListen=127.0.0.1:" + std::to_string(on.server()->Address().port) + "\r\n");
  taken.Started(ini);
  EXPECT_EQ(taken.server(), nullptr);
  ASSERT_EQ(journal.size(), 1u);
  // The reason is the address followed by the system's error text.
  EXPECT_EQ(journal[0].reason, "127.0.0.1:" + std::to_string(on.server()->Address().port) +
                                   ": Address already in use");
}

}  // namespace
}  // namespace rodirazid
