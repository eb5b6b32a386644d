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
    case Handshake::kNone: return RtsMode::kOff;
    case Handshake::kRtsOn: return RtsMode::kOn;
    case Handshake::kRtsCts: return RtsMode::kHandshake;
    case Handshake::kRtsToggle: return RtsMode::kToggle;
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
  gridStart_ = clock_.TickMs();
  gridInterval_ = pollInterval_;
  ++session_;
  connected_ = true;
  WatchDevice();
  return true;
}

void PacketSerialPort::Disconnect() {
  StopPolling();
  StopWatching();
  StopQuietWatch();
  if (reopenTimer_ != 0) {
    loop_.KillTimer(reopenTimer_);
    reopenTimer_ = 0;
  }
  if (device_.IsOpen()) device_.Close();
  if (connected_) ++session_;
  connected_ = false;
  // The line has closed: nothing more can complete what was delivered.
  NotifyQuiet();
}

void PacketSerialPort::Drain() {
  if (!connected_ || !device_.IsOpen()) return;
  const std::uint64_t session = session_;
  std::size_t n = 0;
  if (device_.BytesWaiting(n) || n == 0) return;
  // Only what waits now: bytes that keep coming must not hold the stop up.
  const std::size_t chunk =
      packetSize_ > 0 ? static_cast<std::size_t>(packetSize_) : buffer_.size();
  while (n > 0 && session == session_) {
    std::size_t got = 0;
    if (device_.Read(buffer_.data(), std::min(n, chunk), got) || got == 0) break;
    n -= std::min(n, got);
    Deliver(got);
  }
  if (session == session_) packetStartTick_ = kNoPacketMark;
}

void PacketSerialPort::SetDtr(bool on) {
  if (!connected_) return;
  dtr_ = on;
  if (device_.IsOpen()) device_.SetDtr(on);
}

// ---- the poll ---------------------------------------------------------------------------

void PacketSerialPort::WatchDevice() {
  if (watch_ != 0) return;
  watch_ = loop_.WatchReadable(device_.Fd(), [this] { OnReadable(); });
}

void PacketSerialPort::StopWatching() {
  if (watch_ == 0) return;
  loop_.Unwatch(watch_);
  watch_ = 0;
}

void PacketSerialPort::OnReadable() {
  // The watch stands down while the poll timer runs: bytes stay queued until the packet
  // clock runs out, and a level-triggered watch would fire all that time.
  StopWatching();
  StartPolling();
}

void PacketSerialPort::StartPolling() {
  if (pollTimer_ != 0) return;
  // The next poll falls where a timer started at Connect would have ticked next; the polls
  // skipped meanwhile would have found nothing to do.
  const std::uint32_t elapsed = clock_.TickMs() - gridStart_;
  const std::uint32_t delay = gridInterval_ - elapsed % gridInterval_;
  if (delay == gridInterval_) {
    pollTimer_ = loop_.StartTimer(gridInterval_, [this] { Poll(); });
    return;
  }
  pollTimer_ = loop_.StartTimer(delay, [this] {
    loop_.KillTimer(pollTimer_);
    pollTimer_ = loop_.StartTimer(gridInterval_, [this] { Poll(); });
    Poll();
  });
}

void PacketSerialPort::StopPolling() {
  if (pollTimer_ == 0) return;
  loop_.KillTimer(pollTimer_);
  pollTimer_ = 0;
}

void PacketSerialPort::Poll() {
  if (!device_.IsOpen()) return;
  const std::uint64_t session = session_;

  std::size_t n = 0;
  if (auto error = device_.BytesWaiting(n)) {
    if (IsGone(error)) return OnDeviceLost(error);
    n = 0;  // a failed query counts as an empty queue
  }
  if (n > 0) lastSeenTick_ = clock_.TickMs();

  // Reads only while the device this poll started with is still open: the packet handler
  // may have disconnected. A read that cannot be made counts as a failed one.
  auto read = [&](std::size_t count, std::size_t& got) -> bool {
    got = 0;
    if (session != session_) return false;
    const auto error = device_.Read(buffer_.data(), count, got);
    if (IsGone(error)) {
      OnDeviceLost(error);
      return false;
    }
    return !error;
  };

  if (packetSize_ < 0) {
    // Raw mode: whatever waits, a buffer at a time.
    std::size_t got = 0;
    if (n > 0 && read(std::min(n, buffer_.size()), got) && got > 0) Deliver(got);
  } else if (n >= static_cast<std::size_t>(packetSize_)) {
    const auto size = static_cast<std::size_t>(packetSize_);
    const auto transfer = static_cast<std::uint32_t>(PacketTransferTime());
    while (n >= size) {
      std::size_t got = 0;
      if (read(size, got) && got > 0) Deliver(got);
      // The mark moves on by one packet's time on the line, also when none is set, so that
      // the bytes left over are judged by the unsigned elapsed time below.
      packetStartTick_ += transfer;
      n -= size;
      if (n == 0) packetStartTick_ = kNoPacketMark;
    }
  } else {
    const std::uint32_t now = clock_.TickMs();
    if (packetTimeout_ > 0 && packetStartTick_ != kNoPacketMark &&
        now - packetStartTick_ > static_cast<std::uint32_t>(packetTimeout_)) {
      std::size_t got = 0;
      if (read(n, got) && packetMode_ == rodirazid::PacketMode::kDeliver && got > 0) {
        Deliver(got);
      }
      packetStartTick_ = kNoPacketMark;
    } else if (n > 0 && packetStartTick_ == kNoPacketMark) {
      packetStartTick_ = now;
    }
  }

  // Nothing waits for the clock any more: let the device's read watch wake the next poll.
  if (session == session_ && packetStartTick_ == kNoPacketMark) {
    StopPolling();
    WatchDevice();
    ArmQuietWatch();
  }
}

void PacketSerialPort::Deliver(std::size_t size) {
  quietOwed_ = true;
  if (!onReceivePacket_) return;
  // A failure in the handler must not stop the poll; it is shown and the next packet goes on.
  try {
    onReceivePacket_(std::span<const std::uint8_t>(buffer_.data(), size));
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
  // Due just after PacketTimeout ms have passed since bytes were last seen.
  const std::uint32_t since = clock_.TickMs() - lastSeenTick_;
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
  // Bytes that are waiting, or a packet clock that runs, are not quiet; the polls that
  // handle them arm the watch again when they are done.
  if (pollTimer_ != 0 || packetStartTick_ != kNoPacketMark) return;
  std::size_t n = 0;
  if (!device_.BytesWaiting(n) && n > 0) return;
  if (clock_.TickMs() - lastSeenTick_ <= static_cast<std::uint32_t>(packetTimeout_)) {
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
  StopPolling();
  StopWatching();
  StopQuietWatch();
  device_.Close();
  // Whatever was waiting went with the device; the reopened one starts a fresh clock.
  packetStartTick_ = kNoPacketMark;
  ++session_;
  if (reopenTimer_ == 0) {
    reopenTimer_ = loop_.StartTimer(reopenInterval_, [this] { TryReopen(); });
  }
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
  packetStartTick_ = kNoPacketMark;
  gridStart_ = clock_.TickMs();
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
