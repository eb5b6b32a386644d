#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/temp_dir.h"

namespace rodirazid::testing {

// Runs `promtool check metrics` (Debian's prometheus package) on an exposition text: empty
// when it finds nothing wrong, otherwise what it says. PROMTOOL_PATH comes from the build.
inline std::string PromtoolProblems(const std::string& exposition) {
  const std::string promtool = PROMTOOL_PATH;
  if (promtool.empty()) return "promtool not found (install prometheus: scripts/deps)";
  TempDir dir;
  WriteText(dir / "metrics.txt", exposition);
  const std::string command = promtool + " check metrics < " + (dir / "metrics.txt") + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "cannot run " + promtool;
  std::string said;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) said += buffer;
  const int status = pclose(pipe);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && said.empty()) return {};
  return said.empty() ? "promtool failed: status " + std::to_string(status) : said;
}

}  // namespace rodirazid::testing
