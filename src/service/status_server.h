#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "service/health.h"

namespace rodirazid {

// Where the health endpoint listens: [Status] Listen.
struct ListenAddress {
  std::string host = "127.0.0.1";
  int port = 0;

  // "host:port", with an IPv6 host in brackets.
  std::string Text() const;
};

// Reads "PORT" (on 127.0.0.1), "HOST:PORT" or "[IPV6]:PORT". Empty for anything else, a port
// outside 0..65535 included.
std::optional<ListenAddress> ParseListenAddress(const std::string& text);

// The health endpoint: GET /metrics answers the figures in the Prometheus text format,
// GET /status as JSON; anything else gets 404. The HTTP requests are parsed and the answers
// written by cpp-httplib; this class only moves bytes between the sockets and it, with bounds
// that a slow or hostile client cannot stretch:
// - a fixed number of workers answer one request per connection each;
// - a fixed number of accepted connections may wait for a worker; further ones are closed at
//   once (and counted), so the descriptors the endpoint holds stay few whatever comes in;
// - each connection has a time limit from its accept to the last byte of the answer,
//   however slowly its bytes arrive, and only so many bytes of a request are read.
// The figures come from `source`, which reads atomics and published snapshots only; nothing
// here waits for the record path. Start and Stop: one thread (the main thread); the workers
// and the acceptor are threads of their own.
class StatusServer {
 public:
  struct Limits {
    int workers = 2;
    std::size_t waiting = 8;
    std::chrono::milliseconds timeLimit{2000};
    std::size_t requestBytes = 8192;
  };
  using Source = std::function<HealthFigures()>;

  explicit StatusServer(Source source);
  StatusServer(Source source, Limits limits);
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Binds and listens (port 0 takes a free port), then starts the threads.
  std::error_code Start(const ListenAddress& address);
  // Ends the threads: a request being answered is cut off. Safe to call twice.
  void Stop();

  // The address it listens on, with the port actually bound.
  ListenAddress Address() const { return bound_; }
  // Connections closed unanswered because `waiting` were already waiting.
  std::uint64_t Refused() const { return refused_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  ListenAddress bound_;
  std::atomic<std::uint64_t> refused_{0};
};

}  // namespace rodirazid
