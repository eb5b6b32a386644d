/*
 * Wires up what the program reports about itself to a service manager and to monitoring.
 * Supervision builds a health board from the driver counters and a service notifier. The notifier
 * watches the link and writer turn counters and takes its summary from that board. Once Started
 * runs, an optional status server also reads the board. SupervisedUi::ShowFigures hands figures to
 * the wrapped window and then to the board, and each Publish is followed by a notifier refresh.
 * StartupLine and LockDirectories read the settings files directly and share SpoolDirectory, so
 * both agree on where the spool lives.
 */
#include "app/supervision.h"

#include <filesystem>

#include "core/settings.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/serial_device.h"

namespace rodirazid {
namespace {

// The directory the spool files of `pathForSoob` go to, as an absolute path: the prefix
// up to its last "/", taken from the start directory when relative.
std::string SpoolDirectory(const std::string& startDir, const std::string& pathForSoob) {
  // Only the last '/' counts: "buf/out/x" gives "buf/out/", and a name without '/' gives an empty
  // prefix that then becomes the start directory itself.
  const auto slash = pathForSoob.rfind('/');
  std::string dir = slash == std::string::npos ? "" : pathForSoob.substr(0, slash + 1);
  // A prefix beginning with '/' is kept as it is; "buf/" or an empty one is joined to the start
  // directory.
  if (dir.empty() || dir.front() != '/') dir = JoinPath(startDir, dir);
  return dir;
}

}  // namespace

// The notifier's lambdas hold the counters by reference and reach the board and the journal
// through this, so the counters must outlive this object; notifier failures reach the journal at
// error level with no reason.
Supervision::Supervision(MainLoop& loop, const Clock& clock, const DriverCounters& counters,
                         JournalSink journal)
    : board_(counters, clock, RODIRAZID_VERSION),
      notifier_(
          loop, clock,
          {{"связь с сервером", [&counters] { return counters.linkTurns.load(); }},
           {"запись буфера", [&counters] { return counters.writerTurns.load(); }}},
          [this] { return StatusSummary(board_.Collect()); },
          [this](const std::string& line) { journal_(line, StatusLevel::kError, {}); }),
      journal_(std::move(journal)) {}

Supervision::~Supervision() { Stop(); }

void Supervision::ShowFigures(const StatusFigures& figures) {
  board_.Publish(figures);
  // Refresh follows Publish so the notifier's summary, taken from board_.Collect(), already
  // includes these figures.
  notifier_.Refresh();
}

void Supervision::Started(const std::string& settingsPath) {
  // The server is opened before READY is sent, so when it opens it is already listening by the
  // time the service manager hears READY.
  StartServer(settingsPath);
  notifier_.Ready();
}

void Supervision::Stopping() { notifier_.Stopping(); }

void Supervision::Stop() {
  // A second call, as from the destructor after an explicit Stop, finds server_ empty and does
  // nothing.
  if (server_) server_->Stop();
  server_.reset();
}

void Supervision::StartServer(const std::string& settingsPath) {
  const std::string listen = ReadIniText(settingsPath, kStatusSection, kStatusListenKey, "");
  // No Listen value leaves the endpoint off without any journal line.
  if (listen.empty()) return;
  const auto address = ParseListenAddress(listen);
  if (!address) {
    journal_("Страница состояния не открыта: [Status] Listen=" + listen +
                 " не понят (нужен порт, адрес:порт или [адрес IPv6]:порт).",
             StatusLevel::kWarning, settingsPath);
    return;
  }
  // The server gets a callback into board_, so it must not outlive this object; Stop and the
  // destructor release it.
  server_ = std::make_unique<StatusServer>([this] { return board_.Collect(); });
  // On a failed start the server is dropped at once, so server() stays null and Stop has nothing
  // to close.
  if (const std::error_code error = server_->Start(*address)) {
    server_.reset();
    journal_("Страница состояния не открыта.", StatusLevel::kWarning,
             address->Text() + ": " + error.message());
    return;
  }
  const std::string where = "http://" + server_->Address().Text();
  journal_("Состояние: " + where + "/metrics и " + where + "/status.", StatusLevel::kInfo, {});
}

void SupervisedUi::ShowFigures(const StatusFigures& figures) {
  next_.ShowFigures(figures);
  // The window gets the figures even while no supervision is set.
  if (supervision_ != nullptr) supervision_->ShowFigures(figures);
}

std::string StartupLine(const ProgramPaths& paths) {
  // Both ports are resolved against this settings file, including the CSM port that is read from
  // the CSM file.
  const std::string settings = JoinPath(paths.startDir, kSettingsFileName);
  auto port = [&settings](const std::string& name) {
    return name + " (" + ResolveDeviceName(name, settings) + ")";
  };
  std::string line = std::string("Запуск rodirazid ") + RODIRAZID_VERSION + ": настройки " +
                     settings + "; станция ";
  const std::string station = ReadIniText(settings, "main", "ComPort", "");
  // Without a station port, AutoStart is not mentioned.
  if (station.empty()) {
    line += "не выбрана";
  } else {
    line += port(station);
    line += ReadIniInteger(settings, "main", "AutoStart", 0) != 0 ? ", автозапуск"
                                                                  : ", без автозапуска";
  }
  line += "; ЦСМ ";
  if (ReadIniInteger(paths.csmIniFile, "CSM", "Enable", 0) != 0) {
    line += port(ReadIniText(paths.csmIniFile, "CSM", "ComPort", "COM1"));
  } else {
    line += "выключен";
  }
  line += "; сервер " + ReadIniText(settings, "ServerHost", "Address", "127.0.0.1") + ":" +
          std::to_string(ReadIniInteger(settings, "ServerHost", "Port", 12543));
  // The same SpoolDirectory call as in LockDirectories, so the line names the directory the lock
  // is taken on.
  line += "; буфер " + SpoolDirectory(paths.startDir, ReadMainSettings(settings).PathForSoob);
  return line;
}

std::string LockDirectories(const ProgramPaths& paths, DirectoryLock& work, DirectoryLock& spool) {
  const std::string busy =
      "уже работает другая копия rodirazid; эта завершается, не трогая "
      "его файлов.";
  // A directory held by another copy shows as operation_would_block; any other error also returns
  // a line, with its message.
  if (const std::error_code error = work.Acquire(paths.startDir)) {
    if (error == std::errc::operation_would_block) {
      return "Рабочий каталог " + paths.startDir + ": " + busy;
    }
    return "Рабочий каталог " + paths.startDir + " не открыт: " + error.message() + ".";
  }
  const std::string spoolDir = SpoolDirectory(
      paths.startDir, ReadMainSettings(JoinPath(paths.startDir, kSettingsFileName)).PathForSoob);
  // A spool directory that does not exist yet is made by the first record written.
  if (!IsDirectory(spoolDir) || work.Covers(spoolDir)) return {};
  // Only a block refuses the start here; any other spool lock error returns empty with the work
  // lock still held. On a block the work lock is released first, so this copy leaves nothing
  // locked.
  if (spool.Acquire(spoolDir) == std::errc::operation_would_block) {
    work.Release();
    return "Каталог буфера " + spoolDir + ": " + busy;
  }
  return {};
}

}  // namespace rodirazid
