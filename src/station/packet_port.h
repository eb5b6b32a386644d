#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/device_retry.h"
#include "platform/main_loop.h"
#include "platform/serial_device.h"
#include "station/packet_cutter.h"
#include "station/packet_end.h"

namespace rodirazid {

// Port choice: kCustom takes PortName literally; kCom1..kCom16, set while closed, set PortName
// to "\\.\COMn".
// clang-format off
enum class PortSelect : std::uint8_t {
  kCustom, kCom1, kCom2, kCom3, kCom4, kCom5, kCom6, kCom7, kCom8,
  kCom9, kCom10, kCom11, kCom12, kCom13, kCom14, kCom15, kCom16,
};

// Line speed choice; each value stands for the rate in its name. kCustom keeps LineSpeedValue.
enum class LineSpeed : std::uint8_t {
  kCustom, k110, k300, k600, k1200, k2400, k4800, k9600, k14400,
  k19200, k38400, k56000, k57600, k115200, k128000, k256000,
};

// clang-format on
enum class Handshake : std::uint8_t { kNone, kRtsOn, kRtsCts, kRtsToggle };

// The serial port of the station receiver: keeps the line settings, opens and closes the
// device on request, and hands the packets its PacketCutter cuts from the incoming bytes to
// OnReceivePacket, on the main thread (the packet clock, PacketEnd and the quiet line are the
// cutter's; see there).
//
// A device that goes away while the port is connected (USB adapter unplugged: reads fail or
// hang up) is closed and reported through OnStatus, and what had arrived goes out; the port
// then tries to reopen it every ReopenInterval ms under the DeviceRetry rule, and reports when
// it is back. It stays connected all along, so only Disconnect ends the tries.
//
// Main thread only, except IsConnected, which any thread may call.
class PacketSerialPort {
 public:
  // Called on the main thread with each packet and how the line stood at its cut. The span
  // points into the packet buffer and is valid only until the handler returns; it is never
  // empty and never longer than PacketSize (in raw mode, the buffer). The handler may call
  // Disconnect.
  using PacketHandler = std::function<void(std::span<const std::uint8_t>, PacketEnd)>;
  // The same for a consumer that has no use for PacketEnd.
  using BytesHandler = std::function<void(std::span<const std::uint8_t>)>;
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
  // watches the device; false, and closed, when the device is missing, busy or refuses them.
  // With Waiting::kKeep nothing is purged, as when a lost device is reopened.
  bool Connect(Waiting waiting = Waiting::kPurge);
  // Why the last Connect failed (empty after a success).
  std::error_code LastConnectError() const { return lastConnectError_; }
  // Stops the packet clock and any reopening and closes the device; bytes read but not yet
  // delivered are dropped (call Drain first to keep them). PacketStartTick keeps its value.
  // Does nothing on a closed port.
  void Disconnect();
  // Delivers what has arrived and what waits on the line now at once, in packets of at most
  // PacketSize (PacketEnd::kCut), without waiting for the packet clock: for an orderly stop,
  // just before Disconnect, so that nothing the receiver has already sent is lost.
  void Drain();
  // From a successful Connect until Disconnect. Any thread.
  bool IsConnected() const { return connected_.load(); }
  // Whether the device itself is open now (false while a lost device is being reopened).
  bool IsDeviceOpen() const { return device_.IsOpen(); }
  // Raises or drops DTR while connected; a device that is reopened gets the same state.
  void SetDtr(bool on);

  void SetOnReceivePacket(PacketHandler handler) { cutter_.SetOnPacket(std::move(handler)); }
  void SetOnReceivePacket(BytesHandler handler);
  void SetOnStatus(StatusHandler handler) { onStatus_ = std::move(handler); }
  void SetOnLineQuiet(QuietHandler handler) { cutter_.SetOnLineQuiet(std::move(handler)); }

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

  // Bytes in a full packet; 0 or less is stored as -1: raw mode, where every read hands over
  // what waits. Never more than the packet buffer: while closed, a larger size grows
  // InQueueSize (up to its limit), while connected it is cut to the buffer.
  std::int16_t PacketSize() const { return shape_.packetSize; }
  void SetPacketSize(std::int16_t size);
  // ms from a packet's first byte to its delivery; 0 or less is stored as -1 (a packet then
  // waits until it is full).
  std::int32_t PacketTimeout() const { return shape_.packetTimeout; }
  void SetPacketTimeout(std::int32_t ms);
  rodirazid::PacketMode PacketMode() const { return shape_.packetMode; }
  void SetPacketMode(rodirazid::PacketMode mode) { shape_.packetMode = mode; }
  // ms between polls, at least 5: kept with the other settings, but the packet clock runs on
  // events and nothing polls.
  std::uint16_t PollInterval() const { return pollInterval_; }
  void SetPollInterval(std::uint16_t ms);
  // ms between tries to reopen a lost device, at least 100.
  std::uint32_t ReopenInterval() const { return retry_.Interval(); }
  void SetReopenInterval(std::uint32_t ms);

  // PacketSize ÷ (LineSpeedValue ÷ 10) × 1000, to the nearest integer (ten bits per byte):
  // 267 for 256 bytes at 9600 bit/s. For information: the event clock has no use for it.
  std::int32_t PacketTransferTime() const;
  // The tick at which the first byte of the packet now gathering was read, kNoPacketMark
  // when none has been since the last delivery.
  std::uint32_t PacketStartTick() const { return cutter_.PacketStartTick(); }
  // How long the line must have been without a byte before a cut for the packet to end at
  // a pause: PacketTimeout / 2 (at least 1 ms); -1 without a packet timeout.
  std::int32_t PauseBeforeCut() const { return rodirazid::PauseBeforeCut(shape_.packetTimeout); }

 private:
  bool ApplyLineSettings(bool purge);
  void ReapplyIfConnected();
  void ResizeBuffer();

  void OnDeviceLost(std::error_code error);
  bool TryReopen();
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
  PacketCutter::Shape shape_;
  std::uint16_t pollInterval_ = 10;

  StatusHandler onStatus_;

  std::atomic<bool> connected_{false};
  std::optional<bool> dtr_;    // the last SetDtr since Connect, restored on a reopen
  std::string connectedName_;  // PortName at Connect, for the status lines
  std::error_code lastConnectError_;
  PacketCutter cutter_{device_, clock_, loop_, shape_};
  DeviceRetry retry_{loop_, [this] { return TryReopen(); },
                     [this] { Report("Порт " + ShownName() + " снова доступен."); }};
};

}  // namespace rodirazid
