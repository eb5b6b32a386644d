#include "station/packet_port.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace rodirazid {
namespace {

constexpr std::uint32_t kMinQueueSize = 128;
constexpr std::uint32_t kMaxQueueSize = 8192;
constexpr std::uint16_t kMinPollInterval = 5;
constexpr std::uint32_t kMinReopenInterval = 100;

struct SpeedRate {
  LineSpeed speed;
  std::int32_t rate;
};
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
  return RtsMode::kOff;
}

std::string ReasonText(std::error_code error) {
  if (error == std::errc::no_such_device) return "устройство отключено";
  return error.message();
}

std::string IntervalText(std::uint32_t ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " с";
  return std::to_string(ms) + " мс";
}

bool IsGone(std::error_code error) { return error == std::errc::no_such_device; }

}  // namespace

PacketSerialPort::PacketSerialPort(SerialDevice& device, const Clock& clock, MainLoop& loop,
                                   std::string settingsPath)
    : device_(device), clock_(clock), loop_(loop), settingsPath_(std::move(settingsPath)) {
  ResizeBuffer();
}

PacketSerialPort::~PacketSerialPort() {
  // Whoever set the handlers may be gone already.
  onReceivePacket_ = nullptr;
  onLineQuiet_ = nullptr;
  onStatus_ = nullptr;
  Disconnect();
}

// ---- properties -------------------------------------------------------------------------

void PacketSerialPort::SetPortName(const std::string& name) {
  if (connected_) return;
  portName_ = name;
}

void PacketSerialPort::SetPortSelect(rodirazid::PortSelect select) {
  if (connected_) return;
  portSelect_ = select;
  if (select != rodirazid::PortSelect::kCustom) {
    portName_ = "\\\\.\\COM" + std::to_string(static_cast<int>(select));
  }
}

void PacketSerialPort::SetLineSpeed(rodirazid::LineSpeed speed) {
  lineSpeed_ = speed;
  for (const auto& r : kRates) {
    if (r.speed == speed) lineSpeedValue_ = r.rate;
  }
  ReapplyIfConnected();
}

void PacketSerialPort::SetLineSpeedValue(std::int32_t bitsPerSecond) {
  lineSpeedValue_ = bitsPerSecond;
  lineSpeed_ = rodirazid::LineSpeed::kCustom;
  for (const auto& r : kRates) {
    if (r.rate == bitsPerSecond) lineSpeed_ = r.speed;
  }
  ReapplyIfConnected();
}

void PacketSerialPort::SetDataBits(int bits) {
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

void PacketSerialPort::SetDtrOnOpen(bool on) { dtrOnOpen_ = on; }

void PacketSerialPort::SetInQueueSize(std::uint32_t size) {
  if (connected_) return;
  inQueueSize_ = ClampQueueSize(size);
  if (packetSize_ > 0 && static_cast<std::uint32_t>(packetSize_) > inQueueSize_) {
    packetSize_ = static_cast<std::int16_t>(inQueueSize_);
  }
  ResizeBuffer();
}

void PacketSerialPort::SetOutQueueSize(std::uint32_t size) {
  if (connected_) return;
  outQueueSize_ = ClampQueueSize(size);
}

void PacketSerialPort::SetPacketSize(std::int16_t size) {
  if (size <= 0) {
    packetSize_ = -1;
    return;
  }
  auto wanted = static_cast<std::uint32_t>(size);
  if (wanted > inQueueSize_ && !connected_) {
    inQueueSize_ = ClampQueueSize(wanted);
    ResizeBuffer();
  }
  packetSize_ = static_cast<std::int16_t>(std::min(wanted, inQueueSize_));
}

void PacketSerialPort::SetPacketTimeout(std::int32_t ms) { packetTimeout_ = ms <= 0 ? -1 : ms; }

void PacketSerialPort::SetPollInterval(std::uint16_t ms) {
  pollInterval_ = std::max(ms, kMinPollInterval);
}

void PacketSerialPort::SetReopenInterval(std::uint32_t ms) {
  reopenInterval_ = std::max(ms, kMinReopenInterval);
}

std::int32_t PacketSerialPort::PacketTransferTime() const {
  if (lineSpeedValue_ <= 0) return 0;
  return static_cast<std::int32_t>(
      std::lround(static_cast<double>(packetSize_) / (lineSpeedValue_ / 10.0) * 1000.0));
}

void PacketSerialPort::ResizeBuffer() { buffer_.assign(inQueueSize_, 0); }

// ---- open and close ---------------------------------------------------------------------

bool PacketSerialPort::ApplyLineSettings(bool purge) {
  LineSettings s;
  s.baud = lineSpeedValue_ > 0 ? static_cast<std::uint32_t>(lineSpeedValue_) : 0;
  s.dataBits = dataBits_;
  s.parity = parity_;
  s.stopBits = stopBits_;
  s.dtrOn = dtrOnOpen_;
  s.rts = RtsModeOf(handshake_);
  s.xonXoff = xonXoff_;
  if (device_.Apply(s)) return false;
  if (purge) {
    if (device_.Purge()) return false;
    // Bytes already read are dropped with those in the queues.
    StopPacketClock();
    gathered_ = 0;
    packetStartTick_ = kNoPacketMark;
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
  if (connected_) return true;
  lastConnectError_ = {};
  try {
    if ((lastConnectError_ = device_.Open(ResolveDeviceName(portName_, settingsPath_)))) {
      return false;
    }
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
  connectedName_ = portName_;
  dtr_.reset();
  quietOwed_ = false;
  gathered_ = 0;
  ++session_;
  connected_ = true;
  WatchDevice();
  return true;
}

void PacketSerialPort::Disconnect() {
  StopPacketClock();
  StopWatching();
  StopQuietWatch();
  if (reopenTimer_ != 0) {
    loop_.KillTimer(reopenTimer_);
    reopenTimer_ = 0;
  }
  if (device_.IsOpen()) device_.Close();
  if (connected_) ++session_;
  connected_ = false;
  gathered_ = 0;
  // The line has closed: nothing more can complete what was delivered.
  NotifyQuiet();
}

void PacketSerialPort::Drain() {
  if (!connected_ || !device_.IsOpen()) return;
  const std::uint64_t session = session_;
  StopPacketClock();
  // Only what waits now: bytes that keep coming must not hold the stop up.
  std::size_t waiting = 0;
  if (device_.BytesWaiting(waiting)) waiting = 0;
  while (session == session_) {
    const std::size_t room = std::min(waiting, Room());
    if (room > 0) {
      const std::size_t before = gathered_;
      if (!ReadArrivals(room) || session != session_) return;
      waiting = gathered_ == before ? 0 : waiting - std::min(waiting, gathered_ - before);
    }
    if (gathered_ == 0) break;
    if (Room() > 0 && waiting > 0) continue;
    DeliverGathered(PacketEnd::kCut);
    if (waiting == 0) break;
  }
  if (session == session_) packetStartTick_ = kNoPacketMark;
}

void PacketSerialPort::SetDtr(bool on) {
  if (!connected_) return;
  dtr_ = on;
  if (device_.IsOpen()) device_.SetDtr(on);
}

void PacketSerialPort::SetOnReceivePacket(BytesHandler handler) {
  if (!handler) {
    onReceivePacket_ = nullptr;
    return;
  }
  onReceivePacket_ = [handler = std::move(handler)](std::span<const std::uint8_t> packet,
                                                    PacketEnd) { handler(packet); };
}

// ---- the packet clock ---------------------------------------------------------------------

void PacketSerialPort::WatchDevice() {
  if (watch_ != 0) return;
  watch_ = loop_.WatchReadable(device_.Fd(), [this] { OnReadable(); });
}

void PacketSerialPort::StopWatching() {
  if (watch_ == 0) return;
  loop_.Unwatch(watch_);
  watch_ = 0;
}

std::size_t PacketSerialPort::PacketLimit() const {
  return packetSize_ > 0 ? static_cast<std::size_t>(packetSize_) : buffer_.size();
}

std::size_t PacketSerialPort::Room() const {
  const std::size_t limit = PacketLimit();
  return gathered_ < limit ? limit - gathered_ : 0;
}

std::int32_t PacketSerialPort::PauseBeforeCut() const {
  if (packetTimeout_ <= 0) return -1;
  return std::max<std::int32_t>(1, packetTimeout_ / 2);
}

void PacketSerialPort::OnReadable() {
  // Everything that waits, a packet's room at a time: a backlog from a held-up program goes
  // out as full packets at once, and what is left starts the clock.
  const std::uint64_t session = session_;
  for (;;) {
    const std::size_t room = Room();
    const std::size_t before = gathered_;
    if (!ReadArrivals(room) || session != session_) return;
    const std::size_t got = gathered_ - before;
    if (got == 0) return;
    Gathered(got);
    if (session != session_ || got < room) return;
  }
}

// Reads up to `most` bytes behind those gathered. False when the device went away (it is
// then closed and reported).
bool PacketSerialPort::ReadArrivals(std::size_t most) {
  if (most == 0 || !device_.IsOpen()) return true;
  std::size_t got = 0;
  const auto error = device_.Read(buffer_.data() + gathered_, most, got);
  if (IsGone(error)) {
    OnDeviceLost(error);
    return false;
  }
  if (error || got == 0) return true;  // a failed read delivers nothing
  gathered_ += got;
  lastArrivalTick_ = clock_.TickMs();
  return true;
}

// `got` bytes were just read behind the ones gathered before.
void PacketSerialPort::Gathered(std::size_t got) {
  // Bytes came: the line is not quiet.
  StopQuietWatch();
  if (packetSize_ < 0 || gathered_ >= PacketLimit()) {
    // A full packet goes at once (in raw mode, whatever came); the next byte starts a fresh
    // clock.
    StopPacketClock();
    if (DeliverGathered(PacketEnd::kCut)) ArmQuietWatch();
    return;
  }
  if (gathered_ > got) return;
  // The first byte since the last delivery starts the packet clock.
  packetStartTick_ = lastArrivalTick_;
  if (packetTimeout_ > 0) {
    packetTimer_ =
        loop_.StartTimer(static_cast<std::uint32_t>(packetTimeout_), [this] { OnPacketClock(); });
  }
}

void PacketSerialPort::OnPacketClock() {
  StopPacketClock();
  const std::uint64_t session = session_;
  // Bytes that arrived while the program was held up belong to this packet too.
  const std::size_t before = gathered_;
  if (!ReadArrivals(Room()) || session != session_) return;
  if (gathered_ == 0) return;
  const auto since = static_cast<std::int64_t>(clock_.TickMs() - lastArrivalTick_);
  const PacketEnd end =
      gathered_ > before || since < PauseBeforeCut() ? PacketEnd::kCut : PacketEnd::kPause;
  if (packetMode_ == rodirazid::PacketMode::kDrop) {
    gathered_ = 0;
    packetStartTick_ = kNoPacketMark;
    return;
  }
  if (DeliverGathered(end)) ArmQuietWatch();
}

void PacketSerialPort::StopPacketClock() {
  if (packetTimer_ == 0) return;
  loop_.KillTimer(packetTimer_);
  packetTimer_ = 0;
}

bool PacketSerialPort::DeliverGathered(PacketEnd end) {
  const std::uint64_t session = session_;
  const std::size_t size = gathered_;
  gathered_ = 0;
  packetStartTick_ = kNoPacketMark;
  // More than PacketSize only when it was made smaller meanwhile.
  for (std::size_t at = 0; at < size && session == session_;) {
    const std::size_t n = std::min(size - at, PacketLimit());
    Deliver(at, n, at + n == size ? end : PacketEnd::kCut);
    at += n;
  }
  return session == session_ && connected_ && gathered_ == 0;
}

void PacketSerialPort::Deliver(std::size_t offset, std::size_t size, PacketEnd end) {
  quietOwed_ = true;
  if (!onReceivePacket_) return;
  // A failure in the handler must not stop the port; it is shown and the next packet goes on.
  try {
    onReceivePacket_(std::span<const std::uint8_t>(buffer_.data() + offset, size), end);
  } catch (const std::exception& e) {
    Report(std::string("Ошибка при обработке пакета: ") + e.what());
  } catch (...) {
    Report("Ошибка при обработке пакета.");
  }
}

// ---- the quiet line ----------------------------------------------------------------------

void PacketSerialPort::ArmQuietWatch() {
  StopQuietWatch();
  if (!quietOwed_ || !onLineQuiet_ || packetTimeout_ <= 0) return;
  // Due just after PacketTimeout ms have passed since bytes last arrived.
  const std::uint32_t since = clock_.TickMs() - lastArrivalTick_;
  const auto timeout = static_cast<std::uint32_t>(packetTimeout_);
  const std::uint32_t delay = since > timeout ? 1 : timeout + 1 - since;
  quietTimer_ = loop_.StartTimer(delay, [this] { CheckQuiet(); });
}

void PacketSerialPort::StopQuietWatch() {
  if (quietTimer_ == 0) return;
  loop_.KillTimer(quietTimer_);
  quietTimer_ = 0;
}

void PacketSerialPort::CheckQuiet() {
  StopQuietWatch();
  if (!connected_ || !device_.IsOpen()) return;
  // Bytes gathered for a packet are not quiet; their delivery arms the watch again.
  if (packetTimer_ != 0 || gathered_ > 0) return;
  // Nor are bytes that wait while the program was held up: reading them arms it again.
  std::size_t n = 0;
  if (!device_.BytesWaiting(n) && n > 0) return;
  if (clock_.TickMs() - lastArrivalTick_ <= static_cast<std::uint32_t>(packetTimeout_)) {
    return ArmQuietWatch();
  }
  NotifyQuiet();
}

void PacketSerialPort::NotifyQuiet() {
  if (!quietOwed_) return;
  quietOwed_ = false;
  if (!onLineQuiet_) return;
  try {
    onLineQuiet_();
  } catch (const std::exception& e) {
    Report(std::string("Ошибка при обработке пакета: ") + e.what());
  } catch (...) {
    Report("Ошибка при обработке пакета.");
  }
}

// ---- a device that goes away ------------------------------------------------------------

void PacketSerialPort::OnDeviceLost(std::error_code error) {
  StopPacketClock();
  StopWatching();
  StopQuietWatch();
  device_.Close();
  ++session_;
  if (reopenTimer_ == 0) {
    reopenTimer_ = loop_.StartTimer(reopenInterval_, [this] { TryReopen(); });
  }
  // What had arrived goes out; whatever still waited went with the device.
  DeliverGathered(PacketEnd::kCut);
  Report("Порт " + ShownName() + " потерян: " + ReasonText(error) +
         ". Попытка открыть его снова каждые " + IntervalText(reopenInterval_) + ".");
  // The line broke off: nothing more can complete what was delivered.
  NotifyQuiet();
}

void PacketSerialPort::TryReopen() {
  if (!connected_ || device_.IsOpen()) return;
  try {
    if (device_.Open(ResolveDeviceName(connectedName_, settingsPath_))) return;
    // No purge: what the receiver sent since the device came back is kept.
    if (!ApplyLineSettings(false)) {
      device_.Close();
      return;
    }
    if (dtr_) device_.SetDtr(*dtr_);
  } catch (const std::exception&) {
    if (device_.IsOpen()) device_.Close();
    return;
  }
  loop_.KillTimer(reopenTimer_);
  reopenTimer_ = 0;
  ++session_;
  WatchDevice();
  Report("Порт " + ShownName() + " снова доступен.");
}

std::string PacketSerialPort::ShownName() const {
  const std::string prefix = "\\\\.\\";
  if (connectedName_.rfind(prefix, 0) == 0) return connectedName_.substr(prefix.size());
  return connectedName_;
}

void PacketSerialPort::Report(const std::string& text) {
  if (onStatus_) onStatus_(text);
}

}  // namespace rodirazid
