#include "driver/program.h"

#include <unistd.h>

#include <filesystem>

#include "core/error_log.h"
#include "core/settings.h"
#include "core/spool.h"
#include "platform/files.h"
#include "server/connection.h"

namespace rodirazid {

ProgramPaths ProgramPaths::ForThisProcess() {
  ProgramPaths p;
  p.startDir = CurrentDirectory();
  p.csmIniFile = CsmClient::DefaultIniFileName();
  p.queueFile = CsmQueue::DefaultQueueFileName();
  const std::string programDir = std::filesystem::path(ExecutablePath()).parent_path().string();
  if (!ProgramDirHoldsCsmFiles(programDir, access(programDir.c_str(), W_OK) == 0)) {
    return p.WithCsmFilesIn(p.startDir);
  }
  return p;
}

bool ProgramPaths::ProgramDirHoldsCsmFiles(const std::string& dir, bool writable) {
  if (!writable) return false;
  // Settings and data never go into the system's program directories, not even for root.
  for (const char* system : {"/usr", "/bin", "/sbin"}) {
    const std::string prefix = system;
    if (dir == prefix || dir.starts_with(prefix + "/")) return false;
  }
  return true;
}

ProgramPaths ProgramPaths::WithCsmFilesIn(const std::string& dir) const {
  ProgramPaths p = *this;
  p.csmIniFile = JoinPath(dir, std::filesystem::path(csmIniFile).filename().string());
  p.queueFile = JoinPath(dir, std::filesystem::path(queueFile).filename().string());
  return p;
}

Program::Program(const Clock& clock, MainLoop& loop, DriverUi& ui, ProgramPaths paths)
    : clock_(clock), loop_(loop), ui_(ui), paths_(std::move(paths)) {
  state_.StartDir = paths_.startDir;
  const std::string settings = JoinPath(paths_.startDir, kSettingsFileName);
  const std::string errorLog = JoinPath(paths_.startDir, kErrorLogName);
  // The spool prefix is needed before the first record; start-up reads the same values.
  const MainSettings main = ReadMainSettings(settings);

  outbox_ = std::make_unique<RecordOutbox>(clock_, main.PathForSoob, errorLog);
  // The outbox and link threads report too, and any component on any thread may fail to
  // write the error log: their lines reach the window through the loop.
  const auto later = [this, alive = std::weak_ptr<int>(alive_)](
                         const std::string& line, StatusLevel level, const std::string& reason) {
    loop_.Post([this, alive, line, level, reason] {
      if (alive.lock()) ui_.ShowStatusLine(line, level, reason);
    });
  };
  outbox_->SetFailureReporter(later);
  SetErrorLogFailureReporter(
      [later](const std::string& line) { later(line, StatusLevel::kError, {}); });

  // The CSM path first: its queue reloads the messages left at the last end.
  csm_ = std::make_unique<CsmPipeline>(
      clock_, loop_, ui_, state_, *outbox_,
      CsmPipeline::Files{paths_.csmIniFile, paths_.queueFile, settings, errorLog});
  station_ =
      std::make_unique<StationPipeline>(clock_, loop_, ui_, state_, *outbox_, settings,
                                        JoinPath(paths_.startDir, kCaptureLogName), errorLog);
  serverLink_ = std::make_unique<ServerLink>(clock_, loop_, ui_, state_, paths_.startDir,
                                             outbox_.get(), TcpConnectionFactory());
  DriverCounters* counters = &state_.counters;
  outbox_->SetCounters(counters, [l = serverLink_.get()] { return l->ServerLinkUp(); });
  csm_->SetServerLink(serverLink_.get());

  Driver::Parts parts{station_->Port(), *serverLink_, [this] { serverLink_->Start(); },
                      [this] { csm_->Start(); }, paths_.csmIniFile};
  driver_ = std::make_unique<Driver>(
      state_, clock_, loop_, ui_, std::move(parts), errorLog,
      static_cast<std::uint64_t>(clock_.Now() * 86400000.0) ^ clock_.TickMs());
  // Keep-alives move the CSM glyph (the station glyph moves with station messages only).
  csm_->SetOnKeepAlive([d = driver_.get()] { d->CsmTraffic(); });
  // The window's table of the last alarms follows the records as they move.
  // No record moves before Start, and none after Shutdown has stopped the link and the ports.
  outbox_->SetAdmittedObserver(
      [d = driver_.get()](std::uint32_t type, std::span<const std::uint8_t> bytes) {
        d->RecordAdmitted(type, bytes);
      });
  outbox_->SetAcknowledgedObserver(
      [d = driver_.get()](std::uint32_t type, std::span<const std::uint8_t> bytes) {
        d->RecordAcknowledged(type, bytes);
      });
  driver_->SetCsmPortSource([c = csm_.get()] { return c->Port(); });
}

Program::~Program() {
  Shutdown();
  SetErrorLogFailureReporter(nullptr);
}

void Program::Start() { driver_->Start(); }

void Program::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  alive_.reset();
  driver_->EndProgram();  // the station port closes
  // Every record is on disk with the outbox already; the link only closes its connection.
  serverLink_->Stop();
  csm_->Shutdown();  // the channel thread ends before the queue writes its file
  // Last, the outbox writes what the disk still takes; what it does not take ends with the
  // process, and the operator is told how much while the view is still there.
  if (const std::size_t lost = outbox_->Stop(); lost > 0) {
    ui_.ShowStatusLine("При завершении программы не записаны в буфер: " + std::to_string(lost) +
                           " записей потеряно.",
                       StatusLevel::kError,
                       "the spool refused them, or did not take them within " +
                           std::to_string(SpoolWriter::kEndWriteMs) + " ms of the end");
  }
}

}  // namespace rodirazid
