#pragma once

#include <string>
#include <vector>

#include "driver/program.h"

namespace rodirazid {

// The program's own options. It otherwise takes no arguments: anything else is refused, so a
// mistyped option in a service's command line fails loudly instead of being ignored.
struct CommandLine {
  enum class Action { kRun, kHelp, kVersion, kStatus, kRefused };
  Action action = Action::kRun;
  // Nobody is at the screen: messages that would wait for OK are written out and dismissed.
  bool unattended = false;
  std::string refused;  // kRefused: the argument that was not understood
  // kStatus: the health endpoint to ask ("host:port"); empty: [Status] Listen of this
  // directory's settings.
  std::string statusAddress;
};

// Reads the arguments after the program's name. --help and --version win over the rest;
// --status takes the argument after it as the address unless that is an option.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// "rodirazid 8.1.2.57" and a line break.
std::string VersionText();
// The usage, the options and where each settings file is looked for, with the paths that
// `paths` gives for this start.
std::string HelpText(const ProgramPaths& paths);

// The exit status for an argument that is not understood.
inline constexpr int kExitBadArguments = 2;
// The exit status when the working directory (or the spool directory) is in use by another
// running copy of the program: it ends before touching any file there.
inline constexpr int kExitDirectoryInUse = 3;
// The exit status of --status when no answer came.
inline constexpr int kExitNoStatus = 1;

}  // namespace rodirazid
