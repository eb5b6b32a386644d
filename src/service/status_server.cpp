/*
 * Serves the health endpoint over plain sockets. An acceptor thread polls the listening socket and
 * an eventfd, takes each pending connection and queues it with its deadline, or closes and counts
 * it when the queue is full. Worker threads wait on a condition variable, pop connections, and
 * wrap each in BoundedStream, so cpp-httplib's parser and routes read and write only within that
 * deadline and byte limit; each answers one request, then closes the connection. Stop writes the
 * eventfd, which ends the acceptor and any stream mid-wait, and notifies the workers; Start must
 * come first, and both run on one thread.
 */
#include "service/status_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace rodirazid {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Reads errno of the call just made, so it must run before any other call can change errno.
std::error_code LastError() { return {errno, std::generic_category()}; }

// The numeric address and port of a socket's own or its peer's end.
void NumericName(int fd, bool peer, std::string& ip, int& port) {
  // sockaddr_storage fits IPv4 and IPv6 alike; length goes in as its size and comes back as the
  // size actually filled.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                      : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  char host[NI_MAXHOST] = "";
  char service[NI_MAXSERV] = "";
  // The numeric flags keep getnameinfo from any name lookup. If either call fails the caller gets
  // an empty ip and port -1; a peer at ::1 port 51000 gives "::1" and 51000.
  if (rc != 0 || getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host,
                             service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    ip.clear();
    port = -1;
    return;
  }
  ip = host;
  port = std::atoi(service);
}

// One accepted connection as cpp-httplib reads and writes it. Every wait ends at the
// connection's deadline or when the server stops, and no more than `limit` bytes are read:
// past either, reads and writes fail and the library gives the request up.
class BoundedStream final : public httplib::Stream {
 public:
  // left_ starts at the request byte limit and only goes down, so all reads together never pass
  // it.
  BoundedStream(int fd, int stopFd, SteadyClock::time_point deadline, std::size_t limit)
      : fd_(fd), stopFd_(stopFd), deadline_(deadline), left_(limit) {}

  // Buffered bytes not yet handed out count as readable without polling.
  bool is_readable() const override { return used_ < filled_ || Wait(POLLIN); }
  bool is_writable() const override { return Wait(POLLOUT); }

  // Buffered bytes go out first; only an empty buffer leads to a new recv, of at most min(4096,
  // left_) bytes. With limit 8192, two full recvs bring left_ to 0, and the next read returns -1.
  ssize_t read(char* ptr, std::size_t size) override {
    if (used_ == filled_) {
      const std::size_t want = std::min(sizeof buffer_, left_);
      // -1 when the byte budget is spent, at the deadline or at the stop; recv is not tried then.
      if (want == 0 || !Wait(POLLIN)) return -1;
      ssize_t n;
      do {
        n = recv(fd_, buffer_, want, 0);
      } while (n < 0 && errno == EINTR);
      // 0 is the peer's orderly close and passes on as end of stream. Any other recv error, EAGAIN
      // on this nonblocking socket included, passes on as a negative result.
      if (n <= 0) return n;
      left_ -= static_cast<std::size_t>(n);
      used_ = 0;
      filled_ = static_cast<std::size_t>(n);
    }
    // Copies no more than asked and no more than buffered; the rest stays for the next call.
    const std::size_t count = std::min(size, filled_ - used_);
    std::memcpy(ptr, buffer_ + used_, count);
    used_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    // One send per call, so the count returned may be less than size. MSG_NOSIGNAL turns a peer
    // that closed into an EPIPE error instead of a SIGPIPE.
    if (!Wait(POLLOUT)) return -1;
    ssize_t n;
    do {
      n = send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    NumericName(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    NumericName(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  // Waits until the socket is ready for `events`; false at the deadline or at the stop.
  bool Wait(short events) const {
    // The time left is recomputed on each pass, so a poll restarted after EINTR still ends at the
    // same deadline.
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}};
      // duration_cast truncates, so 5.7 ms left becomes 5; the extra millisecond makes poll wait
      // past the deadline rather than waking just before it.
      const int rc = poll(fds, 2, static_cast<int>(left.count()) + 1);
      if (rc < 0 && errno == EINTR) continue;
      // A timeout, a poll error or any event on the stop eventfd all give up. The stop is checked
      // before the socket's readiness, so it wins even when data is ready.
      if (rc <= 0 || fds[1].revents != 0) return false;
      // Hangup and error count as ready, so the recv or send that follows reports them instead of
      // waiting out the deadline.
      return (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
    }
  }

  const int fd_;
  const int stopFd_;
  const SteadyClock::time_point deadline_;
  std::size_t left_;  // bytes the request may still bring
  // Bytes received but not yet handed out lie between used_ and filled_.
  char buffer_[4096];
  std::size_t used_ = 0;
  std::size_t filled_ = 0;
};

// The library's request handling (parser, routing, answer) over a stream of ours.
class Router final : public httplib::Server {
 public:
  // process_request is a protected member of httplib::Server, reached through this subclass.
  // close_connection true answers a single request per connection; Work ignores the result.
  bool Serve(httplib::Stream& stream) {
    bool closed = false;
    return process_request(stream, /*close_connection=*/true, closed, nullptr);
  }
};

}  // namespace

std::string ListenAddress::Text() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

// A bare "9100" keeps the default host, and "[::1]:9100" yields host "::1".
std::optional<ListenAddress> ParseListenAddress(const std::string& text) {
  ListenAddress address;
  std::string port = text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    // close - 1 skips the opening bracket; "[]:80" gives an empty host, refused below.
    address.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    address.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (address.host.find(':') != std::string::npos) return std::nullopt;  // IPv6 needs []
  }
  // At most five digits keeps stoi from overflowing. "99999" passes the digit check and fails the
  // range check; a sign fails the digit check, so negative ports never reach stoi.
  if (address.host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  address.port = std::stoi(port);
  if (address.port > 65535) return std::nullopt;
  return address;
}

struct StatusServer::Impl {
  struct Waiting {
    int fd;
    SteadyClock::time_point deadline;
  };

  // refused refers to the server's own counter, so Refused() reads what Hand counts. The library's
  // payload limit matches the stream's byte limit.
  Impl(Source s, Limits l, std::atomic<std::uint64_t>& refusedCount)
      : source(std::move(s)), limits(l), refused(refusedCount) {
    router.set_payload_max_length(limits.requestBytes);
    // Builds one handler per route. Each request takes fresh figures from source and sets
    // statusRefused to the current count, so both formats show it.
    const auto answer = [this](const char* type, std::string (*render)(const HealthFigures&)) {
      return [this, type, render](const httplib::Request&, httplib::Response& res) {
        HealthFigures figures = source();
        figures.statusRefused = refused.load();
        res.set_content(render(figures), type);
      };
    };
    router.Get("/metrics", answer("text/plain; version=0.0.4; charset=utf-8", &PrometheusText));
    router.Get("/status", answer("application/json", &StatusJson));
  }

  void Accept() {
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      // A poll error other than EINTR ends the acceptor thread for good.
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      // The stop is checked before new connections, so nothing is accepted after Stop.
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      // The listening socket is nonblocking, so this loop takes every pending connection and ends
      // on EAGAIN.
      for (;;) {
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of descriptors: let some go before trying again, without spinning.
            pollfd stop{stopFd, POLLIN, 0};
            // Waits up to 100 ms and returns early only at the stop; then the outer poll runs
            // again.
            if (poll(&stop, 1, 100) > 0) return;
          }
          break;  // EAGAIN, or a connection that went away before it was taken
        }
        Hand(fd);
      }
    }
  }

  void Hand(int fd) {
    {
      std::lock_guard lock(mutex);
      if (queue.size() < limits.waiting) {
        // The deadline starts at accept, so time spent in the queue counts against timeLimit.
        queue.push_back({fd, SteadyClock::now() + limits.timeLimit});
        ready.notify_one();
        return;
      }
    }
    // Counted and closed outside the lock; the client sees the connection close with no answer.
    refused.fetch_add(1);
    close(fd);
  }

  void Work() {
    for (;;) {
      Waiting next{};
      {
        std::unique_lock lock(mutex);
        // No timeout: only Hand's notify_one or Stop's notify_all wakes it.
        ready.wait(lock, [this] { return stopping || !queue.empty(); });
        // At the stop, connections still queued are left for Stop to close.
        if (stopping) return;
        next = queue.front();
        queue.pop_front();
      }
      // A connection whose deadline passed while it was queued is closed without reading a byte.
      if (SteadyClock::now() < next.deadline) {
        BoundedStream stream(next.fd, stopFd, next.deadline, limits.requestBytes);
        router.Serve(stream);
        // Half-closes first, so the peer reads the end of the answer before the descriptor closes.
        shutdown(next.fd, SHUT_WR);
      }
      close(next.fd);
    }
  }

  Source source;
  const Limits limits;
  std::atomic<std::uint64_t>& refused;
  Router router;
  int listenFd = -1;
  int stopFd = -1;  // eventfd, readable from the stop on: every wait sees it

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Waiting> queue;  // guarded by mutex
  bool stopping = false;      // guarded by mutex

  std::thread acceptor;
  std::vector<std::thread> workers;
};

StatusServer::StatusServer(Source source) : StatusServer(std::move(source), Limits{}) {}

StatusServer::StatusServer(Source source, Limits limits)
    : impl_(std::make_unique<Impl>(std::move(source), limits, refused_)) {}

StatusServer::~StatusServer() { Stop(); }

std::error_code StatusServer::Start(const ListenAddress& address) {
  Impl& s = *impl_;
  // An open listening socket means Start already succeeded, and a second Start is refused.
  if (s.listenFd >= 0) return std::make_error_code(std::errc::already_connected);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV fits because the port is always sent as digits.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  if (const int rc = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return std::make_error_code(std::errc::address_not_available);
  }
  std::error_code error;
  int fd = -1;
  // Takes the resolved addresses in order and keeps the first that binds and listens. error keeps
  // the last failure, so when all fail the caller learns why the last one did.
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      error = LastError();
      continue;
    }
    const int on = 1;
    // SO_REUSEADDR lets a restart bind a port that old connections in TIME_WAIT still hold.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 16) == 0) {
      error.clear();
      break;
    }
    error = LastError();
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  // Falls back to address_not_available when no failure was recorded.
  if (fd < 0) return error ? error : std::make_error_code(std::errc::address_not_available);

  // Nothing ever reads this eventfd, so once Stop writes it, it stays readable and every later
  // poll on it returns at once.
  s.stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.stopFd < 0) {
    error = LastError();
    close(fd);
    return error;
  }
  // listenFd is set only after every step has succeeded, so a failed Start leaves the server
  // stopped and Stop does nothing.
  s.listenFd = fd;
  s.stopping = false;
  // Keeps the host as given but reads the port back from the socket, so port 0 reports the port
  // the kernel chose.
  bound_.host = address.host;
  std::string ip;
  NumericName(fd, false, ip, bound_.port);
  // The threads hold the Impl by reference. It outlives them because Stop joins them and the
  // destructor calls Stop.
  s.acceptor = std::thread([&s] { s.Accept(); });
  for (int i = 0; i < s.limits.workers; ++i) s.workers.emplace_back([&s] { s.Work(); });
  return {};
}

void StatusServer::Stop() {
  Impl& s = *impl_;
  // Returns at once when not started or already stopped, so a second call does nothing.
  if (s.listenFd < 0) return;
  {
    std::lock_guard lock(s.mutex);
    // Set under the mutex, so a worker between its predicate check and its wait cannot miss the
    // notify.
    s.stopping = true;
  }
  const std::uint64_t one = 1;
  // Wakes the acceptor and any BoundedStream mid-wait, so a request being answered ends at its
  // next read or write.
  [[maybe_unused]] const auto n = write(s.stopFd, &one, sizeof one);
  s.ready.notify_all();
  if (s.acceptor.joinable()) s.acceptor.join();
  for (auto& w : s.workers) w.join();
  s.workers.clear();
  // Queued connections are closed only after every worker has joined, so none is closed twice.
  for (const auto& waiting : s.queue) close(waiting.fd);
  s.queue.clear();
  close(s.listenFd);
  close(s.stopFd);
  // With both reset, Start can run again.
  s.listenFd = -1;
  s.stopFd = -1;
}

}  // namespace rodirazid
