/*
 * Turns the arguments after the program's name into a CommandLine and builds the texts that
 * --version and --help print. ParseCommandLine reads the arguments twice: a first pass looks only
 * for --help, -h and --version, so these win wherever they stand and even beside an argument that
 * would be refused. A second pass then walks from left to right, setting the unattended flag or
 * the status action, and stops at the first argument it does not know. HelpText fills the usage
 * text with the paths that the given ProgramPaths holds.
 */
#include "app/command_line.h"

#include "core/settings.h"
#include "platform/files.h"

namespace rodirazid {

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  for (const std::string& arg : args) {
    // Example: "--bogus --help" gives kHelp and not kRefused, because this pass ends before the
    // second one can refuse anything.
    if (arg == "--help" || arg == "-h") return {CommandLine::Action::kHelp, false, {}, {}};
    if (arg == "--version") return {CommandLine::Action::kVersion, false, {}, {}};
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--unattended") {
      line.unattended = true;
    } else if (arg == "--status") {
      line.action = CommandLine::Action::kStatus;
      // The next argument becomes the address only when it exists and does not begin with "-". The
      // ++i consumes it, so the loop does not refuse it later. Example: "--status --unattended"
      // leaves the address empty and sets unattended. An empty argument counts as an address.
      if (i + 1 < args.size() && !args[i + 1].starts_with("-")) line.statusAddress = args[++i];
    } else {
      // The refused CommandLine starts afresh, so an --unattended that came earlier is dropped.
      // Only the first unknown argument is named.
      return {CommandLine::Action::kRefused, false, arg, {}};
    }
  }
  return line;
}

std::string VersionText() { return std::string("rodirazid ") + RODIRAZID_VERSION + "\n"; }

std::string HelpText(const ProgramPaths& paths) {
  // Only the settings path is built here, from the start directory; the [CSM] file and the queue
  // file are shown as paths gives them.
  const std::string settings = JoinPath(paths.startDir, kSettingsFileName);
  return "Usage: rodirazid [--unattended]\n"
         "       rodirazid --status [ADDRESS]\n"
         "       rodirazid --help | --version\n"
         "\n"
         "The receiving driver \"Драйвер Lumtra\": receives alarm messages from the station\n"
         "receiver and the central monitoring station (CSM) on serial lines and hands them to\n"
         "the message server, spooling them to files while the server is away.\n"
         "\n"
         "Options:\n"
         "  --unattended  nobody is at the screen (a system service): a message that would\n"
         "                wait for OK is written to standard error as a status line and\n"
         "                dismissed. The window works as usual otherwise.\n"
         "  --status [ADDRESS]\n"
         "                print the JSON summary of the program running with its health\n"
         "                endpoint at ADDRESS (host:port), by default the one [Status]\n"
         "                Listen names in this directory's rodirazid.ini; exit status 1\n"
         "                when it does not answer\n"
         "  --help        show this text and end\n"
         "  --version     show the version and end\n"
         "Any other argument is refused with exit status 2.\n"
         "\n"
         "Settings files, and where they are looked for (paths for this start):\n"
         "  " +
         std::string(kSettingsFileName) +
         "  [main], [Ports], [ServerHost], [Modify], [Status]: in the start directory\n"
         "                 " +
         settings +
         "\n"
         "  [CSM]          in the file named like the program with \".ini\", beside the\n"
         "                 program; in the start directory when the program sits in a system\n"
         "                 directory (/usr/bin) or one this user cannot write\n"
         "                 " +
         paths.csmIniFile +
         "\n"
         "Files written: error.txt and drvnerim.log in the start directory, spool files\n"
         "(*.dd8) under [main] PathForSoob, undelivered CSM messages in\n"
         "  " +
         paths.queueFile +
         "\n"
         "\n"
         "\n"
         "Status lines go to standard error (to the journal with their priority under\n"
         "systemd). SIGTERM, SIGINT and SIGHUP end the program in order, without the close\n"
         "password. A second copy started in the same directory ends at once with exit\n"
         "status 3.\n";
}

}  // namespace rodirazid
