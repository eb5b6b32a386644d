/*
 * Implements TcpClient on non-blocking sockets whose every wait goes through WaitFor and poll(),
 * bounded by a deadline on the steady clock. Connect resolves the host through Resolve, which
 * first tries a numeric parse and otherwise starts an asynchronous glibc lookup it can abandon at
 * the deadline. Connect then tries each address in turn against that same deadline. WriteAll and
 * ReadExact loop on send and recv, waiting at most their per-wait limit each time the socket would
 * block. Every failing path records its text through Fail, and a peer that closes or resets the
 * connection closes fd_, so IsOpen turns false.
 */
#include "platform/tcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace rodirazid {
namespace {

using Steady = std::chrono::steady_clock;

// Milliseconds left until the deadline, clamped at 0, so a passed deadline makes poll() return at
// once instead of waiting forever on a negative time-out.
int RemainingMs(Steady::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on fd until the deadline; EINTR goes on waiting for the time left.
// Returns the revents, 0 on time-out, -1 on error.
int WaitFor(int fd, short events, Steady::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is recomputed each round, so repeated EINTR never stretches the wait past the
    // deadline.
    const int n = ::poll(&p, 1, RemainingMs(deadline));
    if (n > 0) return p.revents;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// One name resolution request. The resolver writes into it from a thread of its own, so a
// request that could not be cancelled in time must outlive us: it is then left behind.
struct Lookup {
  std::string host;
  std::string service;
  addrinfo hints{};
  // ar_name, ar_service and ar_request point into this same object, so host, service and hints
  // must live as long as the request does.
  gaicb request{};
};

// Resolves within the deadline. Numeric addresses need no resolver thread. On failure,
// `error` says why.
addrinfo* Resolve(const std::string& host, std::uint16_t port, Steady::time_point deadline,
                  bool& timedOut, std::string& error) {
  timedOut = false;
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With AI_NUMERICHOST this call fails at once for a name instead of blocking in the resolver, so
  // only real names reach the asynchronous lookup below.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* result = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &result) == 0) return result;

  auto lookup = std::make_unique<Lookup>();
  lookup->host = host;
  lookup->service = service;
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST is left out here, so names are looked up; the service stays numeric because it
  // came from the port.
  lookup->hints.ai_flags = AI_NUMERICSERV;
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_service = lookup->service.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* list[1] = {&lookup->request};
  if (const int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
    error = ::gai_strerror(rc);
    return nullptr;
  }
  for (;;) {
    const int left = RemainingMs(deadline);
    // The remaining milliseconds split for gai_suspend: 2500 ms gives 2 s and 500000000 ns.
    timespec ts{left / 1000, static_cast<long>(left % 1000) * 1000000L};
    const int rc = ::gai_suspend(list, 1, &ts);
    if (rc == 0 || rc == EAI_ALLDONE) break;
    // An interrupted wait resumes with the time recomputed from the deadline.
    if (rc == EAI_INTR) continue;
    // Time is up: cancel, or leave the request to the resolver when it cannot be cancelled.
    if (::gai_cancel(&lookup->request) == EAI_NOTCANCELED) {
      (void)lookup.release();
    }
    timedOut = true;
    error = "timed out";
    return nullptr;
  }
  // gai_error gives the request's final status; with EAI_SYSTEM the cause is in errno, so strerror
  // supplies the text.
  if (const int rc = ::gai_error(&lookup->request); rc != 0) {
    error = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return nullptr;
  }
  // The list is the resolver's own allocation, apart from Lookup, so it outlives lookup's
  // destruction here; the caller frees it with freeaddrinfo.
  return lookup->request.ar_result;
}

}  // namespace

TcpClient::~TcpClient() { Close(); }

// Records the text for LastError and passes the result through unchanged, so callers can return
// Fail(...) in one step.
TcpResult TcpClient::Fail(TcpResult result, std::string what) {
  lastError_ = std::move(what);
  return result;
}

TcpResult TcpClient::Connect(const std::string& host, std::uint16_t port,
                             std::chrono::milliseconds limit) {
  // fd_ is set only on success below, so a failed Connect always leaves the client closed.
  Close();
  if (host.empty()) return Fail(TcpResult::kFailed, "connect: no address");
  // One deadline covers resolution and every address: with a limit of 2500 ms and a lookup taking
  // 1000 ms, the connection attempts share the remaining 1500 ms.
  const auto deadline = Steady::now() + limit;
  bool timedOut = false;
  std::string lookupError;
  addrinfo* addresses = Resolve(host, port, deadline, timedOut, lookupError);
  if (addresses == nullptr) {
    return Fail(timedOut ? TcpResult::kTimeout : TcpResult::kFailed, "name lookup: " + lookupError);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(addresses, &::freeaddrinfo);

  TcpResult outcome = TcpResult::kFailed;
  // Kept only when the loop tries no address at all.
  std::string error = "connect: no address to try";
  for (addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    // On a non-blocking socket connect usually returns EINPROGRESS; writability then marks
    // completion, and SO_ERROR tells whether it succeeded.
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (rc != 0 && err == EINPROGRESS) {
      const int ev = WaitFor(fd, POLLOUT, deadline);
      // A time-out ends every attempt, because the same deadline bounds the remaining addresses.
      if (ev == 0) {
        ::close(fd);
        outcome = TcpResult::kTimeout;
        error = "connect: timed out after " + std::to_string(limit.count()) + " ms";
        break;
      }
      socklen_t len = sizeof err;
      if (ev < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      rc = err == 0 ? 0 : -1;
    }
    if (rc == 0) {
      // Requests and replies are small and strictly alternate: send each at once.
      const int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      lastError_.clear();
      return TcpResult::kOk;
    }
    ::close(fd);
    error = std::string("connect: ") + std::strerror(err);
    // A failure that arrives once the deadline has passed reports kTimeout with this address's
    // error text, rather than trying further addresses with no time left.
    if (RemainingMs(deadline) == 0) {
      outcome = TcpResult::kTimeout;
      break;
    }
  }
  return Fail(outcome, std::move(error));
}

TcpResult TcpClient::WriteAll(std::span<const std::uint8_t> bytes,
                              std::chrono::milliseconds perWait) {
  if (fd_ < 0) return Fail(TcpResult::kNotConnected, "write: not connected");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Each wait gets a fresh perWait, so a peer that keeps taking a little at a time lets the
      // write run past perWait in total; only one wait without any room ends it.
      const int ev = WaitFor(fd_, POLLOUT, Steady::now() + perWait);
      if (ev == 0) {
        return Fail(TcpResult::kTimeout,
                    "write: no room within " + std::to_string(perWait.count()) + " ms");
      }
      if (ev < 0) return Fail(TcpResult::kFailed, std::string("write: ") + std::strerror(errno));
      continue;
    }
    return Fail(TcpResult::kFailed, std::string("write: ") + std::strerror(errno));
  }
  return TcpResult::kOk;
}

TcpResult TcpClient::ReadExact(std::span<std::uint8_t> out, std::size_t& got,
                               std::chrono::milliseconds perWait) {
  got = 0;
  if (fd_ < 0) return Fail(TcpResult::kNotConnected, "read: not connected");
  while (got < out.size()) {
    const ssize_t n = ::recv(fd_, out.data() + got, out.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      // The peer has gone: the connection is closed from now on, without any notification.
      Close();
      return Fail(TcpResult::kClosed, "read: closed by the peer");
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // As in WriteAll, the limit applies to each wait, not to the whole read.
      const int ev = WaitFor(fd_, POLLIN, Steady::now() + perWait);
      if (ev == 0) {
        return Fail(TcpResult::kTimeout,
                    "read: nothing within " + std::to_string(perWait.count()) + " ms");
      }
      if (ev < 0) return Fail(TcpResult::kFailed, std::string("read: ") + std::strerror(errno));
      continue;  // data, hang-up or error: recv() tells which
    }
    // The text is built before Close(), which may change errno.
    const std::string why = std::string("read: ") + std::strerror(errno);
    // These mean the connection is gone, so it is closed and IsOpen turns false, just as for the
    // peer's orderly close above.
    if (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN) {
      Close();
      return Fail(TcpResult::kClosed, why);
    }
    return Fail(TcpResult::kFailed, why);
  }
  return TcpResult::kOk;
}

bool TcpClient::Close() {
  // A second Close does nothing and returns false.
  if (fd_ < 0) return false;
  ::close(fd_);
  fd_ = -1;
  return true;
}

std::uint16_t TcpClient::LocalPort() const {
  if (fd_ < 0) return 0;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // The port the system gave this end; a failed call or a family other than IPv4 or IPv6 gives 0.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

bool TcpClient::Readable() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // A zero time-out never blocks; POLLHUP and POLLERR count as readable, so a peer that has gone
  // is reported and the next read tells which case it is.
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace rodirazid
