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
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "station/packet_port.h"

namespace rodirazid {

// Operator texts.
inline constexpr const char* kCsmPortBusyText = "Порт уже занят. Смените его.";
inline constexpr const char* kWrongCloseText = "Не правильный пароль.";
inline constexpr const char* kPortBusyText = "Порт уже занят!";
inline constexpr const char* kStopRefusedText = "Неправильный пароль. В доступе отказано";
// A start pressed while the port list names no port (a scan never picks one by itself).
inline constexpr const char* kNoPortChosenText = "Выберите порт в списке.";

// The non-visual half of the main window: runs start-up, the close request, the port
// controls, the 200 ms timer, the station silence watch and the health line. The timer is
// armed only while it has work: after a change of the window's figures
// (DriverCounters::Changed, from any thread), for as long as the silence watch runs, and
// while the health line shows how long a problem has lasted. It keeps whether the operator
// has the station port running; the start/stop button's caption follows. Operator actions
// are status lines. It reaches the screen only through DriverUi and the other components
// through the references it is given, so the whole of it runs in tests with fakes. Main
// thread only, except RecordAdmitted and RecordAcknowledged.
class Driver {
 public:
  struct Parts {
    PacketSerialPort& stationPort;
    RecordLink& serverLink;                 // port status reports; its up flag
    std::function<void()> startServerLink;  // start-up: let the link thread run
    std::function<void()> startCsm;         // start-up: delivery on, client started; throws
    std::string csmSettingsPath = {};       // the file holding [CSM], checked at start
  };

  // What the window's figures need from components the driver does not own. Either may be
  // empty: no spool depth is known then, and the CSM port counts as off.
  struct FigureSources {
    std::function<std::size_t()> spoolDepth;  // records waiting on disk; called once a tick
    std::function<std::pair<std::string, CsmPortState>()> csmPort;  // name and state
  };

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

  // The operator's controls.
  void StartStopButtonClick();
  // Lists the ports that open now, with their devices, and keeps the chosen port selected
  // when it is listed. It never chooses a port: [main] ComPort and the port reported to the
  // server change only when the operator picks one.
  void RescanButtonClick();
  void PortListSelect();
  // Whether the operator has the station port running: the next press of the start/stop
  // button stops it. As designed, true after a normal start even though no port is open.
  bool StationRunning() const { return stationRunning_; }

  // A keep-alive of the CSM: the CSM glyph's bars move one step.
  void CsmTraffic();

  // Records as they move, for the table of the last alarms: one taken into custody, one the
  // server acknowledged. Any thread; the tick takes them over on the main thread.
  void RecordAdmitted(std::uint32_t typeCode, std::span<const std::uint8_t> bytes);
  void RecordAcknowledged(std::uint32_t typeCode, std::span<const std::uint8_t> bytes);

  void SetFigureSources(FigureSources sources) { figureSources_ = std::move(sources); }

  // One tick of the 200 ms timer: the spool replay, the station silence watch, then the
  // window's figures when any has changed. The timer stops after a tick when nothing
  // changed meanwhile and neither the replay, the silence watch nor a duration on the
  // health line needs it.
  void Tick();
  // Whether the 200 ms timer is armed.
  bool TickArmed() const { return tickTimer_ != 0; }
  // The figures as they stand now, with the health line of the last tick.
  StatusFigures Figures() const;

  static constexpr std::uint32_t kTickMs = 200;
  // How often an unattended start tries again a station port it could not open.
  static constexpr std::uint32_t kStationRetryMs = 3000;
  // Records reported by other threads and not yet taken over by the tick are kept up to this
  // many (the newest); the table shows only the last RecentAlarms::kRows anyway.
  static constexpr std::size_t kMaxRecordReports = 4096;

 private:
  std::string SettingsPath() const;
  void WarnIfSpoolDirectoryMissing();
  void CheckSettingsFile(const std::string& path);
  // Name, Connect, DTR, a fresh silence watch; true when open.
  bool StartStationPort(const std::string& port,
                        PacketSerialPort::Waiting waiting = PacketSerialPort::Waiting::kPurge);
  void AutoStart(const std::string& ini);
  void RetryAutoStart();
  void StopAutoStartRetries();
  void StopStationPort();  // decodes what already waits on the line, then closes it
  // The run state, with the caption and the port controls that follow it.
  void SetRunning(bool running);
  // "COM3 (/dev/ttyUSB0)": a port with the device it stands for now.
  std::string PortAndDevice(const std::string& port) const;
  void ReportPort();
  void WatchStation();
  void TakeRecordReports();
  // The server's address and since when the link is in its state, looked at on each change.
  void ObserveServer(DateTime now);
  void PublishFigures();
  // Arms the tick when a change waits to be shown or the tick has work of its own.
  void ArmTick();
  void StopTick();
  // The replay, or the silence watch: a limit is set and the station port is started.
  bool TickNeeded() const;

  DriverState& state_;
  const Clock& clock_;
  MainLoop& loop_;
  DriverUi& ui_;
  Parts parts_;
  const std::string errorLogPath_;
  const std::uint64_t passwordSeed_;
  MainLoop::TimerId tickTimer_ = 0;
  MainLoop::TimerId autoStartTimer_ = 0;  // an unattended start waits for its port
  bool silenceShown_ = false;
  bool stationRunning_ = false;
  std::int32_t csmGlyphStep_ = 0;  // 0, then 1..16
  FigureSources figureSources_;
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
};

}  // namespace rodirazid
