/*
 * Keeps a serial port's settings, turns them into LineSettings for the device, opens and closes
 * the device, and leaves reading and cutting packets to the cutter it owns. Setters store values
 * at any time: those an open line can take are applied again with a purge, while the name and
 * queue sizes stay fixed while connected. When a read finds the device gone, the port halts the
 * cutter, closes the device, begins the retry and delivers what had arrived. TryReopen opens the
 * same name again without purging and resumes the cutter. Status and error lines go out through
 * onStatus_.
 */
#include "station/packet_port.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace rodirazid {
namespace {

// Queue sizes stay within 128..8192 bytes; the input queue size is also the packet buffer's size.
constexpr std::uint32_t kMinQueueSize = 128;
constexpr std::uint32_t kMaxQueueSize = 8192;
constexpr std::uint16_t kMinPollInterval = 5;
constexpr std::uint32_t kMinReopenInterval = 100;

struct SpeedRate {
  LineSpeed speed;
  std::int32_t rate;
};
// Maps each named speed to bits per second; a rate not in the table is LineSpeed::kCustom.
constexpr SpeedRate kRates[] = {
    {LineSpeed::k110, 110},       {LineSpeed::k300, 300},       {LineSpeed::k600, 600},
    {LineSpeed::k1200, 1200},     {LineSpeed::k2400, 2400},     {LineSpeed::k4800, 4800},
    {LineSpeed::k9600, 9600},     {LineSpeed::k14400, 14400},   {LineSpeed::k19200, 19200},
    {LineSpeed::k38400, 38400},   {LineSpeed::k56000, 56000},   {LineSpeed::k57600, 57600},
    {LineSpeed::k115200, 115200}, {LineSpeed::k128000, 128000}, {LineSpeed::k256000, 256000},
};

std::uint32_t ClampQueueSize(std::uint32_t size) {
  return std::clamp(size, kMinQueueSize, kMaxQueueSize);
}

RtsMode RtsModeOf(Handshake handshake) {
  switch (handshake) {
    case Handshake::kNone:
      return RtsMode::kOff;
    case Handshake::kRtsOn:
      return RtsMode::kOn;
    case Handshake::kRtsCts:
      return RtsMode::kHandshake;
    case Handshake::kRtsToggle:
      return RtsMode::kToggle;
  }
  // An enum value outside the cases falls back to RTS off.
  return RtsMode::kOff;
}

std::string ReasonText(std::error_code error) {
  // A lost device gets a text of its own; every other error uses the system's message.
  if (error == std::errc::no_such_device) return "устройство отключено";
  return error.message();
}

std::string IntervalText(std::uint32_t ms) {
  // Whole seconds are shown in seconds, so 3000 shows as 3 s, while 1500 stays in milliseconds.
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " с";
  return std::to_string(ms) + " мс";
}

}  // namespace

PacketSerialPort::PacketSerialPort(SerialDevice& device, const Clock& clock, MainLoop& loop,
                                   std::string settingsPath)
    : device_(device), clock_(clock), loop_(loop), settingsPath_(std::move(settingsPath)) {
  // The buffer is sized before anything can read. The lost and report handlers capture this and
  // stay set for the port's lifetime.
  ResizeBuffer();
  cutter_.SetOnLost([this](std::error_code error) { OnDeviceLost(error); });
  cutter_.SetOnReport([this](const std::string& text) { Report(text); });
}

PacketSerialPort::~PacketSerialPort() {
  // Whoever set the handlers may be gone already.
  cutter_.SetOnPacket(nullptr);
  cutter_.SetOnLineQuiet(nullptr);
  onStatus_ = nullptr;
  // Runs after the handlers are cleared, so the quiet notice from LineClosed reaches nobody.
  Disconnect();
}

// ---- properties -------------------------------------------------------------------------

void PacketSerialPort::SetPortName(const std::string& name) {
  // Fixed while connected; a reopen after a loss uses connectedName_ anyway.
  if (connected_) return;
  portName_ = name;
}

void PacketSerialPort::SetPortSelect(rodirazid::PortSelect select) {
  if (connected_) return;
  portSelect_ = select;
  if (select != rodirazid::PortSelect::kCustom) {
    // The enum's integer value becomes the COM number after the device prefix; kCustom keeps the
    // name from SetPortName.
    portName_ = "\\\\.\\COM" + std::to_string(static_cast<int>(select));
  }
}

void PacketSerialPort::SetLineSpeed(rodirazid::LineSpeed speed) {
  lineSpeed_ = speed;
  // An unknown speed leaves lineSpeedValue_ as it was.
  for (const auto& r : kRates) {
    if (r.speed == speed) lineSpeedValue_ = r.rate;
  }
  ReapplyIfConnected();
}

void PacketSerialPort::SetLineSpeedValue(std::int32_t bitsPerSecond) {
  lineSpeedValue_ = bitsPerSecond;
  lineSpeed_ = rodirazid::LineSpeed::kCustom;
  // A rate found in the table maps back to its named speed, so 9600 gives LineSpeed::k9600.
  for (const auto& r : kRates) {
    if (r.rate == bitsPerSecond) lineSpeed_ = r.speed;
  }
  ReapplyIfConnected();
}

void PacketSerialPort::SetDataBits(int bits) {
  // Values outside 5..8 are ignored without notice.
  if (bits < 5 || bits > 8) return;
  dataBits_ = bits;
  ReapplyIfConnected();
}

void PacketSerialPort::SetStopBits(rodirazid::StopBits stopBits) {
  stopBits_ = stopBits;
  ReapplyIfConnected();
}

void PacketSerialPort::SetParity(rodirazid::Parity parity) {
  parity_ = parity;
  ReapplyIfConnected();
}

void PacketSerialPort::SetHandshake(rodirazid::Handshake handshake) {
  handshake_ = handshake;
  ReapplyIfConnected();
}

void PacketSerialPort::SetXonXoff(bool on) {
  xonXoff_ = on;
  ReapplyIfConnected();
}

// Used only at the next open; not applied to an open line.
void PacketSerialPort::SetDtrOnOpen(bool on) { dtrOnOpen_ = on; }

void PacketSerialPort::SetInQueueSize(std::uint32_t size) {
  if (connected_) return;
  inQueueSize_ = ClampQueueSize(size);
  // Shrinking the queue shrinks packetSize with it, so a full packet always fits the buffer; raw
  // mode (-1) is left alone.
  if (shape_.packetSize > 0 && static_cast<std::uint32_t>(shape_.packetSize) > inQueueSize_) {
    shape_.packetSize = static_cast<std::int16_t>(inQueueSize_);
  }
  ResizeBuffer();
}

void PacketSerialPort::SetOutQueueSize(std::uint32_t size) {
  if (connected_) return;
  outQueueSize_ = ClampQueueSize(size);
}

void PacketSerialPort::SetPacketSize(std::int16_t size) {
  // Zero or negative selects raw mode.
  if (size <= 0) {
    shape_.packetSize = -1;
    return;
  }
  auto wanted = static_cast<std::uint32_t>(size);
  // While closed, a larger packet grows the input queue, clamped to 8192; the packet is then
  // capped to the queue. With queue 128, 300 gives queue and packet 300, and 10000 gives 8192 for
  // both.
  if (wanted > inQueueSize_ && !connected_) {
    inQueueSize_ = ClampQueueSize(wanted);
    ResizeBuffer();
  }
  shape_.packetSize = static_cast<std::int16_t>(std::min(wanted, inQueueSize_));
}

void PacketSerialPort::SetPacketTimeout(std::int32_t ms) {
  // Zero or negative turns the packet timeout off.
  shape_.packetTimeout = ms <= 0 ? -1 : ms;
}

void PacketSerialPort::SetPollInterval(std::uint16_t ms) {
  // Below 5 ms is raised to 5; below 100 ms for the reopen interval is raised to 100.
  pollInterval_ = std::max(ms, kMinPollInterval);
}

void PacketSerialPort::SetReopenInterval(std::uint32_t ms) {
  retry_.SetInterval(std::max(ms, kMinReopenInterval));
}

// Ten bits per byte on the line: 256 bytes at 9600 give 256 / 960 * 1000, about 267 ms.
std::int32_t PacketSerialPort::PacketTransferTime() const {
  if (lineSpeedValue_ <= 0) return 0;
  return static_cast<std::int32_t>(
      std::lround(static_cast<double>(shape_.packetSize) / (lineSpeedValue_ / 10.0) * 1000.0));
}

void PacketSerialPort::ResizeBuffer() { cutter_.SetBufferSize(inQueueSize_); }

// ---- open and close ---------------------------------------------------------------------

bool PacketSerialPort::ApplyLineSettings(bool purge) {
  LineSettings s;
  // A speed that is not positive goes to the device as baud 0.
  s.baud = lineSpeedValue_ > 0 ? static_cast<std::uint32_t>(lineSpeedValue_) : 0;
  s.dataBits = dataBits_;
  s.parity = parity_;
  s.stopBits = stopBits_;
  s.dtrOn = dtrOnOpen_;
  s.rts = RtsModeOf(handshake_);
  s.xonXoff = xonXoff_;
  // A true result from Apply or Purge is a failure.
  if (device_.Apply(s)) return false;
  if (purge) {
    if (device_.Purge()) return false;
    // Bytes already read are dropped with those in the queues.
    cutter_.Purged();
  }
  // The kernel sizes the driver queues itself; there is nothing to set for InQueueSize and
  // OutQueueSize beyond the packet buffer.
  return true;
}

void PacketSerialPort::ReapplyIfConnected() {
  // A lost device gets the new settings when it is reopened.
  if (connected_ && device_.IsOpen()) ApplyLineSettings(true);
}

bool PacketSerialPort::Connect(Waiting waiting) {
  // Already connected returns true without touching the device.
  if (connected_) return true;
  lastConnectError_ = {};
  try {
    // The name is resolved with the settings file at each open; a failed open leaves the device's
    // own error in lastConnectError_.
    if ((lastConnectError_ = device_.Open(ResolveDeviceName(portName_, settingsPath_)))) {
      return false;
    }
    // Purges only when asked. Any failure here closes the device again and reports
    // invalid_argument, whatever the cause.
    if (!ApplyLineSettings(waiting == Waiting::kPurge)) {
      device_.Close();
      lastConnectError_ = std::make_error_code(std::errc::invalid_argument);
      return false;
    }
  } catch (const std::exception&) {
    // Reading the settings file can fail only for lack of memory; the port stays closed.
    if (device_.IsOpen()) device_.Close();
    lastConnectError_ = std::make_error_code(std::errc::not_enough_memory);
    return false;
  }
  // connectedName_ is what reopening and ShownName use. Clearing dtr_ lets the settings' dtrOn
  // stand until SetDtr is called.
  connectedName_ = portName_;
  dtr_.reset();
  connected_ = true;
  // LineOpened comes last, once the device is open and set up.
  cutter_.LineOpened();
  return true;
}

void PacketSerialPort::Disconnect() {
  // Halt stops the timers and the read watch before the device closes. LineClosed runs after,
  // drops what was gathered and gives the quiet notice.
  cutter_.Halt();
  retry_.Stop();
  // After a loss the device may be closed already.
  if (device_.IsOpen()) device_.Close();
  connected_ = false;
  cutter_.LineClosed();
}

void PacketSerialPort::Drain() {
  if (connected_ && device_.IsOpen()) cutter_.Drain();
}

void PacketSerialPort::SetDtr(bool on) {
  if (!connected_) return;
  // Remembered so TryReopen can restore it; while the device is lost, only this copy changes.
  dtr_ = on;
  if (device_.IsOpen()) device_.SetDtr(on);
}

void PacketSerialPort::SetOnReceivePacket(BytesHandler handler) {
  if (!handler) {
    cutter_.SetOnPacket(nullptr);
    return;
  }
  // The packet end is dropped: the handler sees the bytes only.
  cutter_.SetOnPacket([handler = std::move(handler)](std::span<const std::uint8_t> packet,
                                                     PacketEnd) { handler(packet); });
}

// ---- a device that goes away ------------------------------------------------------------

void PacketSerialPort::OnDeviceLost(std::error_code error) {
  // The cutter stops before the device closes, and the retry begins before LineBroke, so the
  // report can name its interval.
  cutter_.Halt();
  device_.Close();
  retry_.Begin();
  // tell runs after the gathered bytes went out, so the loss is reported after the last packet.
  // error is captured by reference, which holds since tell runs within this call.
  cutter_.LineBroke([&] {
    Report("Порт " + ShownName() + " потерян: " + ReasonText(error) +
           ". Попытка открыть его снова каждые " + IntervalText(retry_.Interval()) + ".");
  });
}

// One try of the DeviceRetry rule: the name is resolved afresh, and nothing is purged, so
// what the receiver sent since the device came back is kept.
bool PacketSerialPort::TryReopen() {
  // After Disconnect there is nothing to reopen; a device already open counts as success.
  if (!connected_) return false;
  if (device_.IsOpen()) return true;
  try {
    // Uses connectedName_, not portName_, so the same port comes back.
    if (device_.Open(ResolveDeviceName(connectedName_, settingsPath_))) return false;
    if (!ApplyLineSettings(false)) {
      device_.Close();
      return false;
    }
    // Only a DTR set through SetDtr is restored; otherwise the applied settings' dtrOn stands.
    if (dtr_) device_.SetDtr(*dtr_);
  } catch (const std::exception&) {
    if (device_.IsOpen()) device_.Close();
    return false;
  }
  cutter_.LineResumed();
  return true;
}

std::string PacketSerialPort::ShownName() const {
  const std::string prefix = "\\\\.\\";
  // Strips the device prefix for display, so \\.\COM3 shows as COM3.
  if (connectedName_.rfind(prefix, 0) == 0) return connectedName_.substr(prefix.size());
  return connectedName_;
}

void PacketSerialPort::Report(const std::string& text) {
  if (onStatus_) onStatus_(text);
}

}  // namespace rodirazid
