#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace rodirazid::testing {

// Waits until `done` holds, checking every 20 ms, for at most `bound`; returns whether it held.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound);

// The first group of the first match of `pattern` in `text`, or empty.
std::string FirstMatch(const std::string& text, const std::string& pattern);

// A child process (the program or a simulator) started in `cwd`, with its standard output and
// error appended to the file `out` and its standard input from /dev/null; `env` entries come
// before the test's own environment. Ended with SIGTERM, then SIGKILL, when it goes.
class Child {
 public:
  Child(const std::string& cwd, std::vector<std::string> args, const std::string& out,
        std::vector<std::string> env = {});
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // SIGTERM (or `signal`), then waits (bounded) for the end; returns whether it ended by
  // itself. Afterwards ExitStatus() holds its wait status.
  bool Stop(std::chrono::milliseconds bound = std::chrono::seconds(20), int signal = SIGTERM);
  int ExitStatus() const { return exitStatus_; }

 private:
  pid_t pid_ = -1;
  int exitStatus_ = -1;
};

}  // namespace rodirazid::testing
