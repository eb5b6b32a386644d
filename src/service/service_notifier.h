#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/main_loop.h"

namespace rodirazid {

// What the service manager hears of the program, through sd_notify: READY=1 once it runs,
// a one-line STATUS= whenever the summary changes, WATCHDOG=1 while it makes progress, and
// STOPPING=1 at its orderly end. Outside a service manager (no NOTIFY_SOCKET) it sends
// nothing and arms no timer.
//
// The watchdog: when the manager asks for one (WATCHDOG_USEC), a timer on the main loop runs
// every quarter of that time. That it runs at all shows the main loop turns; each run also
// looks at every worker's turn counter, and sends WATCHDOG=1 only while each of them has
// turned within half the watchdog time. A hung main loop, link thread or outbox writer thus
// ends in a restart by the manager. Main thread only.
class ServiceNotifier {
 public:
  struct Worker {
    std::string name;                      // as the status line names it
    std::function<std::uint64_t()> turns;  // a count the worker raises every turn; any thread
  };
  using Summary = std::function<std::string()>;
  using Report = std::function<void(const std::string&)>;

  // `report` receives a line when a worker stops turning (once per stall).
  ServiceNotifier(MainLoop& loop, const Clock& clock, std::vector<Worker> workers, Summary summary,
                  Report report);
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // Whether a service manager listens.
  bool Supervised() const { return supervised_; }
  // The watchdog time the manager asked for, in ms; 0 when none.
  std::uint32_t WatchdogMs() const { return watchdogMs_; }

  // Settings read and links started: READY=1 with the summary, and the watchdog timer.
  void Ready();
  // Sends the summary when it differs from the last one sent.
  void Refresh();
  // The orderly end: STOPPING=1; no more watchdog.
  void Stopping();

 private:
  struct Watch {
    std::uint64_t turns = 0;
    std::uint32_t changedAt = 0;  // tick of the last change seen
    bool reported = false;
  };

  void Check();
  void Send(const std::string& message);

  MainLoop& loop_;
  const Clock& clock_;
  std::vector<Worker> workers_;
  std::vector<Watch> watches_;
  Summary summary_;
  Report report_;
  const bool supervised_;
  std::uint32_t watchdogMs_ = 0;
  MainLoop::TimerId timer_ = 0;
  std::string lastStatus_;
  bool ready_ = false;
  bool stopping_ = false;
};

}  // namespace rodirazid
