#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "core/event_record.h"
#include "core/status_figures.h"
#include "platform/clock.h"

namespace rodirazid {

// Values of CsmLinkState.
enum : std::uint8_t {
  kCsmLinkUnknown = 0,
  kCsmLinkOpened = 1,
  kCsmLinkBroken = 2,
  kCsmLinkSuspended = 3,
  kCsmLinkRestored = 255,
};

// What the server link's handshake reports of the main thread's state: the chosen station
// port, whether it is open, and FirstNumber. The main thread keeps this copy up to date; the
// link thread reads one consistent snapshot.
class PortReport {
 public:
  struct Snapshot {
    std::string chosenPort;
    bool stationPortOpen = false;
    std::int32_t firstNumber = 0;
  };
  Snapshot Get() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
  }
  void SetChosenPort(std::string port) {
    std::lock_guard lock(mutex_);
    snapshot_.chosenPort = std::move(port);
  }
  void SetStationPortOpen(bool open) {
    std::lock_guard lock(mutex_);
    snapshot_.stationPortOpen = open;
  }
  void SetFirstNumber(std::int32_t n) {
    std::lock_guard lock(mutex_);
    snapshot_.firstNumber = n;
  }

 private:
  mutable std::mutex mutex_;
  Snapshot snapshot_;
};

// The state the main window keeps for several subsystems. Main thread only, except the port
// report and the counters, which say so.
struct DriverState {
  std::string StartDir;               // current directory at start
  std::int32_t FirstNumber = 0;       // [main] FirstNumber
  std::string PathForSoob;            // [main] PathForSoob
  std::string ClosePassword;          // five digits
  std::string ChosenPort;             // "COM3"; the link reads it through `portReport`
  TEventRecord CurrentEvent;          // the last decoded station message
  std::int32_t StationGlyphStep = 0;  // 0, then 1..16
  std::uint8_t CsmLinkState = kCsmLinkUnknown;
  std::int32_t ServerGlyphStep = 0;  // 0..16
  DateTime LastStationPacketTime = 0.0;
  bool StationLinkUp = false;
  double StationTimeout = 0.0;  // days; 0 = the silence watch is off

  PortReport portReport;    // shared with the server-link thread
  DriverCounters counters;  // atomic: counted on the main, link and spooling threads
};

// One step of the activity glyph: after 16 comes 1.
inline std::int32_t NextActivityStep(std::int32_t step) { return step + 1 > 16 ? 1 : step + 1; }
// One step of the server glyph: after 16 comes 0.
inline std::int32_t NextServerStep(std::int32_t step) { return step + 1 > 16 ? 0 : step + 1; }

}  // namespace rodirazid
