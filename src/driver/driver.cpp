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

namespace rodirazid {
namespace {

// Where the server link connects when [ServerHost] does not say.
constexpr const char* kDefaultServerAddress = "127.0.0.1";
constexpr std::int32_t kDefaultServerPort = 12543;

}  // namespace

Driver::Driver(DriverState& state, const Clock& clock, MainLoop& loop, DriverUi& ui, Parts parts,
               std::string errorLogPath, std::uint64_t passwordSeed)
    : state_(state),
      clock_(clock),
      loop_(loop),
      ui_(ui),
      parts_(std::move(parts)),
      errorLogPath_(std::move(errorLogPath)),
      passwordSeed_(passwordSeed),
      ports_(state, loop, ui, parts_.stationPort, parts_.serverLink, errorLogPath_,
             [this] { WatchSilenceFromNow(); }) {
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

  ports_.SetRunning(true);
  try {
    if (parts_.startCsm) parts_.startCsm();
  } catch (const std::exception&) {
    ui_.ShowMessageText(kCsmPortBusyText);
    ports_.SetRunning(false);
  }
  ui_.DrawCsmGlyph(state_.CsmLinkState, csmGlyphStep_);

  if (parts_.startServerLink) parts_.startServerLink();
  ui_.DrawServerGlyph(parts_.serverLink.ServerLinkUp(), state_.ServerGlyphStep);
  ui_.SetStartTime(clock_.Now());

  // An alarm receiver that restarts after a power cut must receive again unattended.
  if (ReadIniInteger(ini, "main", "AutoStart", 0) != 0) ports_.AutoStart(ini);
  // Everything changed so far is shown now; the tick starts only with work of its own.
  state_.counters.TakeChanged();
  PublishFigures();
  ArmTick();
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

void Driver::WatchSilenceFromNow() {
  // The silence watch counts from the moment the port can hear the station.
  state_.LastStationPacketTime = clock_.Now();
  silenceShown_ = false;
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
  ports_.End();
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
    if (f.stationPort.starts_with(kDevicePrefix)) f.stationPort.erase(0, kDevicePrefix.size());
    f.stationSilent = state_.StationTimeout > 0 && !state_.StationLinkUp;
  }
  if (f.stationPort == devicePort_) f.stationDevice = stationDevice_;
  f.stationQuietSince = state_.LastStationPacketTime;
  f.lastStationMessage = counters.lastStationMessage.load();
  if (csmPort_) std::tie(f.csmPort, f.csmState) = csmPort_();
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
  f.waiting = counters.waiting.load();  // the outbox's count of records not yet acknowledged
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
