#pragma once

// How a simulator ends on SIGINT or SIGTERM, whatever it is waiting for.
//
// The handler sets a flag and makes a pipe readable. Every wait of a simulator is a poll that
// watches that pipe as well, and its own descriptors are non-blocking, so no read, write,
// accept or sleep waits anywhere else: a signal that lands between a check of the flag and the
// wait still ends the wait at once, instead of leaving it blocked until the next byte. Should
// a simulator be held where no wait covers (a write to a full pipe on its standard output),
// SIGALRM ends it kBackstopSeconds after the signal, so no stop ever waits without a bound.
#include <chrono>
#include <optional>

namespace rodirazid::sim {

inline constexpr unsigned kBackstopSeconds = 2;

using Deadline = std::chrono::steady_clock::time_point;

// Installs the handlers of SIGINT and SIGTERM (without SA_RESTART) and ignores SIGPIPE. Call
// once, first thing in main().
void CatchStopSignals();

// Whether SIGINT or SIGTERM has come.
bool StopRequested();

// Waits until `fd` has one of `events`, `deadline` passes or a stop is requested. Returns
// fd's revents (POLLHUP, POLLERR and POLLNVAL among them), or 0 when the time ran out or a
// stop was requested. Without a deadline it waits for the descriptor or the stop alone.
short WaitReady(int fd, short events, std::optional<Deadline> deadline = std::nullopt);

// Sleeps until `deadline` (steady clock); false when a stop was requested first.
bool SleepUntil(Deadline deadline);
bool SleepFor(std::chrono::nanoseconds span);

}  // namespace rodirazid::sim
