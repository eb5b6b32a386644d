#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace rodirazid::testing {

// Plays the service manager's side of sd_notify: a datagram socket at `path`, to be named in
// NOTIFY_SOCKET, that the test reads the notifications from.
class NotifyListener {
 public:
  explicit NotifyListener(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof address.sun_path) throw std::runtime_error("socket");
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    unlink(path_.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("bind " + path_);
    }
  }
  ~NotifyListener() {
    close(fd_);
    unlink(path_.c_str());
  }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  const std::string& path() const { return path_; }

  // The next notification, waiting at most `bound`.
  std::optional<std::string> Next(std::chrono::milliseconds bound) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(bound.count())) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  // Reads notifications until one contains `text` (returned), at most `bound` in all.
  std::optional<std::string> WaitFor(const std::string& text, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto message = Next(left);
      if (!message) return std::nullopt;
      seen_ += *message + "\n";
      if (message->find(text) != std::string::npos) return message;
    }
  }

  // Every notification WaitFor has read so far, one a line: for a failure's message.
  const std::string& Seen() const { return seen_; }

  // Drops every notification waiting now.
  void Drain() {
    while (Next(std::chrono::milliseconds(0))) {
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::string seen_;
};

}  // namespace rodirazid::testing
