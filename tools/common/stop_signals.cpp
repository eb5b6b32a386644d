/*
 * Turns SIGINT and SIGTERM into a flag plus a byte written to a non-blocking wake pipe, so that
 * any wait built on WaitReady ends at once. CatchStopSignals must run first because it creates the
 * pipe and installs the handler. WaitReady, SleepUntil and SleepFor all poll the pipe's read end
 * next to their own descriptor, and check the flag before and after each poll.
 */
#include "common/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace rodirazid::sim {
namespace {

int gWakePipe[2] = {-1, -1};
volatile sig_atomic_t gStop = 0;

// Uses only async-signal-safe calls. errno is restored because the interrupted code may be about
// to read it. The backstop alarm starts on the first signal only, so repeated signals never push
// it back.
void OnStopSignal(int) {
  const int savedErrno = errno;
  if (!gStop) {
    gStop = 1;
    alarm(kBackstopSeconds);  // SIGALRM keeps its default action: it ends the process
  }
  const char byte = 1;
  if (write(gWakePipe[1], &byte, 1) < 0) {
    // The pipe is full: it is readable already.
  }
  errno = savedErrno;
}

}  // namespace

void CatchStopSignals() {
  // Without the pipe no wait could be woken, so the process stops here rather than run without it.
  if (pipe2(gWakePipe, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  struct sigaction action {};
  action.sa_handler = OnStopSignal;  // no SA_RESTART: a call outside a wait returns EINTR
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGALRM, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() { return gStop != 0; }

short WaitReady(int fd, short events, std::optional<Deadline> deadline) {
  for (;;) {
    if (gStop) return 0;
    pollfd watched[2] = {{gWakePipe[0], POLLIN, 0}, {fd, events, 0}};
    timespec timeout{};
    timespec* limit = nullptr;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() > 0) {
        timeout.tv_sec = static_cast<time_t>(left.count() / 1000000000);
        timeout.tv_nsec = static_cast<long>(left.count() % 1000000000);
      }
      limit = &timeout;  // a deadline already past still looks once
    }
    // With fd below zero only the pipe is watched, which turns the call into an interruptible
    // sleep.
    const int ready = ppoll(watched, fd >= 0 ? 2 : 1, limit, nullptr);
    if (ready < 0 && errno != EINTR) return fd >= 0 ? POLLERR : 0;
    // The pipe is never drained, so after a stop every later poll returns at once and this check
    // ends the wait.
    if (gStop) return 0;
    if (ready > 0 && fd >= 0 && watched[1].revents != 0) return watched[1].revents;
    // Other wake-ups, such as EINTR, loop again and recompute the time left from the same
    // deadline.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return 0;
  }
}

bool SleepUntil(Deadline deadline) {
  WaitReady(-1, 0, deadline);
  return !gStop;
}

bool SleepFor(std::chrono::nanoseconds span) {
  return SleepUntil(std::chrono::steady_clock::now() + span);
}

}  // namespace rodirazid::sim
