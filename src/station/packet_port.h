#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/serial_device.h"

namespace rodirazid {

// Port choice: kCustom takes PortName literally; kCom1..kCom16, set while closed, set PortName
// to "\\.\COMn".
enum class PortSelect : std::uint8_t {
  kCustom, kCom1, kCom2, kCom3, kCom4, kCom5, kCom6, kCom7, kCom8,
  kCom9, kCom10, kCom11, kCom12, kCom13, kCom14, kCom15, kCom16,
};

// Line speed choice; each value stands for the rate in its name. kCustom keeps LineSpeedValue.
enum class LineSpeed : std::uint8_t {
  kCustom, k110, k300, k600, k1200, k2400, k4800, k9600, k14400,
  k19200, k38400, k56000, k57600, k115200, k128000, k256000,
};

enum class Handshake : std::uint8_t { kNone, kRtsOn, kRtsCts, kRtsToggle };

// What happens to an incomplete packet at its timeout.
enum class PacketMode : std::uint8_t { kDrop, kDeliver };

// PacketStartTick's value while no packet clock runs.
inline constexpr std::uint32_t kNoPacketMark = 0xFFFFFFFFu;

// The serial port of the station receiver: opens and closes the device on request, cuts the
// incoming bytes into packets on the main thread and hands each to OnReceivePacket.
//
// Packets: the bytes that arrive while nothing waits start the packet clock at the first poll
// that sees them; at the first poll more than PacketTimeout ms later, everything queued at
// that poll's start goes out as one packet. PacketSize bytes waiting at one poll go out as
// full packets at once. The polls fall on a PollInterval grid counted from Connect, but the
// poll timer runs only while bytes wait or the packet clock runs; otherwise a read watch on
// the device stands in for it and the idle port costs no wake-ups. A poll that would find
// nothing waiting and no clock running does nothing, so the packets and their times are
// exactly those of a timer that never stops.
//
// A device that goes away while the port is connected (USB adapter unplugged: reads fail or
// hang up) is closed and reported through OnStatus; the port then tries to reopen it every
// ReopenInterval ms, resolving the name afresh each time, and reports when it is back. It
// stays connected all along, so only Disconnect ends the tries.
//
// The line goes quiet when no byte has been seen for more than PacketTimeout ms after the
// last packet; the port then calls OnLineQuiet once (also when the line closes: Disconnect,
// a lost device), so that a consumer that joins packets into messages can give up an
// incomplete one.
//
// Main thread only, except IsConnected, which any thread may call.
class PacketSerialPort {
 public:
  // Called from inside the poll. The span points into the packet buffer and is valid only
  // until the handler returns; it is never empty and never longer than PacketSize (in raw
  // mode, the buffer). The handler may call Disconnect.
  using PacketHandler = std::function<void(std::span<const std::uint8_t>)>;
  // One operator-readable line (UTF-8), for the window's status lines.
  using StatusHandler = std::function<void(const std::string&)>;
  // The line went quiet or closed after the packets delivered so far. The handler may call
  // Disconnect.
  using QuietHandler = std::function<void()>;
  // What Connect does with bytes that waited on the line before it.
  enum class Waiting : std::uint8_t { kPurge, kKeep };

  // `settingsPath` is the settings file whose [Ports] section maps port names to devices.
  PacketSerialPort(SerialDevice& device, const Clock& clock, MainLoop& loop,
                   std::string settingsPath);
  ~PacketSerialPort();
  PacketSerialPort(const PacketSerialPort&) = delete;
  PacketSerialPort& operator=(const PacketSerialPort&) = delete;

  // True at once if already connected (also while a lost device is being reopened).
  // Otherwise opens PortName, applies the line settings (which purges both directions) and
  // starts the poll; false, and closed, when the device is missing, busy or refuses them.
  // With Waiting::kKeep nothing is purged, as when a lost device is reopened.
  bool Connect(Waiting waiting = Waiting::kPurge);
  // Why the last Connect failed (empty after a success).
  std::error_code LastConnectError() const { return lastConnectError_; }
  // Stops the poll and any reopening and closes the device. PacketStartTick keeps its value.
  // Does nothing on a closed port.
  void Disconnect();
  // Reads what waits on the line now and delivers it at once, in packets of at most
  // PacketSize, without waiting for the packet clock: for an orderly stop, just before
  // Disconnect, so that nothing the receiver has already sent is lost.
  void Drain();
  // From a successful Connect until Disconnect. Any thread.
  bool IsConnected() const { return connected_.load(); }
  // Whether the device itself is open now (false while a lost device is being reopened).
  bool IsDeviceOpen() const { return device_.IsOpen(); }
  // Raises or drops DTR while connected; a device that is reopened gets the same state.
  void SetDtr(bool on);

  void SetOnReceivePacket(PacketHandler handler) { onReceivePacket_ = std::move(handler); }
  void SetOnStatus(StatusHandler handler) { onStatus_ = std::move(handler); }
  void SetOnLineQuiet(QuietHandler handler) { onLineQuiet_ = std::move(handler); }

  // Properties. Writes to PortName, PortSelect, InQueueSize and OutQueueSize are ignored
  // while connected; a line setting written while connected is applied at once.
  const std::string& PortName() const { return portName_; }
  void SetPortName(const std::string& name);
  rodirazid::PortSelect PortSelect() const { return portSelect_; }
  void SetPortSelect(rodirazid::PortSelect select);

  rodirazid::LineSpeed LineSpeed() const { return lineSpeed_; }
  void SetLineSpeed(rodirazid::LineSpeed speed);
  std::int32_t LineSpeedValue() const { return lineSpeedValue_; }
  void SetLineSpeedValue(std::int32_t bitsPerSecond);
  int DataBits() const { return dataBits_; }
  void SetDataBits(int bits);  // 5..8; other values are ignored
  rodirazid::StopBits StopBits() const { return stopBits_; }
  void SetStopBits(rodirazid::StopBits stopBits);
  rodirazid::Parity Parity() const { return parity_; }
  void SetParity(rodirazid::Parity parity);
  rodirazid::Handshake Handshake() const { return handshake_; }
  void SetHandshake(rodirazid::Handshake handshake);
  bool XonXoff() const { return xonXoff_; }
  void SetXonXoff(bool on);
  bool DtrOnOpen() const { return dtrOnOpen_; }
  void SetDtrOnOpen(bool on);

  // Clamped to 128..8192. InQueueSize is also the size of the packet buffer. (The kernel
  // sizes the driver's queues itself; OutQueueSize is kept for the settings' sake.)
  std::uint32_t InQueueSize() const { return inQueueSize_; }
  void SetInQueueSize(std::uint32_t size);
  std::uint32_t OutQueueSize() const { return outQueueSize_; }
  void SetOutQueueSize(std::uint32_t size);

  // Bytes in a full packet; 0 or less is stored as -1: raw mode, where every poll hands over
  // what waits. Never more than the packet buffer: while closed, a larger size grows
  // InQueueSize (up to its limit), while connected it is cut to the buffer.
  std::int16_t PacketSize() const { return packetSize_; }
  void SetPacketSize(std::int16_t size);
  // ms an incomplete packet may wait; 0 or less is stored as -1 (it waits until full).
  std::int32_t PacketTimeout() const { return packetTimeout_; }
  void SetPacketTimeout(std::int32_t ms);
  rodirazid::PacketMode PacketMode() const { return packetMode_; }
  void SetPacketMode(rodirazid::PacketMode mode) { packetMode_ = mode; }
  // ms between polls, at least 5. A change takes effect at the next Connect.
  std::uint16_t PollInterval() const { return pollInterval_; }
  void SetPollInterval(std::uint16_t ms);
  // ms between tries to reopen a lost device, at least 100.
  std::uint32_t ReopenInterval() const { return reopenInterval_; }
  void SetReopenInterval(std::uint32_t ms);

  // PacketSize ÷ (LineSpeedValue ÷ 10) × 1000, to the nearest integer (ten bits per byte):
  // 267 for 256 bytes at 9600 bit/s.
  std::int32_t PacketTransferTime() const;
  // The packet clock's mark, kNoPacketMark when none is set.
  std::uint32_t PacketStartTick() const { return packetStartTick_; }

  // Default reopen interval.
  static constexpr std::uint32_t kDefaultReopenIntervalMs = 3000;

 private:
  bool ApplyLineSettings(bool purge);
  void ReapplyIfConnected();
  void ResizeBuffer();

  void WatchDevice();
  void StopWatching();
  void OnReadable();
  void StartPolling();
  void StopPolling();
  void Poll();
  void Deliver(std::size_t size);
  void ArmQuietWatch();
  void StopQuietWatch();
  void CheckQuiet();
  void NotifyQuiet();

  void OnDeviceLost(std::error_code error);
  void TryReopen();
  std::string ShownName() const;
  void Report(const std::string& text);

  SerialDevice& device_;
  const Clock& clock_;
  MainLoop& loop_;
  const std::string settingsPath_;

  std::string portName_ = "\\\\.\\COM1";
  rodirazid::PortSelect portSelect_ = rodirazid::PortSelect::kCustom;
  rodirazid::LineSpeed lineSpeed_ = rodirazid::LineSpeed::k9600;
  std::int32_t lineSpeedValue_ = 9600;
  int dataBits_ = 8;
  rodirazid::StopBits stopBits_ = rodirazid::StopBits::kOne;
  rodirazid::Parity parity_ = rodirazid::Parity::kNone;
  rodirazid::Handshake handshake_ = rodirazid::Handshake::kRtsToggle;
  bool xonXoff_ = false;
  bool dtrOnOpen_ = true;
  std::uint32_t inQueueSize_ = 2048;
  std::uint32_t outQueueSize_ = 2048;
  std::int16_t packetSize_ = 256;
  std::int32_t packetTimeout_ = 40;
  rodirazid::PacketMode packetMode_ = rodirazid::PacketMode::kDeliver;
  std::uint16_t pollInterval_ = 10;
  std::uint32_t reopenInterval_ = kDefaultReopenIntervalMs;

  PacketHandler onReceivePacket_;
  StatusHandler onStatus_;
  QuietHandler onLineQuiet_;

  std::vector<std::uint8_t> buffer_;  // InQueueSize bytes; every packet is read into its start
  std::uint32_t packetStartTick_ = kNoPacketMark;
  std::atomic<bool> connected_{false};
  std::optional<bool> dtr_;          // the last SetDtr since Connect, restored on a reopen
  std::string connectedName_;        // PortName at Connect, for the status lines
  std::uint32_t gridStart_ = 0;      // tick of Connect: the polls fall on its grid
  std::uint16_t gridInterval_ = 10;  // PollInterval at Connect
  std::uint64_t session_ = 0;        // changes whenever the device is closed or reopened
  MainLoop::TimerId pollTimer_ = 0;
  MainLoop::WatchId watch_ = 0;
  MainLoop::TimerId reopenTimer_ = 0;
  std::error_code lastConnectError_;
  std::uint32_t lastSeenTick_ = 0;  // tick of the last poll that found bytes waiting
  bool quietOwed_ = false;          // packets were delivered since the last quiet notice
  MainLoop::TimerId quietTimer_ = 0;
};

}  // namespace rodirazid
