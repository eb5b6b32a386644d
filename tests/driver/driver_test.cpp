#include "driver/driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/byte_io.h"
#include "core/error_log.h"
#include "core/event_record.h"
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
    Driver::Parts parts{*port, link, [this] { serverStarted = true; },
                        [this] {
                          if (csmFails) throw std::runtime_error("settings file cannot be written");
                        }};
    driver = std::make_unique<Driver>(state, clock, loop, ui, std::move(parts), dir / "error.txt",
                                      12345);
    driver->Start();
  }

  // The operator stops the station port with the right password (after a normal start
  // nothing is open, but the button reads "Остановить").
  void Stop() {
    ui.passwordAnswers = {kPasswordAccepted};
    driver->StartOrStopStation();
    ASSERT_FALSE(driver->StationRunning());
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
  EXPECT_TRUE(driver->StationRunning());
  EXPECT_EQ(ui.caption, kCaptionRunning);
  EXPECT_FALSE(ui.portControlsEnabled);
  EXPECT_TRUE(serverStarted);
  EXPECT_EQ(ui.calls, (std::vector<std::string>{"activity 0 0", "csm 0 0", "server down 0"}));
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
    ui.ClearStatus();
    WriteText(Ini(), std::string("[main]\r\nPathForSoob=") + c.path + "\r\n");
    StartDriver();
    EXPECT_EQ(ui.statusLines.size(), c.warned ? 1u : 0u) << c.path;
  }
}

TEST_F(DriverTest, ACsmLinkThatFailsToStartLeavesARunningDriverWithPortControls) {
  csmFails = true;
  StartDriver();
  EXPECT_EQ(ui.messages, std::vector<std::string>{"Порт уже занят. Смените его."});
  EXPECT_FALSE(driver->StationRunning());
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
    std::vector<std::string> lines;  // in the log and on standard error
  } cases[] = {
      {kPasswordCancelled, false, {}, {}},
      {kPasswordWrong,
       false,
       {"Не правильный пароль."},
       {"Неправильный пароль: программа не закрыта."}},
      {kPasswordAccepted, true, {}, {"Программа закрывается оператором."}},
  };
  for (const auto& c : cases) {
    ui.messages.clear();
    ui.ClearStatus();
    ui.passwordAnswers = {c.answer};
    EXPECT_EQ(driver->RequestClose(), c.closes) << c.answer;
    EXPECT_EQ(ui.messages, c.messages) << c.answer;
    EXPECT_EQ(ui.statusLines, c.lines) << c.answer;
  }
}

TEST_F(DriverTest, StopAfterANormalStartAsksThePasswordAndClosesNothing) {
  StartDriver();
  ui.passwordAnswers = {kPasswordAccepted};
  driver->StartOrStopStation();
  EXPECT_EQ(ui.passwordAsked, 1);
  EXPECT_FALSE(driver->StationRunning());
  EXPECT_EQ(ui.caption, kCaptionStopped);
  EXPECT_TRUE(ui.portControlsEnabled);
  EXPECT_EQ(PortReports(), (std::vector<std::pair<std::string, int>>{{"", 0}}));
  EXPECT_EQ(ui.statusLines, std::vector<std::string>{"Порт станции остановлен оператором."});
}

// A wrong password is said in a dialog and in the log; a cancelled dialog says nothing.
TEST_F(DriverTest, RefusedStopChangesNothingButReports) {
  StartDriver();
  struct Case {
    int answer;
    std::vector<std::string> messages;
    std::vector<std::string> lines;
  } cases[] = {
      {kPasswordWrong,
       {"Неправильный пароль. В доступе отказано"},
       {"Неправильный пароль: порт станции не остановлен."}},
      {kPasswordCancelled, {}, {}},
  };
  for (const Case& c : cases) {
    ui.messages.clear();
    ui.ClearStatus();
    ui.passwordAnswers = {c.answer};
    driver->StartOrStopStation();
    EXPECT_EQ(ui.messages, c.messages) << c.answer;
    EXPECT_EQ(ui.statusLines, c.lines) << c.answer;
    if (!c.lines.empty()) {
      EXPECT_EQ(ui.statusLevels.back(), StatusLevel::kWarning);
    }
    EXPECT_TRUE(driver->StationRunning());
    EXPECT_EQ(ui.caption, kCaptionRunning);
  }
  EXPECT_EQ(PortReports().size(), 2u);  // one per press
}

// A scan lists what opens now, each port with its device, and never chooses: the saved port
// and the one reported to the server change only when the operator picks one. The chosen
// port stays selected across scans while it is listed.
TEST_F(DriverTest, ScanListsThePortsWithTheirDevicesAndKeepsTheOperatorsChoice) {
  Pty com3, com5, com7;
  TermiosSerialDevice other;  // another program holds COM7
  ASSERT_FALSE(other.Open(com7.path));
  MapPorts({{3, com3.path}, {5, com5.path}, {7, com7.path}});
  const std::string before = ReadText(Ini());
  StartDriver();
  Stop();
  const std::size_t reports = PortReports().size();
  ui.ClearStatus();
  driver->ScanPorts();
  EXPECT_EQ(ui.ports, (std::vector<PortEntry>{{"COM3", com3.path}, {"COM5", com5.path}}));
  EXPECT_EQ(ui.PortListText(), "");  // nothing chosen yet
  EXPECT_EQ(state.ChosenPort, "");
  EXPECT_EQ(ReadText(Ini()), before);
  EXPECT_EQ(PortReports().size(), reports);
  EXPECT_EQ(ui.statusLines, std::vector<std::string>{"Поиск портов: найдены COM3 — " + com3.path +
                                                     ", COM5 — " + com5.path + "."});
  EXPECT_FALSE(port->IsConnected());

  // The operator picks COM5: saved and reported.
  ui.Pick("COM5");
  driver->ChoosePort();
  EXPECT_EQ(ReadIniText(Ini(), "main", "ComPort", ""), "COM5");
  EXPECT_EQ(PortReports().back(), (std::pair<std::string, int>{"COM5", 0}));

  // Scans go on listing COM3 first; COM5 stays the choice, and nothing is written.
  const std::string chosen = ReadText(Ini());
  for (int i = 0; i < 2; ++i) {
    driver->ScanPorts();
    EXPECT_EQ(ui.PortListText(), "COM5");
    EXPECT_EQ(state.ChosenPort, "COM5");
  }
  EXPECT_EQ(ReadText(Ini()), chosen);
  EXPECT_EQ(PortReports().size(), reports + 1);

  // A start with nothing chosen opens nothing and says why.
  TermiosSerialDevice late;  // another program takes COM5
  ASSERT_FALSE(late.Open(com5.path));
  driver->ScanPorts();  // COM5 is not listed: no port is selected
  ASSERT_EQ(ui.PortListText(), "");
  driver->StartOrStopStation();
  EXPECT_EQ(ui.messages, std::vector<std::string>{"Выберите порт в списке."});
  EXPECT_FALSE(port->IsConnected());
  EXPECT_FALSE(driver->StationRunning());
}

TEST_F(DriverTest, PortSelectionActsOnlyWhileStopped) {
  StartDriver();
  ui.portText = "COM4";
  driver->ChoosePort();  // caption reads "Остановить": nothing happens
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
    Stop();
    ui.portText = "COM4";
    driver->ChoosePort();  // cannot save the port into it
    EXPECT_EQ(ReadText(Ini()), damaged);
  }
  {
    std::filesystem::remove(Ini());
    std::filesystem::remove(dir / "error.txt");
    ASSERT_EQ(mkfifo(Ini().c_str(), 0600), 0);
    ui.ClearStatus();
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
    Stop();
    ui.statusLines.clear();
    ui.leveledLines.clear();
    std::filesystem::remove(dir / "error.txt");
    ui.portText = "COM4";
    driver->ChoosePort();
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
  Stop();
  ui.portText = "COM4";
  state.StartDir = dir / "missing";  // the settings file cannot be written there
  driver->ChoosePort();
  SetErrorLogFailureReporter(nullptr);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find("ошибка №19"), std::string::npos) << shown[0];
  EXPECT_NE(shown[0].find(dir / "error.txt"), std::string::npos) << shown[0];
}

TEST_F(DriverTest, StartOpensAFreePortAndReportsItOnce) {
  Pty com3;
  MapPorts({{3, com3.path}});
  StartDriver();
  Stop();
  driver->ScanPorts();
  ui.Pick("COM3");
  driver->ChoosePort();
  const std::size_t reports = PortReports().size();
  ui.ClearStatus();
  driver->StartOrStopStation();
  EXPECT_TRUE(port->IsConnected());
  EXPECT_EQ(port->PortName(), "\\\\.\\COM3");
  EXPECT_TRUE(driver->StationRunning());
  EXPECT_EQ(ui.caption, kCaptionRunning);
  EXPECT_FALSE(ui.portControlsEnabled);
  ASSERT_EQ(PortReports().size(), reports + 1);
  EXPECT_EQ(PortReports().back(), (std::pair<std::string, int>{"COM3", 1}));
  EXPECT_TRUE(state.portReport.Get().stationPortOpen);
  EXPECT_EQ(ui.statusLines,
            std::vector<std::string>{"Порт станции COM3 (" + com3.path + ") запущен оператором."});
  EXPECT_EQ(ui.statusLevels.back(), StatusLevel::kInfo);

  ui.passwordAnswers = {kPasswordAccepted};
  driver->StartOrStopStation();
  EXPECT_FALSE(port->IsConnected());
  EXPECT_EQ(PortReports().back(), (std::pair<std::string, int>{"COM3", 0}));
  EXPECT_EQ(ui.statusLines.back(), "Порт станции COM3 остановлен оператором.");
}

TEST_F(DriverTest, StartOnABusyPortSaysSoAndRescansWithoutIt) {
  Pty com3, com4;
  MapPorts({{3, com3.path}, {4, com4.path}});
  StartDriver();
  Stop();
  driver->ScanPorts();
  ui.Pick("COM3");
  driver->ChoosePort();
  TermiosSerialDevice other;  // another program takes COM3 after the scan
  ASSERT_FALSE(other.Open(com3.path));
  const std::size_t reports = PortReports().size();
  ui.ClearStatus();
  driver->StartOrStopStation();
  EXPECT_EQ(ui.messages, std::vector<std::string>{"Порт уже занят!"});
  EXPECT_EQ(ui.PortNames(), std::vector<std::string>{"COM4"});
  EXPECT_EQ(ui.PortListText(), "");  // the rescan chooses nothing in its place
  EXPECT_FALSE(driver->StationRunning());
  EXPECT_EQ(ui.caption, kCaptionStopped);
  // One report, the press's own; the choice stays until the operator picks another.
  EXPECT_EQ(PortReports().size(), reports + 1);
  EXPECT_EQ(PortReports().back(), (std::pair<std::string, int>{"COM3", 0}));
  EXPECT_EQ(ReadIniText(Ini(), "main", "ComPort", ""), "COM3");
  ASSERT_EQ(ui.statusLines.size(), 2u);
  EXPECT_EQ(ui.statusLines[0],
            "Порт станции COM3 (" + com3.path + ") не открыт: занят другой программой.");
  EXPECT_EQ(ui.statusLevels[0], StatusLevel::kWarning);
  EXPECT_EQ(ui.statusLines[1], "Поиск портов: найдены COM4 — " + com4.path + ".");
}

TEST_F(DriverTest, UnattendedStartOpensTheSavedPort) {
  Pty com3;
  MapPorts({{3, com3.path}}, "[main]\r\nAutoStart=1\r\nComPort=COM3\r\n");
  StartDriver();
  EXPECT_TRUE(port->IsConnected());
  EXPECT_EQ(ui.caption, kCaptionRunning);
  EXPECT_FALSE(ui.portControlsEnabled);
  EXPECT_EQ(PortReports(), (std::vector<std::pair<std::string, int>>{{"COM3", 1}}));
  // The setup page shows the port that runs, with its device, selected.
  EXPECT_EQ(ui.ports, (std::vector<PortEntry>{{"COM3", com3.path}}));
  EXPECT_EQ(ui.PortListText(), "COM3");
  EXPECT_EQ(ui.statusLines,
            std::vector<std::string>{"Автозапуск: порт станции COM3 (" + com3.path + ") открыт."});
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
  EXPECT_EQ(ui.statusLines.back(), "Автозапуск: порт станции COM7 (" + link + ") открыт.");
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
  driver->StartOrStopStation();  // refused: it keeps waiting
  EXPECT_EQ(ui.caption, kCaptionRunning);
  EXPECT_EQ(ReadText(Ini()), before);

  ui.passwordAnswers = {kPasswordAccepted};
  driver->StartOrStopStation();
  EXPECT_EQ(ui.caption, kCaptionStopped);
  EXPECT_TRUE(ui.portControlsEnabled);
  // The tries have ended: at most the tick that shows the change is armed.
  EXPECT_EQ(loop.ActiveTimerCount(), driver->TickArmed() ? 1u : 0u);
  EXPECT_EQ(ReadText(Ini()), before);

  driver->ScanPorts();
  EXPECT_EQ(ReadText(Ini()), before);
  ui.Pick("COM2");  // the operator's own choice is saved
  driver->ChoosePort();
  EXPECT_EQ(ReadIniText(Ini(), "main", "ComPort", ""), "COM2");
  driver->StartOrStopStation();
  EXPECT_TRUE(port->IsConnected());
  EXPECT_EQ(port->PortName(), "\\\\.\\COM2");
}

TEST_F(DriverTest, UnattendedStartWithoutAPortLeavesTheChoiceToTheOperator) {
  link.up = true;  // a server away would keep the tick for the health line's duration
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

// At rest nothing ticks: a change of the figures arms one tick, which shows it at most
// 200 ms later and stops when nothing else changed meanwhile.
TEST_F(DriverTest, TheTickRunsOnlyWhileFiguresChange) {
  link.up = true;  // a server away would keep the tick for the health line's duration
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

// The health line and the notices reach the window through the tick: a server away at start
// is told after ten seconds, and its return. While the line counts time the tick runs, and
// the window is handed new figures once a second.
TEST_F(DriverTest, HealthLineAndNotificationsFollowTheServerLink) {
  StartDriver();
  loop.RunPending();
  EXPECT_TRUE(driver->TickArmed());
  EXPECT_EQ(HealthText(ui.figures.back().health), "Сервер недоступен 0 с (и ещё 1)");
  EXPECT_EQ(ui.figures.back().serverAddress, "127.0.0.1:12543");
  loop.Advance(9800);
  EXPECT_TRUE(ui.notifications.empty());
  EXPECT_EQ(HealthText(ui.figures.back().health), "Сервер недоступен 9 с (и ещё 1)");
  loop.Advance(200);
  EXPECT_EQ(ui.notifications,
            std::vector<std::string>{"Сервер недоступен: Нет связи с сервером 127.0.0.1:12543 "
                                     "10 с. Записи сохраняются и будут отправлены, когда связь "
                                     "появится."});
  const std::size_t shown = ui.figures.size();
  loop.Advance(1000);
  EXPECT_EQ(ui.figures.size(), shown + 1);

  link.up = true;
  state.counters.Changed();
  loop.RunPending();
  loop.Advance(200);
  EXPECT_EQ(ui.notifications.back(), "Связь с сервером восстановлена: Все записи доставлены.");
  EXPECT_EQ(ui.figures.back().health.problems,
            std::vector<std::string>{"Порт станции не выбран — сообщения станции не принимаются"});
  EXPECT_FALSE(driver->TickArmed());  // nothing left to count
}

// Records reported on other threads (the outbox's, the link's) reach the table through the
// tick; the CSM's keep-alives move the CSM glyph, not the station's.
TEST_F(DriverTest, RecordsFromAnyThreadReachTheTableAndCsmTrafficItsOwnGlyph) {
  link.up = true;
  StartDriver();
  TEventRecord r;
  r.ObjectNumber = 190123;
  r.EventCode = EventCodeText::From("45");
  r.EventTime = clock.Now();
  const auto bytes = r.Pack();
  const auto report = [&](bool acknowledged) {
    std::thread([&] {
      if (acknowledged) {
        driver->RecordAcknowledged(StationRecordType, bytes);
      } else {
        driver->RecordAdmitted(StationRecordType, bytes);
      }
    }).join();
    ASSERT_TRUE(loop.WaitAndRunPending(std::chrono::seconds(10)));
    loop.Advance(200);
  };
  report(false);
  ASSERT_EQ(ui.figures.back().alarms.size(), 1u);
  EXPECT_EQ(ui.figures.back().alarms[0].object, 190123);
  EXPECT_FALSE(ui.figures.back().alarms[0].delivered);
  report(true);
  EXPECT_TRUE(ui.figures.back().alarms[0].delivered);

  ui.calls.clear();
  driver->CsmTraffic();
  driver->CsmTraffic();
  EXPECT_EQ(ui.calls, (std::vector<std::string>{"csm 0 1", "csm 0 2"}));
  EXPECT_EQ(state.StationGlyphStep, 0);
}

// The silence watch keeps the tick armed while a limit is set and the port is started, and
// only then.
TEST_F(DriverTest, TheSilenceWatchKeepsTheTickOnlyWhileItRuns) {
  link.up = true;  // a server away would keep the tick for the health line's duration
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
    ui.ClearStatus();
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
    driver->StartOrStopStation();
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
  ui.ClearStatus();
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
  Stop();
  ui.portText = "COM3";
  ui.ClearStatus();
  driver->StartOrStopStation();
  ui.ClearStatus();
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
  ui.ClearStatus();
  loop.Advance(600000);
  EXPECT_TRUE(ui.statusLines.empty());
}

}  // namespace
}  // namespace rodirazid
