#include "driver/driver.h"

#include <exception>
#include <tuple>
#include <vector>

#include "core/close_password.h"
#include "core/error_log.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/frames.h"

namespace rodirazid {
namespace {

constexpr int kScannedPorts = 32;
const std::string kDevicePrefix = "\\\\.\\";  // "\\.\" in front of a COM port's name

}  // namespace

Driver::Driver(DriverState& state, const Clock& clock, MainLoop& loop, DriverUi& ui, Parts parts,
               std::string errorLogPath, std::uint64_t passwordSeed)
    : state_(state),
      clock_(clock),
      loop_(loop),
      ui_(ui),
      parts_(std::move(parts)),
      errorLogPath_(std::move(errorLogPath)),
      passwordSeed_(passwordSeed) {
  // A change on any thread arms the tick through the loop, so that at rest nothing ticks.
  std::weak_ptr<int> alive = alive_;
  state_.counters.SetWake([this, alive] {
    loop_.Post([this, alive] {
      if (alive.lock()) ArmTick();
    });
  });
}

Driver::~Driver() {
  state_.counters.SetWake(nullptr);
  StopTick();
  StopAutoStartRetries();
}

std::string Driver::SettingsPath() const { return JoinPath(state_.StartDir, kSettingsFileName); }

void Driver::Start() {
  state_.LastStationPacketTime = clock_.Now();
  state_.CsmLinkState = kCsmLinkUnknown;
  ui_.DrawActivityGlyph(state_.CsmLinkState, state_.StationGlyphStep);
  state_.StationLinkUp = false;

  state_.ClosePassword = DrawClosePassword(passwordSeed_);
  ui_.SetClosePassword(state_.ClosePassword);

  ui_.SetPortEntries({});

  const std::string ini = SettingsPath();
  CheckSettingsFile(ini);
  if (!parts_.csmSettingsPath.empty() && !SameFile(parts_.csmSettingsPath, ini)) {
    CheckSettingsFile(parts_.csmSettingsPath);
  }
  const MainSettings settings = ReadMainSettings(ini);
  state_.FirstNumber = settings.FirstNumber;
  state_.PathForSoob = settings.PathForSoob;
  state_.portReport.SetFirstNumber(state_.FirstNumber);
  WarnIfSpoolDirectoryMissing();
  // The silence watch is off unless [main] StationTimeout gives seconds.
  const std::int32_t silence = ReadIniInteger(ini, "main", "StationTimeout", 0);
  state_.StationTimeout = silence > 0 ? silence / 86400.0 : 0.0;

  ui_.SetStartStopCaption(kCaptionRunning);
  ui_.SetPortControlsEnabled(false);
  try {
    if (parts_.startCsm) parts_.startCsm();
  } catch (const std::exception&) {
    ui_.ShowMessageText(kCsmPortBusyText);
    ui_.SetPortControlsEnabled(true);
    ui_.SetStartStopCaption(kCaptionStopped);
  }

  if (parts_.startServerLink) parts_.startServerLink();
  ui_.DrawServerGlyph(parts_.serverLink.ServerLinkUp(), state_.ServerGlyphStep);
  ui_.SetStartTime(clock_.Now());

  // An alarm receiver that restarts after a power cut must receive again unattended.
  if (ReadIniInteger(ini, "main", "AutoStart", 0) != 0) AutoStart(ini);
  // Everything changed so far is shown now; the tick starts only with work of its own.
  state_.counters.TakeChanged();
  PublishFigures();
  ArmTick();
}

void Driver::AutoStart(const std::string& ini) {
  const std::string port = ReadIniText(ini, "main", "ComPort", "");
  state_.ChosenPort = port;
  state_.portReport.SetChosenPort(port);
  if (port.empty()) {
    // Nothing to wait for: the operator has to choose.
    ui_.SetStartStopCaption(kCaptionStopped);
    ui_.SetPortControlsEnabled(true);
    ui_.ShowStatus("Автозапуск: порт станции не выбран ([main] ComPort пуст).");
    return;
  }
  ui_.SetStartStopCaption(kCaptionRunning);
  ui_.SetPortControlsEnabled(false);
  if (!StartStationPort(port)) {
    // Nobody may be at the machine (a reboot after a power cut, a USB adapter that comes up
    // late): keep the setting as it is and wait for the device, as for one that vanished.
    // The operator can still stop, scan and choose another port.
    const std::error_code why = parts_.stationPort.LastConnectError();
    const std::string reason = why == std::errc::no_such_file_or_directory ? "устройства нет"
                               : why == std::errc::device_or_resource_busy
                                   ? "занят другой программой"
                                   : why.message();
    ui_.ShowStatus("Порт " + port + " не открыт: " + reason +
                   ". Попытка открыть его снова каждые " + std::to_string(kStationRetryMs / 1000) +
                   " с.");
    autoStartTimer_ = loop_.StartTimer(kStationRetryMs, [this] { RetryAutoStart(); });
  }
  ReportPort();
}

void Driver::RetryAutoStart() {
  // No purge: what the receiver sent since the device came up is kept.
  if (!StartStationPort(state_.ChosenPort, PacketSerialPort::Waiting::kKeep)) return;
  StopAutoStartRetries();
  ui_.ShowStatus("Порт " + state_.ChosenPort + " открыт.");
  ReportPort();
}

void Driver::StopAutoStartRetries() {
  if (autoStartTimer_ == 0) return;
  loop_.KillTimer(autoStartTimer_);
  autoStartTimer_ = 0;
}

void Driver::WarnIfSpoolDirectoryMissing() {
  // PathForSoob is a prefix: its directory is everything up to the last "/".
  const auto slash = state_.PathForSoob.rfind('/');
  if (slash == std::string::npos) return;  // the start directory
  const std::string spoolDir = slash == 0 ? "/" : state_.PathForSoob.substr(0, slash);
  const std::string full = spoolDir.front() == '/' ? spoolDir : JoinPath(state_.StartDir, spoolDir);
  if (IsDirectory(full)) return;
  ui_.ShowStatus("Каталог буфера \"" + spoolDir +
                 "\" не существует: пока нет связи с сервером, записи не сохраняются.");
}

// A settings file that is not a regular file, or that holds bytes no settings text has, is
// told once at start: such a file is never rewritten, and the settings it should give are
// taken by default. A line the reader does not know is told too: it is skipped, and kept.
void Driver::CheckSettingsFile(const std::string& path) {
  const IniFileCheck check = CheckIniFile(path);
  if (!check.error) {
    if (check.unknownLine != 0) {
      ui_.ShowStatusLine("Файл настроек \"" + path + "\": строка " +
                             std::to_string(check.unknownLine) + " не распознана и пропущена.",
                         StatusLevel::kWarning, path);
    }
    return;
  }
  std::string text;
  if (check.error == std::errc::illegal_byte_sequence) {
    text = "Файл настроек \"" + path + "\" прочитан не целиком (строка " +
           std::to_string(check.line) +
           "): он не перезаписывается, недостающие настройки взяты по умолчанию.";
  } else if (check.error == std::errc::invalid_argument ||
             check.error == std::errc::is_a_directory) {
    text = "Файл настроек \"" + path +
           "\" не является обычным файлом: он не читается, настройки взяты по умолчанию.";
  } else {
    text = "Файл настроек \"" + path + "\" не прочитан (" + check.error.message() +
           "): настройки взяты по умолчанию.";
  }
  ui_.ShowStatus(text);
  (void)WriteErrorLog(errorLogPath_, kErrorSettingsFile);
}

bool Driver::StartStationPort(const std::string& port, PacketSerialPort::Waiting waiting) {
  auto& station = parts_.stationPort;
  station.SetPortName(kDevicePrefix + port);
  bool ok = false;
  try {
    ok = station.Connect(waiting);
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) {
    station.SetDtr(true);
    // The silence watch counts from the moment the port can hear the station.
    state_.LastStationPacketTime = clock_.Now();
    silenceShown_ = false;
  }
  state_.portReport.SetStationPortOpen(station.IsConnected());
  return ok;
}

void Driver::StopStationPort() {
  auto& station = parts_.stationPort;
  if (!station.IsConnected()) return;
  station.Drain();
  station.Disconnect();
}

bool Driver::RequestClose() {
  const int result = ui_.AskPassword();
  if (result == kPasswordAccepted) {
    EndProgram();
    return true;
  }
  if (result == kPasswordWrong) ui_.ShowMessageText(kWrongCloseText);
  return false;
}

void Driver::EndProgram() {
  ended_ = true;
  StopTick();
  StopAutoStartRetries();
  StopStationPort();
  state_.portReport.SetStationPortOpen(false);
}

void Driver::StartStopButtonClick() {
  if (ui_.StartStopCaption() != kCaptionRunning) {
    if (StartStationPort(ui_.PortListText())) {
      ui_.SetStartStopCaption(kCaptionRunning);
      ui_.SetPortControlsEnabled(false);
    } else {
      ui_.ShowMessageText(kPortBusyText);
      RescanButtonClick();
    }
  } else if (ui_.AskPassword() == kPasswordAccepted) {
    StopAutoStartRetries();
    StopStationPort();
    state_.portReport.SetStationPortOpen(false);
    ui_.SetStartStopCaption(kCaptionStopped);
    ui_.SetPortControlsEnabled(true);
  } else {
    ui_.ShowMessageText(kStopRefusedText);
  }
  ReportPort();
}

void Driver::RescanButtonClick() {
  auto& station = parts_.stationPort;
  std::vector<std::string> found;
  for (int n = 1; n <= kScannedPorts; ++n) {
    const std::string name = "COM" + std::to_string(n);
    station.SetPortName(kDevicePrefix + name);
    bool open = false;
    try {
      open = station.Connect();
    } catch (const std::exception&) {
      open = false;
    }
    if (open) {
      station.Disconnect();
      found.push_back(name);
    }
  }
  ui_.SetPortEntries(found);
  PortListSelect();
}

void Driver::PortListSelect() {
  if (ui_.StartStopCaption() != kCaptionStopped) return;
  // The operator's choice holds for this run and reaches the server whatever the settings
  // file does; a choice that cannot be saved is told, since the next start finds the old one.
  const std::string port = ui_.PortListText();
  state_.ChosenPort = port;
  state_.portReport.SetChosenPort(port);
  const std::string ini = SettingsPath();
  if (const std::error_code ec = WriteIniText(ini, "main", "ComPort", port)) {
    (void)WriteErrorLog(errorLogPath_, kErrorPortSelection);
    const std::string why = ec == std::errc::illegal_byte_sequence
                                ? "в файле есть байты, которых не бывает в тексте настроек"
                                : ec.message();
    ui_.ShowStatusLine("Порт " + port + " выбран, но не сохранён в файле настроек \"" + ini +
                           "\": при следующем запуске будет прежний.",
                       StatusLevel::kWarning, ini + ": " + why);
  }
  ReportPort();
}

void Driver::ReportPort() {
  const bool open = parts_.stationPort.IsConnected();
  state_.portReport.SetStationPortOpen(open);
  state_.counters.Changed();  // the port's name or state, and whether the silence watch runs
  // Goes out whether or not the link is up: a frame queued while it is down is sent after
  // the next connection, ahead of that connection's handshake.
  parts_.serverLink.QueueFrame(cmdPortState, PortStatePayload(state_.ChosenPort, open));
}

void Driver::Tick() {
  if (parts_.replayStep) parts_.replayStep();
  // Taken before the figures are read: a change after this point is marked again.
  state_.counters.TakeChanged();
  WatchStation();
  PublishFigures();
  if (!TickNeeded() && !state_.counters.HasChanged()) StopTick();
}

bool Driver::TickNeeded() const {
  if (parts_.replayStep) return true;
  return state_.StationTimeout > 0 && parts_.stationPort.IsConnected();
}

void Driver::ArmTick() {
  if (tickTimer_ != 0 || ended_) return;
  // A tick that ran since the change was marked has shown it already.
  if (!state_.counters.HasChanged() && !TickNeeded()) return;
  tickTimer_ = loop_.StartTimer(kTickMs, [this] { Tick(); });
}

void Driver::StopTick() {
  if (tickTimer_ == 0) return;
  loop_.KillTimer(tickTimer_);
  tickTimer_ = 0;
}

StatusFigures Driver::Figures() const {
  const auto& station = parts_.stationPort;
  const auto& counters = state_.counters;
  StatusFigures f;
  if (!station.IsConnected()) {
    f.stationState = StationPortState::kClosed;
    f.stationPort = state_.ChosenPort;  // the port a start would open
  } else {
    f.stationState = station.IsDeviceOpen() ? StationPortState::kOpen : StationPortState::kRetrying;
    f.stationPort = station.PortName();
    if (f.stationPort.rfind(kDevicePrefix, 0) == 0) f.stationPort.erase(0, kDevicePrefix.size());
    f.stationSilent = state_.StationTimeout > 0 && !state_.StationLinkUp;
  }
  f.lastStationMessage = counters.lastStationMessage.load();
  if (figureSources_.csmPort) std::tie(f.csmPort, f.csmState) = figureSources_.csmPort();
  f.lastCsmMessage = counters.lastCsmMessage.load();
  f.serverLinkUp = parts_.serverLink.ServerLinkUp();
  f.stationRecords = counters.stationRecords.load();
  f.csmRecords = counters.csmRecords.load();
  f.acknowledged = counters.acknowledged.load();
  f.spooled = counters.spooled.load();
  if (figureSources_.spoolDepth) f.spoolDepth = figureSources_.spoolDepth();
  return f;
}

void Driver::PublishFigures() {
  StatusFigures f = Figures();
  if (shownFigures_ == f) return;
  ui_.ShowFigures(f);
  shownFigures_ = std::move(f);
}

void Driver::WatchStation() {
  try {
    const DateTime now = clock_.Now();
    const bool up = now <= state_.LastStationPacketTime + state_.StationTimeout;
    if (up != state_.StationLinkUp) {
      state_.StationLinkUp = up;
      ui_.DrawActivityGlyph(state_.CsmLinkState, state_.StationGlyphStep);
    }
    // Silence matters only while the operator has the station port running and a limit is
    // set; the lines say when it began and when it ended.
    if (state_.StationTimeout <= 0 || !parts_.stationPort.IsConnected()) return;
    if (!up && !silenceShown_) {
      silenceShown_ = true;
      const auto seconds = static_cast<long long>(state_.StationTimeout * 86400.0 + 0.5);
      ui_.ShowStatus("Станция молчит более " + std::to_string(seconds) + " с.");
    } else if (up && silenceShown_) {
      silenceShown_ = false;
      ui_.ShowStatus("Сообщения станции поступают снова.");
    }
  } catch (const std::exception&) {
    (void)WriteErrorLog(errorLogPath_, kErrorStationWatchdog);
  }
}

}  // namespace rodirazid
