#include "platform/serial_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

// A pseudo-terminal: the test writes on the master side, the device opens the slave path.
struct Pty {
  int master = -1;
  std::string path;
  Pty() {
    int slave = -1;
    char name[256];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    close(slave);
    path = name;
  }
  ~Pty() {
    if (master >= 0) close(master);
  }
};

TEST(SerialDevice, OpensAPseudoTerminalAndReadsWhatArrives) {
  Pty pty;
  TermiosSerialDevice dev;
  ASSERT_FALSE(dev.Open(pty.path));
  ASSERT_FALSE(dev.Apply(LineSettings{}));  // DTR on a pty is refused and that is fine
  ASSERT_FALSE(dev.Purge());
  const std::uint8_t msg[] = {1, 2, 3, 4, 5};
  ASSERT_EQ(write(pty.master, msg, sizeof msg), 5);
  pollfd p{dev.Fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  std::size_t waiting = 0;
  ASSERT_FALSE(dev.BytesWaiting(waiting));
  ASSERT_EQ(waiting, 5u);
  std::uint8_t buffer[16];
  std::size_t got = 0;
  ASSERT_FALSE(dev.Read(buffer, sizeof buffer, got));
  EXPECT_EQ(got, 5u);
  ASSERT_FALSE(dev.Read(buffer, sizeof buffer, got));  // nothing more: returns at once
  EXPECT_EQ(got, 0u);
}

TEST(SerialDevice, ASecondOpenOfTheSameDeviceIsBusy) {
  Pty pty;
  TermiosSerialDevice first, second;
  ASSERT_FALSE(first.Open(pty.path));
  EXPECT_EQ(second.Open(pty.path), std::errc::device_or_resource_busy);
  first.Close();
  EXPECT_FALSE(second.Open(pty.path));
}

// The errno of a plain open() of `path` by an unprivileged user (nobody, in a child process
// when the test runs as root), 0 when it succeeds.
int OpenErrorAsAnotherUser(const std::string& path) {
  if (geteuid() != 0) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno;
    close(fd);
    return 0;
  }
  chmod(path.c_str(), 0666);  // so that only exclusive mode can refuse the user
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(255);
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    _exit(fd < 0 ? errno : 0);
  }
  int status = 0;
  if (!testing::WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; },
                        std::chrono::seconds(10))) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// While the device is held, the terminal is in exclusive mode: another program's plain
// open() fails with EBUSY (root's is let through by the kernel) until the device is closed.
TEST(SerialDevice, HoldsTheTerminalExclusivelyUntilClosed) {
  Pty pty;
  TermiosSerialDevice dev;
  ASSERT_FALSE(dev.Open(pty.path));
  auto exclusiveMode = [&] {
    const int probe = open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (probe < 0) return -1;
    int on = -1;
    ioctl(probe, TIOCGEXCL, &on);
    close(probe);
    return on;
  };
  EXPECT_EQ(OpenErrorAsAnotherUser(pty.path), EBUSY);
  if (geteuid() == 0) {
    EXPECT_EQ(exclusiveMode(), 1);
  }
  dev.Close();
  EXPECT_EQ(OpenErrorAsAnotherUser(pty.path), 0);
  if (geteuid() == 0) {
    EXPECT_EQ(exclusiveMode(), 0);
  }
  ASSERT_FALSE(dev.Open(pty.path));  // and ours again
  EXPECT_EQ(OpenErrorAsAnotherUser(pty.path), EBUSY);
}

TEST(SerialDevice, MissingDeviceAndRefusedSettingsFail) {
  TermiosSerialDevice dev;
  EXPECT_TRUE(dev.Open("/dev/does-not-exist"));
  EXPECT_FALSE(dev.IsOpen());
  Pty pty;
  ASSERT_FALSE(dev.Open(pty.path));
  LineSettings odd;
  odd.baud = 12345;
  EXPECT_EQ(dev.Apply(odd), std::errc::invalid_argument);
}

// A pseudo-terminal carries only 8 data bits without parity; it keeps the speed and the stop
// bits. What it keeps must read back as set, and what it drops must be refused, not ignored.
TEST(SerialDevice, LineSettingsAreReadBackAndDroppedOnesRefused) {
  Pty pty;
  TermiosSerialDevice dev;
  ASSERT_FALSE(dev.Open(pty.path));
  for (StopBits stop : {StopBits::kOne, StopBits::kTwo}) {
    LineSettings s;
    s.baud = 19200;
    s.stopBits = stop;
    s.xonXoff = false;
    ASSERT_FALSE(dev.Apply(s));
    termios tio{};
    ASSERT_EQ(tcgetattr(dev.Fd(), &tio), 0);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & PARENB, 0u);
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, stop == StopBits::kTwo);
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B19200));
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);
  }
  LineSettings sevenEven;
  sevenEven.dataBits = 7;
  sevenEven.parity = Parity::kEven;
  EXPECT_EQ(dev.Apply(sevenEven), std::errc::invalid_argument);
}

TEST(SerialDevice, HangUpReadsAsDeviceGone) {
  Pty pty;
  TermiosSerialDevice dev;
  ASSERT_FALSE(dev.Open(pty.path));
  close(pty.master);
  pty.master = -1;
  std::uint8_t buffer[4];
  std::size_t got = 0;
  EXPECT_EQ(dev.Read(buffer, sizeof buffer, got), std::errc::no_such_device);
}

TEST(SerialDevice, ResolvesPortNames) {
  testing::TempDir dir;
  const std::string ini = dir / "rodirazid.ini";
  testing::WriteText(ini, "[Ports]\nCOM3=/dev/ttyUSB0\n");
  EXPECT_EQ(ResolveDeviceName("\\\\.\\COM3", ini), "/dev/ttyUSB0");
  EXPECT_EQ(ResolveDeviceName("COM3", ini), "/dev/ttyUSB0");
  EXPECT_EQ(ResolveDeviceName("\\\\.\\COM1", ini), "/dev/ttyS0");
  EXPECT_EQ(ResolveDeviceName("COM12", ini), "/dev/ttyS11");
  EXPECT_EQ(ResolveDeviceName("/dev/pts/7", ini), "/dev/pts/7");
  EXPECT_EQ(ResolveDeviceName("\\\\.\\/dev/pts/7", ini), "/dev/pts/7");
  EXPECT_EQ(ResolveDeviceName("COM0", ini), "COM0");
  EXPECT_EQ(ResolveDeviceName("", ini), "");
}

}  // namespace
}  // namespace rodirazid
