#include "station/packet_cutter.h"

#include <algorithm>
#include <exception>

namespace rodirazid {

std::int32_t PauseBeforeCut(std::int32_t packetTimeout) {
  if (packetTimeout <= 0) return -1;
  return std::max<std::int32_t>(1, packetTimeout / 2);
}

PacketCutter::PacketCutter(SerialDevice& device, const Clock& clock, MainLoop& loop,
                           const Shape& shape)
    : device_(device), clock_(clock), loop_(loop), shape_(shape) {}

PacketCutter::~PacketCutter() {
  StopPacketClock();
  StopWatching();
  StopQuietWatch();
}

// ---- the line as the port opens and closes it ---------------------------------------------

void PacketCutter::LineOpened() {
  quietOwed_ = false;
  gathered_ = 0;
  ++session_;
  open_ = true;
  WatchDevice();
}

void PacketCutter::LineResumed() {
  ++session_;
  WatchDevice();
}

void PacketCutter::Halt() {
  StopPacketClock();
  StopWatching();
  StopQuietWatch();
  ++session_;
}

void PacketCutter::LineClosed() {
  open_ = false;
  gathered_ = 0;
  // The line has closed: nothing more can complete what was delivered.
  NotifyQuiet();
}

void PacketCutter::LineBroke(const std::function<void()>& tell) {
  // What had arrived goes out; whatever still waited went with the device.
  DeliverGathered(PacketEnd::kCut);
  tell();
  // The line broke off: nothing more can complete what was delivered.
  NotifyQuiet();
}

void PacketCutter::Purged() {
  StopPacketClock();
  gathered_ = 0;
  packetStartTick_ = kNoPacketMark;
}

void PacketCutter::Drain() {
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

// ---- the packet clock ---------------------------------------------------------------------

void PacketCutter::WatchDevice() {
  if (watch_ != 0) return;
  watch_ = loop_.WatchReadable(device_.Fd(), [this] { OnReadable(); });
}

void PacketCutter::StopWatching() {
  if (watch_ == 0) return;
  loop_.Unwatch(watch_);
  watch_ = 0;
}

std::size_t PacketCutter::PacketLimit() const {
  return shape_.packetSize > 0 ? static_cast<std::size_t>(shape_.packetSize) : buffer_.size();
}

std::size_t PacketCutter::Room() const {
  const std::size_t limit = PacketLimit();
  return gathered_ < limit ? limit - gathered_ : 0;
}

void PacketCutter::OnReadable() {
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

// Reads up to `most` bytes behind those gathered. False when the device went away (the port
// has closed it and told the operator by then).
bool PacketCutter::ReadArrivals(std::size_t most) {
  if (most == 0 || !device_.IsOpen()) return true;
  std::size_t got = 0;
  const auto error = device_.Read(buffer_.data() + gathered_, most, got);
  if (error == std::errc::no_such_device) {
    if (onLost_) onLost_(error);
    return false;
  }
  if (error || got == 0) return true;  // a failed read delivers nothing
  gathered_ += got;
  lastArrivalTick_ = clock_.TickMs();
  return true;
}

// `got` bytes were just read behind the ones gathered before.
void PacketCutter::Gathered(std::size_t got) {
  // Bytes came: the line is not quiet.
  StopQuietWatch();
  if (shape_.packetSize < 0 || gathered_ >= PacketLimit()) {
    // A full packet goes at once (in raw mode, whatever came); the next byte starts a fresh
    // clock.
    StopPacketClock();
    if (DeliverGathered(PacketEnd::kCut)) ArmQuietWatch();
    return;
  }
  if (gathered_ > got) return;
  // The first byte since the last delivery starts the packet clock.
  packetStartTick_ = lastArrivalTick_;
  if (shape_.packetTimeout > 0) {
    packetTimer_ = loop_.StartTimer(static_cast<std::uint32_t>(shape_.packetTimeout),
                                    [this] { OnPacketClock(); });
  }
}

void PacketCutter::OnPacketClock() {
  StopPacketClock();
  const std::uint64_t session = session_;
  // Bytes that arrived while the program was held up belong to this packet too.
  const std::size_t before = gathered_;
  if (!ReadArrivals(Room()) || session != session_) return;
  if (gathered_ == 0) return;
  const auto since = static_cast<std::int64_t>(clock_.TickMs() - lastArrivalTick_);
  const PacketEnd end = gathered_ > before || since < PauseBeforeCut(shape_.packetTimeout)
                            ? PacketEnd::kCut
                            : PacketEnd::kPause;
  if (shape_.packetMode == PacketMode::kDrop) {
    gathered_ = 0;
    packetStartTick_ = kNoPacketMark;
    return;
  }
  if (DeliverGathered(end)) ArmQuietWatch();
}

void PacketCutter::StopPacketClock() {
  if (packetTimer_ == 0) return;
  loop_.KillTimer(packetTimer_);
  packetTimer_ = 0;
}

bool PacketCutter::DeliverGathered(PacketEnd end) {
  const std::uint64_t session = session_;
  const std::size_t size = gathered_;
  gathered_ = 0;
  packetStartTick_ = kNoPacketMark;
  // More than packetSize only when it was made smaller meanwhile.
  for (std::size_t at = 0; at < size && session == session_;) {
    const std::size_t n = std::min(size - at, PacketLimit());
    Deliver(at, n, at + n == size ? end : PacketEnd::kCut);
    at += n;
  }
  return session == session_ && open_ && gathered_ == 0;
}

void PacketCutter::Deliver(std::size_t offset, std::size_t size, PacketEnd end) {
  quietOwed_ = true;
  if (!onPacket_) return;
  // A failure in the handler must not stop the port; it is shown and the next packet goes on.
  try {
    onPacket_(std::span<const std::uint8_t>(buffer_.data() + offset, size), end);
  } catch (const std::exception& e) {
    Report(std::string("Ошибка при обработке пакета: ") + e.what());
  } catch (...) {
    Report("Ошибка при обработке пакета.");
  }
}

// ---- the quiet line ----------------------------------------------------------------------

void PacketCutter::ArmQuietWatch() {
  StopQuietWatch();
  if (!quietOwed_ || !onLineQuiet_ || shape_.packetTimeout <= 0) return;
  // Due just after packetTimeout ms have passed since bytes last arrived.
  const std::uint32_t since = clock_.TickMs() - lastArrivalTick_;
  const auto timeout = static_cast<std::uint32_t>(shape_.packetTimeout);
  const std::uint32_t delay = since > timeout ? 1 : timeout + 1 - since;
  quietTimer_ = loop_.StartTimer(delay, [this] { CheckQuiet(); });
}

void PacketCutter::StopQuietWatch() {
  if (quietTimer_ == 0) return;
  loop_.KillTimer(quietTimer_);
  quietTimer_ = 0;
}

void PacketCutter::CheckQuiet() {
  StopQuietWatch();
  if (!open_ || !device_.IsOpen()) return;
  // Bytes gathered for a packet are not quiet; their delivery arms the watch again.
  if (packetTimer_ != 0 || gathered_ > 0) return;
  // Nor are bytes that wait while the program was held up: reading them arms it again.
  std::size_t n = 0;
  if (!device_.BytesWaiting(n) && n > 0) return;
  if (clock_.TickMs() - lastArrivalTick_ <= static_cast<std::uint32_t>(shape_.packetTimeout)) {
    return ArmQuietWatch();
  }
  NotifyQuiet();
}

void PacketCutter::NotifyQuiet() {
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

void PacketCutter::Report(const std::string& text) {
  if (onReport_) onReport_(text);
}

}  // namespace rodirazid
