#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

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

// One record in the window's table of the last alarms, decoded from the record's bytes.
struct AlarmRow {
  DateTime time = 0.0;   // the event time the record carries
  bool fromCsm = false;  // made from a CSM event; otherwise from a station message
  std::int32_t object = 0;
  std::string code;        // the event code as the record carries it
  std::string detail;      // the record's other fields, in words
  bool delivered = false;  // the server has acknowledged it

  bool operator==(const AlarmRow&) const = default;
};

// The line at the top of the window, which the tray icon's look follows: every problem that
// stands now, worst first, each in words with how long it has lasted.
struct HealthLine {
  std::vector<std::string> problems;  // empty: everything is fine

  bool Ok() const { return problems.empty(); }
  bool operator==(const HealthLine&) const = default;
};

// One consistent picture of the figures, handed to the window at most once per tick.
struct StatusFigures {
  std::string stationPort;    // "COM3"; empty when none was chosen
  std::string stationDevice;  // the device the name stands for ("/dev/ttyUSB0")
  StationPortState stationState = StationPortState::kClosed;
  bool stationSilent = false;        // started, and silent beyond StationTimeout
  DateTime stationQuietSince = 0.0;  // the latest station message, or the port's start
  DateTime lastStationMessage = 0.0;
  std::string csmPort;  // "COM4"
  CsmPortState csmState = CsmPortState::kOff;
  std::uint8_t csmLinkState = 0;  // the CSM session: CsmLinkState
  DateTime lastCsmAlarm = 0.0;    // when the latest record made from a CSM event came in
  std::string serverAddress;      // "127.0.0.1:12543"
  bool serverLinkUp = false;
  DateTime serverSince = 0.0;     // since when the link is up, or down
  DateTime lastValidReply = 0.0;  // 0 = not known
  std::uint64_t stationRecords = 0;
  std::uint64_t csmRecords = 0;
  std::uint64_t acknowledged = 0;
  std::uint64_t spooled = 0;
  std::uint64_t waiting = 0;     // records in custody the server has not acknowledged yet
  DateTime oldestWaiting = 0.0;  // when the oldest of them came in; 0 = not known
  std::uint64_t lost = 0;        // records dropped beyond the memory bound
  std::vector<AlarmRow> alarms;  // the last alarms, newest first
  HealthLine health;

  bool operator==(const StatusFigures&) const = default;
};

}  // namespace rodirazid
