#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace rodirazid::testing {

// Waits until `done` holds, checking it every `interval`, for at most `bound`; returns whether
// it held. The one bounded wait of the tests that watch other processes, files and sockets.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound,
             std::chrono::milliseconds interval = std::chrono::milliseconds(20));

// The first group of the first match of `pattern` in `text`, or empty.
std::string FirstMatch(const std::string& text, const std::string& pattern);

// A child process: the program or a simulator. It never outlives the test: it gets SIGKILL
// when the test process dies (a test ended by its timeout leaves nothing running), and the
// destructor ends it with SIGTERM, a bounded wait, then SIGKILL. Its signal mask is empty and
// SIGINT, SIGTERM and SIGPIPE have their default actions, whatever the test process set.
class Child {
 public:
  // Started in `cwd`, with standard output and error appended to the file `out` and standard
  // input from /dev/null; `env` entries come before the test's own environment.
  Child(const std::string& cwd, std::vector<std::string> args, const std::string& out,
        std::vector<std::string> env = {});
  // Started in the test's directory with standard input and output on pipes the test holds
  // (WriteLine, CloseStdin, ReadLine, Output); standard error is the test's own.
  explicit Child(std::vector<std::string> args);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Whether it was started and has not been seen to end.
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // Its wait status when it has ended by itself (it is then reaped); nothing while it runs.
  std::optional<int> Ended();
  // Waits at most `bound` for it to end by itself; true with its wait status in ExitStatus().
  bool Wait(std::chrono::milliseconds bound);
  // SIGCONT (a stopped process cannot end), then `signal`, then waits at most `bound`, then
  // SIGKILL. Returns whether it ended by itself; ExitStatus() holds its wait status.
  bool Stop(std::chrono::milliseconds bound = std::chrono::seconds(20), int signal = SIGTERM);
  void Signal(int signal);
  // SIGKILL, and the reaping that follows it at once.
  void Kill();
  int ExitStatus() const { return exitStatus_; }

  // The pipes of the second constructor. Output() is non-blocking.
  int Output() const { return stdout_; }
  // One line of its output (without the line end), waiting at most `bound`; empty when none
  // came.
  std::string ReadLine(std::chrono::milliseconds bound);
  // Writes a line to its standard input; false when it could not be written whole.
  bool WriteLine(const std::string& line);
  void CloseStdin();

 private:
  void Start(const std::string& cwd, std::vector<std::string> args, std::vector<std::string> env,
             const std::string& out, bool pipes);

  pid_t pid_ = -1;
  int exitStatus_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;  // output read but not yet returned by ReadLine
};

}  // namespace rodirazid::testing
