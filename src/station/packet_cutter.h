#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/serial_device.h"
#include "station/packet_end.h"

namespace rodirazid {

// What happens to an incomplete packet at its timeout.
enum class PacketMode : std::uint8_t { kDrop, kDeliver };

// PacketStartTick's value while no packet clock runs.
inline constexpr std::uint32_t kNoPacketMark = 0xFFFFFFFFu;

// How long the line must have been without a byte before a cut for the packet to end at a
// pause: half the packet timeout (at least 1 ms); -1 without a packet timeout.
std::int32_t PauseBeforeCut(std::int32_t packetTimeout);

// The packet clock of the station port: reads what arrives on the open device and cuts it
// into packets, on the main thread. The port opens and closes the device and says when; the
// cutter never does either.
//
// On events: a read watch wakes it when bytes arrive, and it reads them at once into the
// packet buffer. The first byte after nothing was waiting starts the packet clock; exactly
// packetTimeout ms later everything that has arrived goes out as one packet. packetSize bytes
// go out at once as a full packet. Nothing else wakes it: while the line is quiet it holds no
// timer. Each packet comes with how the line stood at the cut (PacketEnd): kPause when no
// byte had come for PauseBeforeCut ms, kCut otherwise (and for full packets).
//
// The line goes quiet when no byte has arrived for more than packetTimeout ms after the last
// packet; the cutter then calls the quiet handler once (also when the line closes), so that
// a consumer that joins packets into messages knows where a run ends.
//
// A handler may make the port close or reopen the device: every step checks afterwards that
// it still reads the same device (a session number changes with each open, close and loss).
// Main thread only.
class PacketCutter {
 public:
  // The port's settings the cutter works by, read whenever it cuts.
  struct Shape {
    std::int16_t packetSize = 256;    // bytes in a full packet; -1: raw mode, every read goes
    std::int32_t packetTimeout = 40;  // ms from a packet's first byte to its delivery; -1: none
    PacketMode packetMode = PacketMode::kDeliver;
  };
  // A packet and how the line stood at its cut; the span is valid during the call only.
  using PacketHandler = std::function<void(std::span<const std::uint8_t>, PacketEnd)>;
  using QuietHandler = std::function<void()>;
  // A read found the device gone: the port closes it (and calls Halt) from inside.
  using LostHandler = std::function<void(std::error_code)>;
  // An operator-readable line about a handler that failed.
  using ReportHandler = std::function<void(const std::string&)>;

  PacketCutter(SerialDevice& device, const Clock& clock, MainLoop& loop, const Shape& shape);
  ~PacketCutter();
  PacketCutter(const PacketCutter&) = delete;
  PacketCutter& operator=(const PacketCutter&) = delete;

  void SetOnPacket(PacketHandler handler) { onPacket_ = std::move(handler); }
  void SetOnLineQuiet(QuietHandler handler) { onLineQuiet_ = std::move(handler); }
  void SetOnLost(LostHandler handler) { onLost_ = std::move(handler); }
  void SetOnReport(ReportHandler handler) { onReport_ = std::move(handler); }

  // The packet buffer's size: also the packet in raw mode. Changed only while the line is
  // closed; bytes gathered are dropped.
  void SetBufferSize(std::size_t size) { buffer_.assign(size, 0); }

  // The port opened the device: a new line, nothing gathered, and the read watch set.
  void LineOpened();
  // The device was reopened after a loss: the read watch is set again.
  void LineResumed();
  // The device is about to close: the packet clock, the quiet watch and the read watch stop.
  // What was gathered is kept (DeliverGathered or LineClosed decide its fate).
  void Halt();
  // The line closed: what was gathered is dropped, and the line counts as quiet.
  void LineClosed();
  // The line broke off: what had arrived goes out (PacketEnd::kCut); then `tell` runs, and
  // the line counts as quiet.
  void LineBroke(const std::function<void()>& tell);
  // The device's queues were purged: bytes read and not delivered go with them.
  void Purged();
  // Delivers what has arrived and what waits on the line now at once, in packets of at most
  // packetSize (PacketEnd::kCut), without waiting for the packet clock.
  void Drain();

  std::uint32_t PacketStartTick() const { return packetStartTick_; }

 private:
  void WatchDevice();
  void StopWatching();
  void OnReadable();
  bool ReadArrivals(std::size_t most);
  void Gathered(std::size_t got);
  void OnPacketClock();
  void StopPacketClock();
  std::size_t PacketLimit() const;
  std::size_t Room() const;
  // Hands over what is gathered, in packets of at most packetSize, `end` with the last. True
  // when the same line is still open and nothing new was gathered meanwhile.
  bool DeliverGathered(PacketEnd end);
  void Deliver(std::size_t offset, std::size_t size, PacketEnd end);
  void ArmQuietWatch();
  void StopQuietWatch();
  void CheckQuiet();
  void NotifyQuiet();
  void Report(const std::string& text);

  SerialDevice& device_;
  const Clock& clock_;
  MainLoop& loop_;
  const Shape& shape_;

  PacketHandler onPacket_;
  QuietHandler onLineQuiet_;
  LostHandler onLost_;
  ReportHandler onReport_;

  std::vector<std::uint8_t> buffer_;  // every packet is gathered at its start
  std::size_t gathered_ = 0;          // bytes read and not yet delivered, at buffer_'s start
  std::uint32_t packetStartTick_ = kNoPacketMark;
  std::uint64_t session_ = 0;          // changes whenever the device opens, closes or is lost
  bool open_ = false;                  // from LineOpened until LineClosed
  MainLoop::TimerId packetTimer_ = 0;  // the packet clock, while bytes are gathered
  MainLoop::WatchId watch_ = 0;
  std::uint32_t lastArrivalTick_ = 0;  // tick of the last read that brought bytes
  bool quietOwed_ = false;             // packets were delivered since the last quiet notice
  MainLoop::TimerId quietTimer_ = 0;
};

}  // namespace rodirazid
