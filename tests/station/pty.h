#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace rodirazid::testing {

// A pseudo-terminal in raw mode: the test writes on the master side, the port opens the
// slave path. The slave descriptor is closed unless `keepSlave`: a test that holds it keeps
// the terminal's input queue alive across the port's close and reopen.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;

  explicit Pty(bool keepSlave = false) {
    char name[256];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    termios tio{};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    if (!keepSlave) {
      close(slave);
      slave = -1;
    }
    path = name;
  }
  ~Pty() { Close(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Closes both sides: to the port the device has gone away.
  void Close() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
    slave = master = -1;
  }

  void Send(const std::vector<std::uint8_t>& bytes) const {
    if (write(master, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("write to pty");
    }
  }
};

// Waits, at most `bound`, until `fd` has `count` bytes to read.
inline bool WaitForBytes(int fd, int count, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) == 0 && n >= count) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Wait for data; when some is there already, give the rest a millisecond to follow.
    pollfd p{fd, POLLIN, 0};
    if (n > 0 || poll(&p, 1, static_cast<int>(left.count())) > 0) poll(nullptr, 0, 1);
  }
}

}  // namespace rodirazid::testing
