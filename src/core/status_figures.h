#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/clock.h"

namespace rodirazid {

// Counts and times since start that the operator window shows. Each is kept by the component
// that sees the event; the fields are atomic because the server link's thread and the spool
// writers on any thread count too. The window reads them only through a StatusFigures
// snapshot that the driver takes on its 200 ms tick.
//
// The tick runs only while there is something to show: whoever changes a figure (a count
// here, or anything else the window shows) calls Changed(), which wakes the tick once until
// the tick has looked.
struct DriverCounters {
  std::atomic<std::uint64_t> stationRecords{0};   // main thread: each decoded station message
  std::atomic<std::uint64_t> csmRecords{0};       // main thread: each record made from a CSM event
  std::atomic<std::uint64_t> acknowledged{0};     // link thread: records the server answered
  std::atomic<std::uint64_t> spooled{0};          // any thread: records written to spool files
  std::atomic<DateTime> lastStationMessage{0.0};  // main thread; 0 = none since start
  std::atomic<DateTime> lastCsmMessage{0.0};      // main thread; 0 = none since start

  // Custody, kept by the outbox as records move (on whichever of its threads moves them), so
  // no reader ever walks the index.
  std::atomic<std::uint64_t> waiting{0};     // records in custody, not yet acknowledged
  std::atomic<DateTime> oldestWaiting{0.0};  // when the oldest of them was taken in; 0 = none
  std::atomic<std::uint64_t> lost{0};        // records dropped beyond the memory bound
  // The CSM line, kept by the channel thread: data frames answered ACK and NAK.
  std::atomic<std::uint64_t> csmAcked{0};
  std::atomic<std::uint64_t> csmNaked{0};
  // The server link, kept by the link thread.
  std::atomic<std::uint64_t> connections{0};  // connections made (handshake sent) since start
  std::atomic<DateTime> linkChangedAt{0.0};   // when the link last came up or went down
  std::atomic<DateTime> lastValidReply{0.0};  // 0 = none since start
  // Liveness for a supervisor: each worker thread counts the turns of its loop, so a thread
  // that stops turning can be told from one that merely has nothing to do.
  std::atomic<std::uint64_t> linkTurns{0};
  std::atomic<std::uint64_t> writerTurns{0};

  // A figure changed. The first call since the last TakeChanged() calls the wake function.
  // Any thread, also under a component's own lock: the wake function only posts.
  void Changed() {
    if (changed_.exchange(true)) return;  // already marked: a wake is on its way
    std::lock_guard lock(wakeMutex_);
    if (wake_) wake_();
  }
  // Whether anything changed since the last call; clears the mark. The tick's thread.
  bool TakeChanged() { return changed_.exchange(false); }
  bool HasChanged() const { return changed_.load(); }
  // Replaces the wake function. Once this returns, the old one is not running.
  void SetWake(std::function<void()> wake) {
    std::lock_guard lock(wakeMutex_);
    wake_ = std::move(wake);
  }

 private:
  std::atomic<bool> changed_{false};
  std::mutex wakeMutex_;  // held while wake_ runs
  std::function<void()> wake_;
};

enum class StationPortState : std::uint8_t {
  kClosed,    // the operator has not started it (or stopped it)
  kOpen,      // started, device open
  kRetrying,  // started, but the device went away and is being reopened
};

enum class CsmPortState : std::uint8_t {
  kOff,     // [CSM] Enable is 0
  kOpen,    // the port is open
  kFailed,  // it could not be opened, or its line broke off; tried again meanwhile
};

// One consistent picture of the figures, handed to the window at most once per tick.
struct StatusFigures {
  std::string stationPort;  // "COM3"; empty when none was chosen
  StationPortState stationState = StationPortState::kClosed;
  bool stationSilent = false;  // started, and silent beyond StationTimeout
  DateTime lastStationMessage = 0.0;
  std::string csmPort;  // "COM4"
  CsmPortState csmState = CsmPortState::kOff;
  DateTime lastCsmMessage = 0.0;
  bool serverLinkUp = false;
  std::uint64_t stationRecords = 0;
  std::uint64_t csmRecords = 0;
  std::uint64_t acknowledged = 0;
  std::uint64_t spooled = 0;
  std::size_t spoolDepth = 0;  // records waiting on disk for the server

  bool operator==(const StatusFigures&) const = default;
};

}  // namespace rodirazid
