#include "platform/serial_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>

#include "platform/ini.h"

namespace rodirazid {
namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

bool IsGone(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

// Modem-line ioctls that a pseudo-terminal or a plain tty does not support.
bool IsUnsupported(int error) { return error == ENOTTY || error == EINVAL || error == ENOTSUP; }

speed_t SpeedOf(std::uint32_t baud) {
  switch (baud) {
    case 110: return B110;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return 0;
  }
}

}  // namespace

TermiosSerialDevice::~TermiosSerialDevice() { Close(); }

std::error_code TermiosSerialDevice::Open(const std::string& path) {
  if (fd_ >= 0) return std::make_error_code(std::errc::device_or_resource_busy);
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return LastError();
  // The lock is what keeps two programs (or two components) off one line.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    return error == EWOULDBLOCK ? std::make_error_code(std::errc::device_or_resource_busy)
                                : std::error_code(error, std::generic_category());
  }
  if (!isatty(fd)) {
    close(fd);
    return std::make_error_code(std::errc::not_a_stream);
  }
  // The lock only keeps out programs that ask for it; the terminal's exclusive mode makes
  // any other open() of the device fail with EBUSY, so that no other program can read the
  // bytes away from us (root is let through all the same).
  if (ioctl(fd, TIOCEXCL) != 0) {
    const std::error_code error = LastError();
    close(fd);
    return error;
  }
  fd_ = fd;
  return {};
}

void TermiosSerialDevice::Close() {
  if (fd_ < 0) return;
  // Exclusive mode belongs to the terminal, not to our descriptor: give it back first. A
  // device that has gone away refuses, which does not matter.
  (void)ioctl(fd_, TIOCNXCL);
  close(fd_);  // releases the lock too
  fd_ = -1;
}

std::error_code TermiosSerialDevice::Apply(const LineSettings& s) {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  termios tio{};
  if (tcgetattr(fd_, &tio) != 0) return LastError();
  // Raw mode: no echo, no line editing, no character translation, no signals. VMIN 0 and
  // VTIME 0 make a read return at once with what is queued.
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  switch (s.dataBits) {
    case 5: tio.c_cflag |= CS5; break;
    case 6: tio.c_cflag |= CS6; break;
    case 7: tio.c_cflag |= CS7; break;
    case 8: tio.c_cflag |= CS8; break;
    default: return std::make_error_code(std::errc::invalid_argument);
  }
  switch (s.parity) {
    case Parity::kNone: break;
    case Parity::kOdd: tio.c_cflag |= PARENB | PARODD; break;
    case Parity::kEven: tio.c_cflag |= PARENB; break;
    case Parity::kMark: tio.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case Parity::kSpace: tio.c_cflag |= PARENB | CMSPAR; break;
  }
  // termios has no 1.5 stop bits; the UART uses 1.5 with 5 data bits when asked for two.
  if (s.stopBits != StopBits::kOne) tio.c_cflag |= CSTOPB;
  if (s.rts == RtsMode::kHandshake) tio.c_cflag |= CRTSCTS;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  if (s.xonXoff) tio.c_iflag |= IXON | IXOFF;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  const speed_t speed = SpeedOf(s.baud);
  if (speed == 0) return std::make_error_code(std::errc::invalid_argument);
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  if (tcsetattr(fd_, TCSANOW, &tio) != 0) return LastError();
  // tcsetattr succeeds when any part of the request was taken; read the settings back so
  // that a speed, character size, parity or stop-bit setting the driver dropped is refused.
  termios now{};
  if (tcgetattr(fd_, &now) != 0) return LastError();
  const tcflag_t frame = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
  if ((now.c_cflag & frame) != (tio.c_cflag & frame) || cfgetispeed(&now) != speed ||
      cfgetospeed(&now) != speed) {
    return std::make_error_code(std::errc::invalid_argument);
  }

  if (auto ec = SetDtr(s.dtrOn)) return ec;
  // RTS toggle needs the UART driver's help (RS-485 mode); without it RTS rests off, which
  // is what a receiving-only line sees of a toggling RTS.
  if (s.rts == RtsMode::kOn || s.rts == RtsMode::kOff || s.rts == RtsMode::kToggle) {
    if (auto ec = SetRts(s.rts == RtsMode::kOn)) return ec;
  }
  return {};
}

std::error_code TermiosSerialDevice::Purge() {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  if (tcflush(fd_, TCIOFLUSH) != 0) return LastError();
  return {};
}

std::error_code TermiosSerialDevice::BytesWaiting(std::size_t& count) {
  count = 0;
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  int n = 0;
  if (ioctl(fd_, FIONREAD, &n) != 0) {
    const int error = errno;
    return IsGone(error) ? std::make_error_code(std::errc::no_such_device)
                         : std::error_code(error, std::generic_category());
  }
  // A hung-up line reports nothing waiting; poll tells it apart from a quiet one.
  if (n == 0) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
      return std::make_error_code(std::errc::no_such_device);
    }
  }
  count = static_cast<std::size_t>(n < 0 ? 0 : n);
  return {};
}

std::error_code TermiosSerialDevice::Read(std::uint8_t* buffer, std::size_t size,
                                          std::size_t& got) {
  got = 0;
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  if (size == 0) return {};
  for (;;) {
    const ssize_t n = read(fd_, buffer, size);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return {};
    }
    if (n == 0) {
      // With VMIN 0 an empty queue also reads 0 bytes; only a hang-up makes it an error.
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        return std::make_error_code(std::errc::no_such_device);
      }
      return {};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return {};
    return IsGone(errno) ? std::make_error_code(std::errc::no_such_device) : LastError();
  }
}

std::error_code TermiosSerialDevice::Write(const std::uint8_t* data, std::size_t size,
                                           std::size_t& written, int timeoutMs) {
  written = 0;
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (written < size) {
    const ssize_t n = write(fd_, data + written, size - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      return IsGone(errno) ? std::make_error_code(std::errc::no_such_device) : LastError();
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return std::make_error_code(std::errc::timed_out);
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return LastError();
  }
  return {};
}

std::error_code TermiosSerialDevice::SetDtr(bool on) {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  int bits = TIOCM_DTR;
  if (ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits) != 0 && !IsUnsupported(errno)) {
    return LastError();
  }
  return {};
}

std::error_code TermiosSerialDevice::SetRts(bool on) {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  int bits = TIOCM_RTS;
  if (ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits) != 0 && !IsUnsupported(errno)) {
    return LastError();
  }
  return {};
}

std::string ResolveDeviceName(const std::string& name, const std::string& iniPath) {
  std::string n = name;
  if (n.rfind("\\\\.\\", 0) == 0) n = n.substr(4);
  if (n.find('/') != std::string::npos) return n;
  const std::string mapped = ReadIniText(iniPath, "Ports", n, "");
  if (!mapped.empty()) return mapped;
  if (n.size() > 3 && (n[0] == 'C' || n[0] == 'c') && (n[1] == 'O' || n[1] == 'o') &&
      (n[2] == 'M' || n[2] == 'm')) {
    bool digits = n.size() <= 6;
    for (std::size_t i = 3; i < n.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(n[i]))) digits = false;
    }
    if (digits) {
      const int number = std::stoi(n.substr(3));
      if (number >= 1) return "/dev/ttyS" + std::to_string(number - 1);
    }
  }
  return n;
}

}  // namespace rodirazid
