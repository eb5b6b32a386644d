#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/driver_state.h"
#include "core/record_link.h"
#include "driver/driver_ui.h"
#include "driver/health.h"
#include "driver/recent_alarms.h"
#include "driver/station_port_control.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "station/packet_port.h"

namespace rodirazid {

// Operator texts.
inline constexpr const char* kCsmPortBusyText = "Порт уже занят. Смените его.";
inline constexpr const char* kWrongCloseText = "Не правильный пароль.";

// The non-visual half of the main window: runs start-up, the close request, the 200 ms
// timer, the station silence watch, the health line and the window's figures; the port
// controls are its StationPortControl's. The timer is armed only while it has work: after a
// change of the window's figures (DriverCounters::Changed, from any thread), for as long as
// the silence watch runs, and while the health line shows how long a problem has lasted.
// Operator actions are status lines. It reaches the screen only through DriverUi and the
// other components through the references it is given, so the whole of it runs in tests
// with fakes. Main thread only, except RecordAdmitted and RecordAcknowledged.
class Driver {
 public:
  struct Parts {
    PacketSerialPort& stationPort;
    RecordLink& serverLink;                 // port status reports; its up flag
    std::function<void()> startServerLink;  // start-up: let the link thread run
    std::function<void()> startCsm;         // start-up: delivery on, client started; throws
    std::string csmSettingsPath = {};       // the file holding [CSM], checked at start
  };

  // The CSM port's name and state for the window's figures, from the CSM path.
  using CsmPortSource = std::function<std::pair<std::string, CsmPortState>()>;

  Driver(DriverState& state, const Clock& clock, MainLoop& loop, DriverUi& ui, Parts parts,
         std::string errorLogPath, std::uint64_t passwordSeed);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The start-up steps, in order; then the unattended start when [main] AutoStart asks.
  // Reads "rodirazid.ini" from state.StartDir, which the caller sets.
  void Start();

  // A request to close the main window. True when the close password was given: the
  // station port is closed and the program may end.
  bool RequestClose();
  // The end without the password (system shutdown, service stop): as after an accepted one.
  void EndProgram();

  // The operator's controls of the station port (see StationPortControl).
  void StartOrStopStation() { ports_.StartOrStop(); }
  void ScanPorts() { ports_.ScanPorts(); }
  void ChoosePort() { ports_.ChoosePort(); }
  bool StationRunning() const { return ports_.Running(); }

  // A keep-alive of the CSM: the CSM glyph's bars move one step.
  void CsmTraffic();

  // Records as they move, for the table of the last alarms: one taken into custody, one the
  // server acknowledged. Any thread; the tick takes them over on the main thread.
  void RecordAdmitted(std::uint32_t typeCode, std::span<const std::uint8_t> bytes);
  void RecordAcknowledged(std::uint32_t typeCode, std::span<const std::uint8_t> bytes);

  // Without one the CSM port counts as off.
  void SetCsmPortSource(CsmPortSource source) { csmPort_ = std::move(source); }

  // One tick of the 200 ms timer: the station silence watch, then the window's figures when
  // any has changed. The timer stops after a tick when nothing changed meanwhile and neither
  // the silence watch nor a duration on the health line needs it.
  void Tick();
  // Whether the 200 ms timer is armed.
  bool TickArmed() const { return tickTimer_ != 0; }
  // The figures as they stand now, with the health line of the last tick.
  StatusFigures Figures() const;

  static constexpr std::uint32_t kTickMs = 200;
  // Records reported by other threads and not yet taken over by the tick are kept up to this
  // many (the newest); the table shows only the last RecentAlarms::kRows anyway.
  static constexpr std::size_t kMaxRecordReports = 4096;

 private:
  std::string SettingsPath() const;
  void WarnIfSpoolDirectoryMissing();
  void CheckSettingsFile(const std::string& path);
  // The station port has just opened: the silence watch counts from now.
  void WatchSilenceFromNow();
  void WatchStation();
  void TakeRecordReports();
  // The server's address and since when the link is in its state, looked at on each change.
  void ObserveServer(DateTime now);
  void PublishFigures();
  // Arms the tick when a change waits to be shown or the tick has work of its own.
  void ArmTick();
  void StopTick();
  // A duration on the health line, or the silence watch (a limit is set and the station port
  // is started).
  bool TickNeeded() const;

  DriverState& state_;
  const Clock& clock_;
  MainLoop& loop_;
  DriverUi& ui_;
  Parts parts_;
  const std::string errorLogPath_;
  const std::uint64_t passwordSeed_;
  MainLoop::TimerId tickTimer_ = 0;
  bool silenceShown_ = false;
  std::int32_t csmGlyphStep_ = 0;  // 0, then 1..16
  CsmPortSource csmPort_;
  std::optional<StatusFigures> shownFigures_;
  HealthWatch health_;
  HealthLine healthLine_;
  RecentAlarms alarms_;
  std::string devicePort_;  // the port whose device stationDevice_ names
  std::string stationDevice_;
  std::optional<bool> serverUpSeen_;  // the link's state at the last look
  DateTime serverSeenSince_ = 0.0;
  std::string serverAddress_;

  struct RecordReport {
    bool acknowledged = false;  // else admitted
    std::uint32_t typeCode = 0;
    std::vector<std::uint8_t> bytes;
    DateTime at = 0.0;
  };
  std::mutex reportsMutex_;
  std::deque<RecordReport> reports_;                       // under reportsMutex_
  bool ended_ = false;                                     // EndProgram ran: the tick stays off
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // for tasks posted to the loop
  StationPortControl ports_;
};

}  // namespace rodirazid
