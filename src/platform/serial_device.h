#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

namespace rodirazid {

enum class Parity { kNone, kOdd, kEven, kMark, kSpace };
enum class StopBits { kOne, kOneAndHalf, kTwo };
// How RTS is driven: never, always on, by the receiver's flow control, or on only while
// this side transmits.
enum class RtsMode { kOff, kOn, kHandshake, kToggle };

struct LineSettings {
  std::uint32_t baud = 9600;
  int dataBits = 8;  // 5..8
  Parity parity = Parity::kNone;
  StopBits stopBits = StopBits::kOne;
  bool dtrOn = true;
  RtsMode rts = RtsMode::kOff;
  bool xonXoff = false;
};

// One serial device, opened exclusively. Everything here returns at once: reads take what
// is queued, writes are bounded. Errors are errno values; a device that has gone away (USB
// adapter unplugged, pseudo-terminal closed) reads as std::errc::no_such_device.
class SerialDevice {
 public:
  virtual ~SerialDevice() = default;

  // Opens the device at `path`. std::errc::device_or_resource_busy when another program
  // holds it.
  virtual std::error_code Open(const std::string& path) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;

  // A setting the device refuses is an error, and so is one it drops silently (the frame and
  // speed are read back: a pseudo-terminal, for one, keeps only 8 data bits without parity);
  // modem-line calls a device cannot do (DTR and RTS on a pseudo-terminal) are not.
  virtual std::error_code Apply(const LineSettings& settings) = 0;
  // Drops every byte queued in both directions.
  virtual std::error_code Purge() = 0;
  virtual std::error_code BytesWaiting(std::size_t& count) = 0;
  // Reads up to `size` bytes of what is queued; `got` may be 0.
  virtual std::error_code Read(std::uint8_t* buffer, std::size_t size, std::size_t& got) = 0;
  // Writes all bytes, waiting at most timeoutMs for room; `written` tells how many went.
  virtual std::error_code Write(const std::uint8_t* data, std::size_t size, std::size_t& written,
                                int timeoutMs) = 0;
  virtual std::error_code SetDtr(bool on) = 0;
  virtual std::error_code SetRts(bool on) = 0;
  // The descriptor to watch for readable data, -1 while closed.
  virtual int Fd() const = 0;
};

// The device on termios.
class TermiosSerialDevice final : public SerialDevice {
 public:
  TermiosSerialDevice() = default;
  ~TermiosSerialDevice() override;
  TermiosSerialDevice(const TermiosSerialDevice&) = delete;
  TermiosSerialDevice& operator=(const TermiosSerialDevice&) = delete;

  std::error_code Open(const std::string& path) override;
  void Close() override;
  bool IsOpen() const override { return fd_ >= 0; }
  std::error_code Apply(const LineSettings& settings) override;
  std::error_code Purge() override;
  std::error_code BytesWaiting(std::size_t& count) override;
  std::error_code Read(std::uint8_t* buffer, std::size_t size, std::size_t& got) override;
  std::error_code Write(const std::uint8_t* data, std::size_t size, std::size_t& written,
                        int timeoutMs) override;
  std::error_code SetDtr(bool on) override;
  std::error_code SetRts(bool on) override;
  int Fd() const override { return fd_; }

 private:
  int fd_ = -1;
};

// Turns a port name as the settings and the window know it ("\\.\COM3", "COM3") into a device
// path: a leading "\\.\" is dropped; a name containing "/" is a path already; otherwise the
// key of that name in section [Ports] of `iniPath` gives the path; otherwise COMn is
// /dev/ttyS<n-1>. Anything else is returned as it is (and will fail to open).
std::string ResolveDeviceName(const std::string& name, const std::string& iniPath);

}  // namespace rodirazid
