// The program's command line and its unattended mode.
#include "app/command_line.h"

#include <gtest/gtest.h>

#include "app/unattended_ui.h"
#include "driver/fake_ui.h"

namespace rodirazid {
namespace {

using Action = CommandLine::Action;

// Each row gives an argument list and the expected action, unattended flag and refused argument.
// Repeating --unattended is accepted. --help, -h and --version win over anything else, even an
// unknown option. A refused argument leaves unattended false, as the "--unattended rodirazid.ini"
// row shows. An empty argument is refused too, and there only the action tells the refusal apart.
TEST(CommandLine, ReadsItsOwnOptionsAndRefusesAnythingElse) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    bool unattended;
    std::string refused;
  };
  const Case cases[] = {
      {{}, Action::kRun, false, ""},
      {{"--unattended"}, Action::kRun, true, ""},
      {{"--unattended", "--unattended"}, Action::kRun, true, ""},
      {{"--help"}, Action::kHelp, false, ""},
      {{"-h"}, Action::kHelp, false, ""},
      {{"--version"}, Action::kVersion, false, ""},
      // --help and --version answer whatever else is there.
      {{"--bogus", "--version"}, Action::kVersion, false, ""},
      {{"--unattended", "--help"}, Action::kHelp, false, ""},
      {{"--unatended"}, Action::kRefused, false, "--unatended"},
      {{"--unattended", "rodirazid.ini"}, Action::kRefused, false, "rodirazid.ini"},
      {{"-platform"}, Action::kRefused, false, "-platform"},
      {{""}, Action::kRefused, false, ""},
  };
  for (const Case& c : cases) {
    const CommandLine line = ParseCommandLine(c.args);
    // The printed argument list tags each failure message, since all rows share one loop.
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(line.action, c.action) << what;
    EXPECT_EQ(line.unattended, c.unattended) << what;
    EXPECT_EQ(line.refused, c.refused) << what;
  }
}

TEST(CommandLine, HelpNamesEachSettingsFileWhereItIsLookedFor) {
  ProgramPaths paths{"/var/lib/rodirazid", "/var/lib/rodirazid/rodirazid.ini",
                     "/var/lib/rodirazid/rodirazid.que"};
  const std::string help = HelpText(paths);
  // Each option, settings section, file name and signal listed here must appear somewhere in the
  // help text.
  for (const char* text : {"--unattended", "--version", "[main]", "[CSM]", "[Ports]",
                           "/var/lib/rodirazid/rodirazid.ini", "/var/lib/rodirazid/rodirazid.que",
                           "error.txt", "drvnerim.log", "PathForSoob", "SIGTERM"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
  // rfind with position 0 checks the prefix only: VersionText must start with "rodirazid " and end
  // with a newline.
  EXPECT_EQ(VersionText().rfind("rodirazid ", 0), 0u);
  EXPECT_EQ(VersionText().back(), '\n');
}

// Unattended, a message that would wait for OK becomes a status line and is dismissed;
// everything else, the password dialog included, still reaches the window.
TEST(UnattendedUi, WritesMessagesAsStatusLinesAndPassesTheRestOn) {
  testing::FakeUi window;
  // The fake window answers the first password request with kPasswordAccepted, which AskPassword
  // must pass back unchanged.
  window.passwordAnswers = {kPasswordAccepted};
  UnattendedUi ui(window);
  // A message that would wait for OK arrives as the status line "Сообщение: Порт уже занят!", and
  // window.messages stays empty.
  ui.ShowMessageText("Порт уже занят!");
  ui.ShowStatus("Связь с сервером установлена");
  ui.SetStartStopCaption(kCaptionStopped);
  ui.SetPortEntries({{"COM3", "/dev/ttyUSB0"}, {"COM4", "/dev/ttyS3"}}, "COM4");
  EXPECT_TRUE(window.messages.empty());
  EXPECT_EQ(window.statusLines,
            (std::vector<std::string>{"Сообщение: Порт уже занят!", "Связь с сервером установлена"}));
  EXPECT_EQ(window.caption, kCaptionStopped);
  // Of the two port entries, PortListText reports only the selected one, "COM4".
  EXPECT_EQ(ui.PortListText(), "COM4");
  ui.ShowNotification("Сервер недоступен", "Нет связи", StatusLevel::kWarning);
  // A notification reaches the window as one line, "title: text".
  EXPECT_EQ(window.notifications, std::vector<std::string>{"Сервер недоступен: Нет связи"});
  EXPECT_EQ(ui.AskPassword(), kPasswordAccepted);
  // The status row's figures reach the window too.
  StatusFigures figures;
  figures.stationRecords = 5;
  ui.ShowFigures(figures);
  // ASSERT stops the test before front() could be read from an empty list.
  ASSERT_EQ(window.figures.size(), 1u);
  EXPECT_EQ(window.figures.front().stationRecords, 5u);
}

}  // namespace
}  // namespace rodirazid
