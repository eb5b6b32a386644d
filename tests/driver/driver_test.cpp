#include "driver/driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/byte_io.h"
#include "core/error_log.h"
#include "driver/fake_ui.h"
#include "platform/ini.h"
#include "platform/manual_loop.h"
#include "server/frames.h"
#include "station/pty.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using namespace std::string_literals;

using testing::FakeRecordLink;
using testing::FakeUi;
using testing::Pty;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// A driver with a real station port on pseudo-terminals, a fake server link and a fake
// window, on the manual clock and loop.
class DriverTest : public ::testing::Test {
 protected:
  TempDir dir;
  ManualClock clock;
  ManualLoop loop{clock};
  FakeUi ui;
  FakeRecordLink link;
  DriverState state;
  TermiosSerialDevice device;
  std::unique_ptr<PacketSerialPort> port;
  std::unique_ptr<Driver> driver;
  bool serverStarted = false;
  bool csmFails = false;
  int replaySteps = 0;
  bool withReplay = false;  // a replay step in the tick, as the driver had before the outbox

  DriverTest() { link.up = false; }

  std::string Ini() const { return dir / "rodirazid.ini"; }

  // [Ports] maps every COMn the scan probes: the given ones to devices, the rest to nothing.
  void MapPorts(const std::vector<std::pair<int, std::string>>& mapped,
                const std::string& extra = "") {
    std::string text = "[Ports]\r\n";
    for (int n = 1; n <= 32; ++n) {
      std::string path = dir / ("missing-tty" + std::to_string(n));
      for (const auto& [m, p] : mapped) {
        if (m == n) path = p;
      }
      text += "COM" + std::to_string(n) + "=" + path + "\r\n";
    }
    WriteText(Ini(), text + extra);
  }

  void StartDriver() {
    state.StartDir = dir.path();
    port = std::make_unique<PacketSerialPort>(device, clock, loop, Ini());
    Driver::Parts parts{
        *port, link, [this] { serverStarted = true; },
        [this] {
          if (csmFails) throw std::runtime_error("settings file cannot be written");
        },
        withReplay ? std::function<void()>([this] { ++replaySteps; }) : std::function<void()>()};
    driver = std::make_unique<Driver>(state, clock, loop, ui, std::move(parts), dir / "error.txt",
                                      12345);
    driver->Start();
  }

  // The cmdPortState frames queued so far, as (port, open).
  std::vector<std::pair<std::string, int>> PortReports() const {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& f : link.frames()) {
      if (f.command != cmdPortState) continue;
      const int n = f.payload[0];
      out.push_back({std::string(f.payload.begin() + 1, f.payload.begin() + 1 + n), f.payload[7]});
    }
    return out;
  }
};

TEST_F(DriverTest, StartsWithDefaultsWithoutSettingsFile) {
  StartDriver();
  EXPECT_EQ(state.FirstNumber, 19);
  EXPECT_EQ(state.PathForSoob, "");
  EXPECT_EQ(state.ClosePassword.size(), 5u);
  EXPECT_NE(state.ClosePassword, "99999");
  EXPECT_EQ(ui.closePassword, state.ClosePassword);
  EXPECT_EQ(ui.caption, kCaptionRunning);
  EXPECT_FALSE(ui.portControlsEnabled);
  EXPECT_TRUE(serverStarted);
  EXPECT_EQ(ui.calls, (std::vector<std::string>{"activity 0 0", "server down 0"}));
  EXPECT_EQ(ui.startTime, clock.Now());
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_FALSE(port->IsConnected());  // the station port waits for the operator
  EXPECT_TRUE(link.frames().empty());
}

TEST_F(DriverTest, ReadsSettingsFromTheStartDirectory) {
  WriteText(Ini(), "[main]\r\nFirstNumber=0x1A\r\nPathForSoob=spool/\r\n");
  StartDriver();
  EXPECT_EQ(state.FirstNumber, 26);
  EXPECT_EQ(state.PathForSoob, "spool/");
  EXPECT_EQ(state.portReport.Get().firstNumber, 26);
}

TEST_F(DriverTest, AMissingSpoolDirectoryIsShownAtStart) {
  struct Case {
    const char* path;
    bool warned;
  } cases[] = {{"", false},   {"spool-", false}, {"spool/", true}, {"/no/such/dir/", true},
               {"./", false}, {"/tmp/", false}};
  for (const auto& c : cases) {
    ui.statusLines.clear();
    WriteText(Ini(), std::string("[main]\r\nPathForSoob=") + c.path + "\r\n");
    StartDriver();
    EXPECT_EQ(ui.statusLines.size(), c.warned ? 1u : 0u) << c.path;
  }
}

TEST_F(DriverTest, ACsmLinkThatFailsToStartLeavesARunningDriverWithPortControls) {
  csmFails = true;
  StartDriver();
  EXPECT_EQ(ui.messages, std::vector<std::string>{"Порт уже занят. Смените его."});
  EXPECT_EQ(ui.caption, kCaptionStopped);
  EXPECT_TRUE(ui.portControlsEnabled);
  EXPECT_TRUE(serverStarted);
}

TEST_F(DriverTest, CloseRequestActsOnThePasswordResult) {
  StartDriver();
  struct Case {
    int answer;
    bool closes;
    std::vector<std::string> messages;
  } cases[] = {
      {kPasswordCancelled, false, {}},
      {kPasswordWrong, false, {"Не правильный пароль."}},
      {kPasswordAccepted, true, {}},
  };
  for (const auto& c : cases) {
    ui.messages.clear();
    ui.passwordAnswers = {c.answer};
    EXPECT_EQ(driver->RequestClose(), c.closes) << c.answer;
    EXPECT_EQ(ui.messages, c.messages) << c.answer;
  }
}

TEST_F(DriverTest, StopAfterANormalStartAsksThePasswordAndClosesNothing) {
  StartDriver();
  ui.passwordAnswers = {kPasswordAccepted};
  driver->StartStopButtonClick();
  EXPECT_EQ(ui.passwordAsked, 1);
  EXPECT_EQ(ui.caption, kCaptionStopped);
  EXPECT_TRUE(ui.portControlsEnabled);
  EXPECT_EQ(PortReports(), (std::vector<std::pair<std::string, int>>{{"", 0}}));
}

TEST_F(DriverTest, RefusedStopChangesNothingButReports) {
  StartDriver();
  for (int answer : {kPasswordWrong, kPasswordCancelled}) {
    ui.messages.clear();
    ui.passwordAnswers = {answer};
    driver->StartStopButtonClick();
    EXPECT_EQ(ui.messages, std::vector<std::string>{"Неправильный пароль. В доступе отказано"});
    EXPECT_EQ(ui.caption, kCaptionRunning);
  }
  EXPECT_EQ(PortReports().size(), 2u);  // one per press
}

TEST_F(DriverTest, ScanListsOnlyPortsThatOpenAndSelectsTheFirst) {
  Pty com3, com5, com7;
  TermiosSerialDevice other;  // another program holds COM7
  ASSERT_FALSE(other.Open(com7.path));
  MapPorts({{3, com3.path}, {5, com5.path}, {7, com7.path}});
  StartDriver();
  ui.passwordAnswers = {kPasswordAccepted};
  driver->StartStopButtonClick();  // stopped now, so the selection acts
  driver->RescanButtonClick();
  EXPECT_EQ(ui.ports, (std::vector<std::string>{"COM3", "COM5"}));
  EXPECT_EQ(state.ChosenPort, "COM3");
  EXPECT_EQ(ReadIniText(Ini(), "main", "ComPort", ""), "COM3");
  EXPECT_EQ(PortReports().back(), (std::pair<std::string, int>{"COM3", 0}));
  EXPECT_FALSE(port->IsConnected());
}

TEST_F(DriverTest, PortSelectionActsOnlyWhileStopped) {
  StartDriver();
  ui.portText = "COM4";
  driver->PortListSelect();  // caption reads "Остановить": nothing happens
  EXPECT_EQ(state.ChosenPort, "");
  EXPECT_EQ(ReadIniText(Ini(), "main", "ComPort", "none"), "none");
  EXPECT_TRUE(PortReports().empty());
}

// A settings file that is damaged or not a regular file is told at start (a status line and
// error 20), start-up goes on with defaults and does not wait, and the file is left alone.
TEST_F(DriverTest, SettingsFilesThatCannotBeReadWholeAreReportedAndLeftAlone) {
  const std::string damaged = "; \0\r\n[main]\r\nFirstNumber=7\r\n"s;
  const std::string log20 =
      "\xEE\xF8\xE8\xE1\xEA\xE0 \xB9"
      "20\r\n";
  {
    WriteText(Ini(), damaged);
    StartDriver();
    ASSERT_EQ(ui.statusLines.size(), 1u);
    EXPECT_NE(ui.statusLines[0].find("прочитан не целиком (строка 1)"), std::string::npos);
    EXPECT_EQ(state.FirstNumber, 7);  // what could be read is used
    EXPECT_EQ(ReadText(dir / "error.txt"), log20);
    ui.caption = kCaptionStopped;
    ui.portText = "COM4";
    driver->PortListSelect();  // cannot save the port into it
    EXPECT_EQ(ReadText(Ini()), damaged);
  }
  {
    std::filesystem::remove(Ini());
    std::filesystem::remove(dir / "error.txt");
    ASSERT_EQ(mkfifo(Ini().c_str(), 0600), 0);
    ui.statusLines.clear();
    StartDriver();
    ASSERT_EQ(ui.statusLines.size(), 1u);
    EXPECT_NE(ui.statusLines[0].find("не является обычным файлом"), std::string::npos);
    EXPECT_EQ(state.FirstNumber, 19);
    EXPECT_EQ(ReadText(dir / "error.txt"), log20);
  }
}

// The operator's choice holds for the run and reaches the server whatever the settings file
// is. A file with a line the reader does not know takes it and keeps that line byte for byte;
// one with bytes that cannot be written back, or one that cannot be written at all, is left
// as it is: error 19 and a warning that names the file say the choice is not saved.
TEST_F(DriverTest, PortChoiceHoldsWhetherOrNotTheSettingsFileTakesIt) {
  const std::string log19 =
      "\xEE\xF8\xE8\xE1\xEA\xE0 \xB9"
      "19\r\n";
  struct Case {
    const char* name;
    std::string before;
    std::string after;      // the file after the choice; empty: it cannot be written
    std::string startLine;  // the status line at start, a part of it
  } cases[] = {
      {"an unknown line", "[main]\r\nFirstNumber=7\r\nold tool was here\r\n",
       "[main]\r\nFirstNumber=7\r\nComPort=COM4\r\nold tool was here\r\n",
       "строка 3 не распознана и пропущена"},
      {"a NUL", "; \0\r\n[main]\r\nFirstNumber=7\r\nComPort=COM1\r\n"s,
       "; \0\r\n[main]\r\nFirstNumber=7\r\nComPort=COM1\r\n"s, "прочитан не целиком (строка 1)"},
      {"a directory that is not there", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "error.txt");
    if (!c.before.empty()) WriteText(Ini(), c.before);
    ui.statusLines.clear();
    ui.leveledLines.clear();
    StartDriver();
    if (c.startLine.empty()) {
      state.StartDir = dir / "missing";  // the settings file cannot be written there
    } else {
      ASSERT_EQ(ui.statusLines.size(), 1u);
      EXPECT_NE(ui.statusLines[0].find(c.startLine), std::string::npos) << ui.statusLines[0];
      EXPECT_EQ(state.FirstNumber, 7);
    }
    ui.statusLines.clear();
    ui.leveledLines.clear();
    std::filesystem::remove(dir / "error.txt");
    ui.caption = kCaptionStopped;
    ui.portText = "COM4";
    driver->PortListSelect();
    EXPECT_EQ(state.ChosenPort, "COM4");
    EXPECT_EQ(PortReports().back(), (std::pair<std::string, int>{"COM4", 0}));
    if (!c.startLine.empty()) {
      EXPECT_EQ(ReadText(Ini()), c.after);
    }
    if (c.after == c.before) {
      EXPECT_EQ(ReadText(dir / "error.txt"), log19);
      ASSERT_EQ(ui.leveledLines.size(), 1u);
      EXPECT_EQ(ui.leveledLines[0].level, StatusLevel::kWarning);
      EXPECT_NE(ui.leveledLines[0].text.find("COM4 выбран, но не сохранён"), std::string::npos)
          << ui.leveledLines[0].text;
      EXPECT_EQ(ui.leveledLines[0].reason.rfind(state.StartDir + "/rodirazid.ini: ", 0), 0u)
          << ui.leveledLines[0].reason;
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir / "error.txt"));
      EXPECT_TRUE(ui.statusLines.empty());
    }
    std::filesystem::remove(Ini());
  }
}

// The program shows a failure to write the error log as a status line (any component's: the
// reporter is the process's).
TEST_F(DriverTest, AFailureToWriteTheErrorLogIsShown) {
  std::vector<std::string> shown;
  SetErrorLogFailureReporter([&](const std::string& line) { shown.push_back(line); });
  std::filesystem::create_directory(dir / "error.txt");  // cannot be appended to
  StartDriver();
  ui.caption = kCaptionStopped;
  ui.portText = "COM4";
  state.StartDir = dir / "missing";  // the settings file cannot be written there
  driver->PortListSelect();
  SetErrorLogFailureReporter(nullptr);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find("ошибка №19"), std::string::npos) << shown[0];
  EXPECT_NE(shown[0].find(dir / "error.txt"), std::string::npos) << shown[0];
}

TEST_F(DriverTest, StartOpensAFreePortAndReportsItOnce) {
  Pty com3;
  MapPorts({{3, com3.path}});
  StartDriver();
  ui.caption = kCaptionStopped;
  ui.portText = "COM3";
  state.ChosenPort = "COM3";
  driver->StartStopButtonClick();
  EXPECT_TRUE(port->IsConnected());
  EXPECT_EQ(port->PortName(), "\\\\.\\COM3");
  EXPECT_EQ(ui.caption, kCaptionRunning);
  EXPECT_FALSE(ui.portControlsEnabled);
  EXPECT_EQ(PortReports(), (std::vector<std::pair<std::string, int>>{{"COM3", 1}}));
  EXPECT_TRUE(state.portReport.Get().stationPortOpen);

  ui.passwordAnswers = {kPasswordAccepted};
  driver->StartStopButtonClick();
  EXPECT_FALSE(port->IsConnected());
  EXPECT_EQ(PortReports().back(), (std::pair<std::string, int>{"COM3", 0}));
}

TEST_F(DriverTest, StartOnABusyPortSaysSoAndRescansWithoutIt) {
  Pty com3, com4;
  TermiosSerialDevice other;
  ASSERT_FALSE(other.Open(com3.path));
  MapPorts({{3, com3.path}, {4, com4.path}});
  StartDriver();
  ui.caption = kCaptionStopped;
  ui.portText = "COM3";
  driver->StartStopButtonClick();
  EXPECT_EQ(ui.messages, std::vector<std::string>{"Порт уже занят!"});
  EXPECT_EQ(ui.ports, std::vector<std::string>{"COM4"});
  EXPECT_EQ(ui.caption, kCaptionStopped);
  // The rescan's selection reports first, then the press itself.
  EXPECT_EQ(PortReports(), (std::vector<std::pair<std::string, int>>{{"COM4", 0}, {"COM4", 0}}));
}

TEST_F(DriverTest, UnattendedStartOpensTheSavedPort) {
  Pty com3;
  MapPorts({{3, com3.path}}, "[main]\r\nAutoStart=1\r\nComPort=COM3\r\n");
  StartDriver();
  EXPECT_TRUE(port->IsConnected());
  EXPECT_EQ(ui.caption, kCaptionRunning);
  EXPECT_FALSE(ui.portControlsEnabled);
  EXPECT_EQ(PortReports(), (std::vector<std::pair<std::string, int>>{{"COM3", 1}}));
}

// The USB adapter that comes up late at boot: the unattended start keeps its setting, waits
// for the device quietly, and opens it once it is there.
TEST_F(DriverTest, UnattendedStartWaitsForAMissingPortAndNeverWritesTheSettings) {
  const std::string link = dir / "station-tty";
  MapPorts({{7, link}}, "[main]\r\nAutoStart=1\r\nComPort=COM7\r\n");
  const std::string before = ReadText(Ini());
  StartDriver();
  EXPECT_FALSE(port->IsConnected());
  EXPECT_TRUE(ui.messages.empty());  // nobody may be there to answer a dialog
  EXPECT_EQ(ui.caption, kCaptionRunning);
  EXPECT_FALSE(ui.portControlsEnabled);
  EXPECT_EQ(ui.statusLines, std::vector<std::string>{
                                "Порт COM7 не открыт: устройства нет. Попытка открыть его снова "
                                "каждые 3 с."});
  EXPECT_EQ(PortReports(), (std::vector<std::pair<std::string, int>>{{"COM7", 0}}));

  loop.Advance(5000);  // one quiet try at 3 s
  Pty pty;
  ASSERT_EQ(symlink(pty.path.c_str(), link.c_str()), 0);
  loop.Advance(999);
  EXPECT_FALSE(port->IsConnected());
  loop.Advance(1);  // the try at 6 s
  EXPECT_TRUE(port->IsConnected());
  EXPECT_EQ(ui.statusLines.back(), "Порт COM7 открыт.");
  EXPECT_EQ(ui.statusLines.size(), 2u);
  EXPECT_EQ(PortReports(), (std::vector<std::pair<std::string, int>>{{"COM7", 0}, {"COM7", 1}}));
  EXPECT_TRUE(state.portReport.Get().stationPortOpen);
  loop.Advance(10000);  // no more tries
  EXPECT_EQ(ui.statusLines.size(), 2u);
  EXPECT_EQ(ReadText(Ini()), before);  // byte for byte
}

TEST_F(DriverTest, TheOperatorCanStopAWaitingUnattendedStartAndChooseAnotherPort) {
  Pty com2;
  MapPorts({{2, com2.path}}, "[main]\r\nAutoStart=1\r\nComPort=COM3\r\n");
  StartDriver();
  ASSERT_FALSE(port->IsConnected());
  const std::string before = ReadText(Ini());
  ui.passwordAnswers = {kPasswordWrong};
  driver->StartStopButtonClick();  // refused: it keeps waiting
  EXPECT_EQ(ui.caption, kCaptionRunning);
  EXPECT_EQ(ReadText(Ini()), before);

  ui.passwordAnswers = {kPasswordAccepted};
  driver->StartStopButtonClick();
  EXPECT_EQ(ui.caption, kCaptionStopped);
  EXPECT_TRUE(ui.portControlsEnabled);
  // The tries have ended: at most the tick that shows the change is armed.
  EXPECT_EQ(loop.ActiveTimerCount(), driver->TickArmed() ? 1u : 0u);
  EXPECT_EQ(ReadText(Ini()), before);

  driver->RescanButtonClick();  // the operator's own choice is saved
  EXPECT_EQ(ReadIniText(Ini(), "main", "ComPort", ""), "COM2");
  driver->StartStopButtonClick();
  EXPECT_TRUE(port->IsConnected());
  EXPECT_EQ(port->PortName(), "\\\\.\\COM2");
}

TEST_F(DriverTest, UnattendedStartWithoutAPortLeavesTheChoiceToTheOperator) {
  WriteText(Ini(), "[main]\r\nAutoStart=1\r\n");
  const std::string before = ReadText(Ini());
  StartDriver();
  EXPECT_EQ(ui.caption, kCaptionStopped);
  EXPECT_TRUE(ui.portControlsEnabled);
  EXPECT_EQ(ui.statusLines.size(), 1u);
  EXPECT_EQ(loop.ActiveTimerCount(), 0u);  // no tries, and nothing ticks
  EXPECT_EQ(ReadText(Ini()), before);
}

// An orderly end (and the operator's stop) decodes what already waits on the line first.
TEST_F(DriverTest, EndingReadsWhatWaitsOnTheLineBeforeClosing) {
  Pty com3;
  MapPorts({{3, com3.path}}, "[main]\r\nAutoStart=1\r\nComPort=COM3\r\n");
  StartDriver();
  ASSERT_TRUE(port->IsConnected());
  std::vector<std::uint8_t> received;
  int quiet = 0;
  port->SetOnReceivePacket([&](std::span<const std::uint8_t> p) {
    received.insert(received.end(), p.begin(), p.end());
  });
  port->SetOnLineQuiet([&] { ++quiet; });
  const std::vector<std::uint8_t> bytes(30, 0x42);
  com3.Send(bytes);
  ASSERT_TRUE(testing::WaitForBytes(device.Fd(), 30, std::chrono::seconds(10)));
  driver->EndProgram();  // no poll has run: the packet clock never saw them
  EXPECT_FALSE(port->IsConnected());
  EXPECT_EQ(received, bytes);
  EXPECT_EQ(quiet, 1);  // the line closed: an incomplete message is given up
}

TEST_F(DriverTest, TickRunsTheReplayEvery200ms) {
  withReplay = true;
  StartDriver();
  loop.Advance(1000);
  EXPECT_EQ(replaySteps, 5);
}

// At rest nothing ticks: a change of the figures arms one tick, which shows it at most
// 200 ms later and stops when nothing else changed meanwhile.
TEST_F(DriverTest, TheTickRunsOnlyWhileFiguresChange) {
  StartDriver();
  loop.RunPending();
  EXPECT_FALSE(driver->TickArmed());
  EXPECT_EQ(loop.ActiveTimerCount(), 0u);
  ASSERT_EQ(ui.figures.size(), 1u);  // the figures at start
  loop.Advance(10000);
  EXPECT_EQ(ui.figures.size(), 1u);

  // A record counted: shown by the next tick, then the tick stops.
  ++state.counters.stationRecords;
  state.counters.Changed();
  loop.RunPending();
  EXPECT_TRUE(driver->TickArmed());
  loop.Advance(199);
  EXPECT_EQ(ui.figures.size(), 1u);
  loop.Advance(1);
  ASSERT_EQ(ui.figures.size(), 2u);
  EXPECT_EQ(ui.figures.back().stationRecords, 1u);
  EXPECT_FALSE(driver->TickArmed());

  // A stream of changes: at most one update per 200 ms, none lost; the tick stops after it.
  for (int ms = 0; ms < 1000; ms += 50) {
    ++state.counters.csmRecords;
    state.counters.Changed();
    loop.RunPending();
    loop.Advance(50);
  }
  EXPECT_LE(ui.figures.size(), 2u + 5u);
  loop.Advance(400);
  EXPECT_EQ(ui.figures.back().csmRecords, 20u);
  EXPECT_FALSE(driver->TickArmed());

  // A change made on another thread (the server link's, the outbox's) wakes the loop.
  std::thread([this] {
    ++state.counters.acknowledged;
    state.counters.Changed();
  }).join();
  ASSERT_TRUE(loop.WaitAndRunPending(std::chrono::seconds(10)));
  loop.Advance(200);
  EXPECT_EQ(ui.figures.back().acknowledged, 1u);
  EXPECT_FALSE(driver->TickArmed());

  // After the end nothing arms it again.
  driver->EndProgram();
  state.counters.Changed();
  loop.RunPending();
  EXPECT_FALSE(driver->TickArmed());
}

// The silence watch keeps the tick armed while a limit is set and the port is started, and
// only then.
TEST_F(DriverTest, TheSilenceWatchKeepsTheTickOnlyWhileItRuns) {
  Pty com3;
  struct Case {
    const char* settings;
    bool watched;
  } cases[] = {
      {"[main]\r\nAutoStart=1\r\nComPort=COM3\r\nStationTimeout=2\r\n", true},
      {"[main]\r\nAutoStart=1\r\nComPort=COM3\r\n", false},  // no limit
      {"[main]\r\nStationTimeout=2\r\n", false},             // port not started
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ui = FakeUi();
    driver.reset();
    MapPorts({{3, com3.path}}, c.settings);
    StartDriver();
    loop.RunPending();
    loop.Advance(3000);
    EXPECT_EQ(driver->TickArmed(), c.watched);
    EXPECT_EQ(ui.statusLines, c.watched ? std::vector<std::string>{"Станция молчит более 2 с."}
                                        : std::vector<std::string>{});
    if (!c.watched) {
      driver->EndProgram();
      continue;
    }
    // The operator stops the port: the tick that shows it is the last.
    ui.passwordAnswers.push_back(kPasswordAccepted);
    driver->StartStopButtonClick();
    loop.RunPending();
    loop.Advance(400);
    EXPECT_EQ(ui.figures.back().stationState, StationPortState::kClosed);
    EXPECT_FALSE(driver->TickArmed());
    driver->EndProgram();
  }
}

TEST_F(DriverTest, SilentStationIsReportedOnlyWhenALimitIsSet) {
  Pty com3;
  MapPorts({{3, com3.path}}, "[main]\r\nAutoStart=1\r\nComPort=COM3\r\nStationTimeout=60\r\n");
  StartDriver();
  loop.Advance(59000);
  EXPECT_TRUE(ui.statusLines.empty());
  loop.Advance(2000);
  EXPECT_EQ(ui.statusLines, std::vector<std::string>{"Станция молчит более 60 с."});
  state.LastStationPacketTime = clock.Now();  // a message came
  loop.Advance(200);
  EXPECT_EQ(ui.statusLines.back(), "Сообщения станции поступают снова.");
  EXPECT_EQ(ui.statusLines.size(), 2u);
}

TEST_F(DriverTest, StartingThePortLateStartsTheSilenceWatchAfresh) {
  Pty com3;
  MapPorts({{3, com3.path}}, "[main]\r\nStationTimeout=60\r\n");
  StartDriver();
  loop.Advance(3600000);  // an hour before the operator starts the port
  ui.caption = kCaptionStopped;
  ui.portText = "COM3";
  driver->StartStopButtonClick();
  ASSERT_TRUE(port->IsConnected());
  loop.Advance(59000);
  EXPECT_TRUE(ui.statusLines.empty());
  loop.Advance(2000);
  EXPECT_EQ(ui.statusLines, std::vector<std::string>{"Станция молчит более 60 с."});
}

TEST_F(DriverTest, WithoutALimitTheWatchIsSilent) {
  Pty com3;
  MapPorts({{3, com3.path}}, "[main]\r\nAutoStart=1\r\nComPort=COM3\r\n");
  StartDriver();
  loop.Advance(600000);
  EXPECT_TRUE(ui.statusLines.empty());
}

}  // namespace
}  // namespace rodirazid
