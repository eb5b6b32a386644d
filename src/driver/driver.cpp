#include "driver/driver.h"

#include <exception>
#include <tuple>
#include <vector>

#include "core/close_password.h"
#include "core/error_log.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/serial_device.h"
#include "server/frames.h"

namespace rodirazid {
namespace {

constexpr int kScannedPorts = 32;
const std::string kDevicePrefix = "\\\\.\\";  // "\\.\" in front of a COM port's name
// Where the server link connects when [ServerHost] does not say.
constexpr const char* kDefaultServerAddress = "127.0.0.1";
constexpr std::int32_t kDefaultServerPort = 12543;

// Why a port did not open, in the operator's words.
std::string OpenFailureWords(std::error_code why) {
  if (why == std::errc::no_such_file_or_directory) return "устройства нет";
  if (why == std::errc::device_or_resource_busy) return "занят другой программой";
  return why.message();
}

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

  ui_.SetPortEntries({}, "");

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

  SetRunning(true);
  try {
    if (parts_.startCsm) parts_.startCsm();
  } catch (const std::exception&) {
    ui_.ShowMessageText(kCsmPortBusyText);
    SetRunning(false);
  }
  ui_.DrawCsmGlyph(state_.CsmLinkState, csmGlyphStep_);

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
    SetRunning(false);
    ui_.ShowStatusLine("Автозапуск: порт станции не выбран ([main] ComPort пуст).",
                       StatusLevel::kWarning, ini);
    return;
  }
  SetRunning(true);
  // The setup page shows the port that runs, with its device.
  const std::string device = ResolveDeviceName(port, ini);
  ui_.SetPortEntries({{port, device}}, port);
  if (StartStationPort(port)) {
    ui_.ShowStatusLine("Автозапуск: порт станции " + PortAndDevice(port) + " открыт.",
                       StatusLevel::kInfo, device);
  } else {
    // Nobody may be at the machine (a reboot after a power cut, a USB adapter that comes up
    // late): keep the setting as it is and wait for the device, as for one that vanished.
    // The operator can still stop, scan and choose another port.
    const std::error_code why = parts_.stationPort.LastConnectError();
    ui_.ShowStatusLine("Порт " + port + " не открыт: " + OpenFailureWords(why) +
                           ". Попытка открыть его снова каждые " +
                           std::to_string(kStationRetryMs / 1000) + " с.",
                       StatusLevel::kWarning, device + ": " + why.message());
    autoStartTimer_ = loop_.StartTimer(kStationRetryMs, [this] { RetryAutoStart(); });
  }
  ReportPort();
}

void Driver::RetryAutoStart() {
  // No purge: what the receiver sent since the device came up is kept.
  if (!StartStationPort(state_.ChosenPort, PacketSerialPort::Waiting::kKeep)) return;
  StopAutoStartRetries();
  ui_.ShowStatusLine("Автозапуск: порт станции " + PortAndDevice(state_.ChosenPort) + " открыт.",
                     StatusLevel::kInfo, "");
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
    ui_.ShowStatusLine("Программа закрывается оператором.", StatusLevel::kInfo, "");
    EndProgram();
    return true;
  }
  if (result == kPasswordWrong) {
    ui_.ShowStatusLine("Неправильный пароль: программа не закрыта.", StatusLevel::kWarning, "");
    ui_.ShowMessageText(kWrongCloseText);
  }
  return false;
}

void Driver::EndProgram() {
  ended_ = true;
  StopTick();
  StopAutoStartRetries();
  StopStationPort();
  state_.portReport.SetStationPortOpen(false);
}

void Driver::SetRunning(bool running) {
  stationRunning_ = running;
  ui_.SetStartStopCaption(running ? kCaptionRunning : kCaptionStopped);
  ui_.SetPortControlsEnabled(!running);
}

std::string Driver::PortAndDevice(const std::string& port) const {
  return port + " (" + ResolveDeviceName(port, SettingsPath()) + ")";
}

void Driver::StartStopButtonClick() {
  if (!stationRunning_) {
    const std::string port = ui_.PortListText();
    if (port.empty()) {
      ui_.ShowStatusLine("Порт станции не запущен: порт не выбран.", StatusLevel::kWarning, "");
      ui_.ShowMessageText(kNoPortChosenText);
    } else if (StartStationPort(port)) {
      SetRunning(true);
      ui_.ShowStatusLine("Порт станции " + PortAndDevice(port) + " запущен оператором.",
                         StatusLevel::kInfo, "");
    } else {
      const std::error_code why = parts_.stationPort.LastConnectError();
      ui_.ShowStatusLine(
          "Порт станции " + PortAndDevice(port) + " не открыт: " + OpenFailureWords(why) + ".",
          StatusLevel::kWarning, why.message());
      ui_.ShowMessageText(kPortBusyText);
      RescanButtonClick();
    }
  } else {
    const int answer = ui_.AskPassword();
    if (answer == kPasswordAccepted) {
      StopAutoStartRetries();
      StopStationPort();
      state_.portReport.SetStationPortOpen(false);
      SetRunning(false);
      ui_.ShowStatusLine((state_.ChosenPort.empty() ? std::string("Порт станции")
                                                    : "Порт станции " + state_.ChosenPort) +
                             " остановлен оператором.",
                         StatusLevel::kInfo, "");
    } else if (answer == kPasswordWrong) {
      ui_.ShowStatusLine("Неправильный пароль: порт станции не остановлен.", StatusLevel::kWarning,
                         "");
      ui_.ShowMessageText(kStopRefusedText);
    }
    // Cancelled: the operator changed their mind, and nothing is said.
  }
  ReportPort();
}

void Driver::RescanButtonClick() {
  auto& station = parts_.stationPort;
  const std::string ini = SettingsPath();
  std::vector<PortEntry> found;
  std::string listed;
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
      found.push_back({name, ResolveDeviceName(name, ini)});
      listed += (listed.empty() ? "" : ", ") + name + " — " + found.back().device;
    }
  }
  // The chosen port stays selected when it is there; otherwise the list waits for the
  // operator's pick.
  ui_.SetPortEntries(found, state_.ChosenPort);
  ui_.ShowStatusLine(found.empty() ? "Поиск портов: свободных портов нет."
                                   : "Поиск портов: найдены " + listed + ".",
                     StatusLevel::kInfo, "");
}

void Driver::PortListSelect() {
  if (stationRunning_) return;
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
  // Queued whether or not the link is up. While it is down the frame is superseded: the next
  // connection's handshake reports the port as it is then, and the link drops this frame.
  parts_.serverLink.QueueFrame(cmdPortState, PortStatePayload(state_.ChosenPort, open));
}

void Driver::Tick() {
  // Taken before the figures are read: a change after this point is marked again.
  state_.counters.TakeChanged();
  WatchStation();
  PublishFigures();
  if (!TickNeeded() && !state_.counters.HasChanged()) StopTick();
}

bool Driver::TickNeeded() const {
  if (health_.ShowsDuration()) return true;  // the line changes every second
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
  if (f.stationPort == devicePort_) f.stationDevice = stationDevice_;
  f.stationQuietSince = state_.LastStationPacketTime;
  f.lastStationMessage = counters.lastStationMessage.load();
  if (figureSources_.csmPort) std::tie(f.csmPort, f.csmState) = figureSources_.csmPort();
  f.csmLinkState = state_.CsmLinkState;
  f.lastCsmAlarm = alarms_.LastCsmAlarm();
  f.serverAddress = serverAddress_;
  f.serverLinkUp = parts_.serverLink.ServerLinkUp();
  // The link's own time of the change when it keeps one, else when the driver saw it.
  const DateTime changed = counters.linkChangedAt.load();
  f.serverSince = changed > 0.0 ? changed : serverSeenSince_;
  f.lastValidReply = counters.lastValidReply.load();
  f.stationRecords = counters.stationRecords.load();
  f.csmRecords = counters.csmRecords.load();
  f.acknowledged = counters.acknowledged.load();
  f.spooled = counters.spooled.load();
  f.waiting = figureSources_.spoolDepth ? figureSources_.spoolDepth() : counters.waiting.load();
  f.oldestWaiting = counters.oldestWaiting.load();
  f.lost = counters.lost.load();
  f.alarms = alarms_.Rows();
  f.health = healthLine_;
  return f;
}

void Driver::CsmTraffic() {
  csmGlyphStep_ = NextActivityStep(csmGlyphStep_);
  ui_.DrawCsmGlyph(state_.CsmLinkState, csmGlyphStep_);
}

void Driver::RecordAdmitted(std::uint32_t typeCode, std::span<const std::uint8_t> bytes) {
  {
    std::lock_guard lock(reportsMutex_);
    reports_.push_back({false, typeCode, {bytes.begin(), bytes.end()}, clock_.Now()});
    if (reports_.size() > kMaxRecordReports) reports_.pop_front();
  }
  state_.counters.Changed();
}

void Driver::RecordAcknowledged(std::uint32_t typeCode, std::span<const std::uint8_t> bytes) {
  {
    std::lock_guard lock(reportsMutex_);
    reports_.push_back({true, typeCode, {bytes.begin(), bytes.end()}, 0.0});
    if (reports_.size() > kMaxRecordReports) reports_.pop_front();
  }
  state_.counters.Changed();
}

void Driver::TakeRecordReports() {
  std::deque<RecordReport> reports;
  {
    std::lock_guard lock(reportsMutex_);
    reports.swap(reports_);
  }
  for (const RecordReport& r : reports) {
    if (r.acknowledged) {
      alarms_.Acknowledged(r.typeCode, r.bytes);
    } else {
      alarms_.Admitted(r.typeCode, r.bytes, r.at);
    }
  }
}

void Driver::ObserveServer(DateTime now) {
  const bool up = parts_.serverLink.ServerLinkUp();
  if (serverUpSeen_ == up) return;
  serverUpSeen_ = up;
  serverSeenSince_ = now;
  // Read afresh, as the link reads it before every connection attempt.
  const std::string ini = SettingsPath();
  serverAddress_ = ReadIniText(ini, "ServerHost", "Address", kDefaultServerAddress) + ":" +
                   std::to_string(ReadIniInteger(ini, "ServerHost", "Port", kDefaultServerPort));
}

void Driver::PublishFigures() {
  const DateTime now = clock_.Now();
  TakeRecordReports();
  ObserveServer(now);
  StatusFigures f = Figures();
  // The device a port name stands for, looked up again only when the name changes.
  if (f.stationPort != devicePort_) {
    devicePort_ = f.stationPort;
    stationDevice_ = f.stationPort.empty() ? "" : ResolveDeviceName(f.stationPort, SettingsPath());
    f.stationDevice = stationDevice_;
  }
  std::vector<HealthNotice> notices;
  healthLine_ = health_.Look(f, now, notices);
  f.health = healthLine_;
  for (const HealthNotice& n : notices) ui_.ShowNotification(n.title, n.text, n.level);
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
