/*
 * Starts a helper program with fork and execve and keeps track of it until it is reaped. In one
 * mode standard input comes from /dev/null and output and error go to a file; in the other, input
 * and output run over pipes the test holds. Start builds the argument and environment arrays
 * before forking. Ended, Wait, Stop and Kill reap the process and set pid_ to -1 once it has gone,
 * so later calls do nothing. ReadLine gathers the non-blocking pipe output in buffer_ and returns
 * it one line at a time.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

extern char** environ;

namespace rodirazid::testing {

// poll with no descriptors serves as a millisecond sleep. Once the deadline passes, done is
// checked one last time, so a condition that became true during the final sleep still counts.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound,
             std::chrono::milliseconds interval) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    poll(nullptr, 0, static_cast<int>(interval.count()));
  }
  return true;
}

std::string FirstMatch(const std::string& text, const std::string& pattern) {
  std::smatch m;
  // m[1] is the first capture group; with no group, or an empty match, the result is an empty
  // string.
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

Child::Child(const std::string& cwd, std::vector<std::string> args, const std::string& out,
             std::vector<std::string> env) {
  Start(cwd, std::move(args), std::move(env), out, false);
}

Child::Child(std::vector<std::string> args) { Start(".", std::move(args), {}, {}, true); }

Child::~Child() {
  // Stdin is closed first, so a child that waits for end of input can exit before Stop sends
  // SIGTERM.
  CloseStdin();
  Stop();
  if (stdout_ >= 0) close(stdout_);
}

void Child::Start(const std::string& cwd, std::vector<std::string> args,
                  std::vector<std::string> env, const std::string& out, bool pipes) {
  // Everything the new process needs is made before the fork: after it, only calls that are
  // safe in a copy of a threaded process run.
  int in[2] = {-1, -1}, output[2] = {-1, -1};
  // If a pipe cannot be made, nothing is forked and pid_ stays -1, so Running is false.
  if (pipes && (pipe2(in, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)) return;
  std::vector<char*> argv;
  // The pointers point into args and env, which live in this frame until execve replaces the
  // child's image.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The caller's entries come first in envp; the test's own environment is appended after them.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent's pid is read before the fork; if the parent died before prctl took effect, the
    // child has been reparented and getppid differs.
    if (getppid() != parent) _exit(127);  // the test died before the line above
    sigset_t none;
    sigemptyset(&none);
    // A blocked signal mask is kept across execve, so it is cleared here; the default handlers are
    // restored on the next line.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const int s : {SIGINT, SIGTERM, SIGPIPE}) signal(s, SIG_DFL);
    int input = in[0];
    int output1 = output[1];
    if (!pipes) {
      input = open("/dev/null", O_RDONLY | O_CLOEXEC);
      output1 = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    // Every descriptor was opened with O_CLOEXEC, so the originals close at exec, while the copies
    // dup2 makes on 0 and 1 stay open.
    if (input < 0 || output1 < 0 || dup2(input, 0) < 0 || dup2(output1, 1) < 0) _exit(127);
    if (!pipes && dup2(output1, 2) < 0) _exit(127);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // On fork failure pid_ is -1, so the methods below treat the child as never started.
  if (pid_ < 0) pid_ = -1;
  if (pipes) {
    // The parent closes the child's pipe ends, so ReadLine sees end of file once the child exits.
    close(in[0]);
    close(output[1]);
    stdin_ = in[1];
    stdout_ = output[0];
    // With O_NONBLOCK, ReadLine's read returns -1 when nothing is pending and falls through to
    // poll.
    fcntl(stdout_, F_SETFL, fcntl(stdout_, F_GETFL) | O_NONBLOCK);
  }
}

std::optional<int> Child::Ended() {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
  pid_ = -1;
  exitStatus_ = status;
  return status;
}

bool Child::Wait(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return true;
  return WaitFor([&] { return Ended().has_value(); }, bound, std::chrono::milliseconds(5));
}

bool Child::Stop(std::chrono::milliseconds bound, int signal) {
  if (pid_ <= 0) return true;
  kill(pid_, SIGCONT);
  kill(pid_, signal);
  if (Wait(bound)) return true;
  // After the bound, SIGKILL ends it anyway, but false reports that it did not end on the signal.
  Kill();
  return false;
}

void Child::Signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

void Child::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);  // SIGKILL ends it at once, stopped or not
  exitStatus_ = status;
  pid_ = -1;
}

std::string Child::ReadLine(std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Lines already in buffer_ are returned before anything more is read, so several lines from
    // one read come out one per call.
    const auto eol = buffer_.find('\n');
    if (eol != std::string::npos) {
      std::string line = buffer_.substr(0, eol);
      buffer_.erase(0, eol + 1);
      return line;
    }
    char chunk[512];
    const ssize_t n = stdout_ >= 0 ? read(stdout_, chunk, sizeof chunk) : 0;
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    // Also reached when there is no pipe (stdout_ is -1). A partial line left at end of file stays
    // in buffer_ and is never returned.
    if (n == 0) return {};  // its output ended
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    pollfd p{stdout_, POLLIN, 0};
    // On a timeout or a poll error an empty line is returned; partial output stays in buffer_ for
    // the next call.
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return {};
  }
}

bool Child::WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  // A short write counts as failure; it is not retried.
  return stdin_ >= 0 &&
         write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void Child::CloseStdin() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
}

}  // namespace rodirazid::testing
