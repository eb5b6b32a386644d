#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/forwarding_ui.h"
#include "core/driver_view.h"
#include "core/status_figures.h"
#include "driver/program.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "service/directory_lock.h"
#include "service/health.h"
#include "service/service_notifier.h"
#include "service/status_server.h"

namespace rodirazid {

// The settings of the health endpoint: [Status] Listen in rodirazid.ini. Empty: off.
inline constexpr const char* kStatusSection = "Status";
inline constexpr const char* kStatusListenKey = "Listen";

// What the program shows of itself to a service manager and to monitoring: the health
// figures (published from the window's figures), the service manager's notifications with
// the watchdog, and the health endpoint when the settings ask for it. Main thread only.
class Supervision {
 public:
  // A line for standard error only (the journal): the window does not show these.
  using JournalSink =
      std::function<void(const std::string& text, StatusLevel level, const std::string& reason)>;

  Supervision(MainLoop& loop, const Clock& clock, const DriverCounters& counters,
              JournalSink journal);
  ~Supervision();
  Supervision(const Supervision&) = delete;
  Supervision& operator=(const Supervision&) = delete;

  // The window's figures as the tick shows them.
  void ShowFigures(const StatusFigures& figures);
  // Start-up is over (settings read, links started): the health endpoint opens when
  // [Status] Listen of `settingsPath` names an address, and the service manager hears READY.
  void Started(const std::string& settingsPath);
  // The orderly end begins: the service manager hears STOPPING.
  void Stopping();
  // Closes the health endpoint; call before the counters go away.
  void Stop();

  const HealthBoard& board() const { return board_; }
  // The endpoint, while it listens; else null.
  const StatusServer* server() const { return server_.get(); }

 private:
  void StartServer(const std::string& settingsPath);

  HealthBoard board_;
  ServiceNotifier notifier_;
  JournalSink journal_;
  std::unique_ptr<StatusServer> server_;
};

// Hands the window's figures to the supervision as well as to the window.
class SupervisedUi final : public ForwardingUi {
 public:
  explicit SupervisedUi(DriverUi& next) : ForwardingUi(next) {}
  void SetSupervision(Supervision* supervision) { supervision_ = supervision; }
  void ShowFigures(const StatusFigures& figures) override;

 private:
  Supervision* supervision_ = nullptr;
};

// The line that opens the journal of every start: version, settings file, station and CSM
// ports with their devices, server, spool directory.
std::string StartupLine(const ProgramPaths& paths);

// Keeps a second copy of the program out of the working directory, and out of the spool
// directory when that is another existing one. Empty when both locks are held; otherwise the
// line that tells why this copy cannot run.
std::string LockDirectories(const ProgramPaths& paths, DirectoryLock& work, DirectoryLock& spool);

}  // namespace rodirazid
