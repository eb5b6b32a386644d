#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/status_figures.h"
#include "platform/clock.h"

namespace rodirazid {

// The figures an administrator watches from outside, as one picture taken for one request.
// Ages are in seconds; a source that has not been heard from since start counts from the
// start, so "no reply for more than a minute" holds for a server that never answered.
struct HealthFigures {
  std::string version;
  double uptimeSeconds = 0;

  bool serverLinkUp = false;
  std::uint64_t connections = 0;  // connections made since start
  double lastReplyAgeSeconds = 0;

  std::string stationPort;
  StationPortState stationState = StationPortState::kClosed;
  bool stationSilent = false;
  double stationAgeSeconds = 0;  // since the last station message
  std::string csmPort;
  CsmPortState csmState = CsmPortState::kOff;
  double csmAgeSeconds = 0;  // since the last message from the CSM

  std::uint64_t stationRecords = 0;
  std::uint64_t csmRecords = 0;
  std::uint64_t delivered = 0;
  std::uint64_t spooled = 0;
  std::uint64_t waiting = 0;
  double oldestWaitingAgeSeconds = 0;  // 0 when nothing waits
  std::uint64_t lost = 0;
  std::uint64_t csmAcked = 0;
  std::uint64_t csmNaked = 0;
  std::vector<std::pair<std::int32_t, std::uint64_t>> errorLogLines;  // number, lines

  std::uint64_t statusRefused = 0;  // health requests turned away (too many at once)
};

// Where the health figures come from: the counters, which their owners keep as atomics on
// whatever thread counts, and the main thread's last picture of the ports and the link, which
// it publishes whenever the window's figures change. Reading takes no lock that any part of
// the record path holds, so a request can never hold up a record. Publish: main thread;
// Collect: any thread.
class HealthBoard {
 public:
  HealthBoard(const DriverCounters& counters, const Clock& clock, std::string version);

  void Publish(const StatusFigures& figures);
  HealthFigures Collect() const;

 private:
  const DriverCounters& counters_;
  const Clock& clock_;
  const std::string version_;
  const std::uint32_t startTick_;
  mutable std::mutex mutex_;  // guards figures_; held only to copy them
  StatusFigures figures_;
};

// The figures in the Prometheus text exposition format (version 0.0.4).
std::string PrometheusText(const HealthFigures& f);
// The figures as one JSON object.
std::string StatusJson(const HealthFigures& f);
// One line for the service manager's status: server link, station port, CSM, waiting records.
std::string StatusSummary(const HealthFigures& f);

}  // namespace rodirazid
