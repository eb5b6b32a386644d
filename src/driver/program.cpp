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
  // The outbox and link threads report too: their lines reach the window through the loop.
  std::weak_ptr<int> alive = alive_;
  outbox_->SetFailureReporter(
      [this, alive](const std::string& line, StatusLevel level, const std::string& reason) {
        loop_.Post([this, alive, line, level, reason] {
          if (alive.lock()) ui_.ShowStatusLine(line, level, reason);
        });
      });
  auto status = [this](const std::string& line) { ui_.ShowStatus(line); };
  // Any component, on any thread, may fail to write the error log: the operator sees it.
  SetErrorLogFailureReporter([this, alive](const std::string& line) {
    loop_.Post([this, alive, line] {
      if (alive.lock()) ui_.ShowStatusLine(line, StatusLevel::kError, {});
    });
  });

  // The CSM queue first: it reloads the messages left at the last end.
  csmQueue_ = std::make_unique<CsmQueue>(loop_, clock_, paths_.queueFile, errorLog);
  csmQueue_->SetErrorReporter(status);
  csmClient_ = std::make_unique<CsmClient>(loop_, clock_, paths_.csmIniFile, settings);
  csmClient_->SetErrorReporter(status);
  csmClient_->SetQueue(csmQueue_.get());
  translator_ = std::make_unique<CsmEventTranslator>(state_, ui_, *outbox_, *csmClient_);
  auto& t = *translator_;
  // The window's figures show the CSM port's state: every channel event may change it.
  DriverCounters* counters = &state_.counters;
  csmClient_->OnOpenChannel = [&t, counters] {
    t.OnOpenChannel();
    counters->Changed();
  };
  csmClient_->OnBrokenChannel = [&t, counters] {
    t.OnBrokenChannel();
    counters->Changed();
  };
  csmClient_->OnRestoreChannel = [&t, counters] {
    t.OnRestoreChannel();
    counters->Changed();
  };
  csmClient_->OnResumeChannel = [&t, counters] {
    t.OnResumeChannel();
    counters->Changed();
  };
  csmClient_->OnSuspendChannel = [&t, counters] {
    t.OnSuspendChannel();
    counters->Changed();
  };
  // Every message from the CSM, a keep-alive included, is the latest sign of it.
  auto csmHeard = [this] {
    state_.counters.lastCsmMessage = clock_.Now();
    state_.counters.Changed();
  };
  // Keep-alives move the CSM glyph (the station glyph moves with station messages only).
  csmClient_->OnSilenceCode = [this, csmHeard] {
    csmHeard();
    driver_->CsmTraffic();
  };
  // The CSM port is opened once by start-up; when it cannot be, or its line breaks off
  // (adapter unplugged), the operator is told and the port is tried again every few
  // seconds, so CSM alarms come in again as soon as the device is back.
  csmClient_->OnNotOpenChannel = [this] {
    if (csmRetryTimer_ != 0) return;  // a retry that failed: already said
    state_.counters.Changed();
    const CsmChannel& channel = csmClient_->Channel();
    ui_.ShowStatusLine("Порт ЦСМ " + channel.ComPort +
                           " не открыт: сообщения ЦСМ не принимаются. Попытка открыть его снова "
                           "каждые " +
                           std::to_string(kCsmRetryMs / 1000) + " с.",
                       StatusLevel::kWarning,
                       channel.LastOpenDevice() + ": " + channel.LastOpenError().message());
    StartCsmRetries();
  };
  csmClient_->OnCriticalError = [this] {
    state_.counters.Changed();
    const CsmChannel& channel = csmClient_->Channel();
    ui_.ShowStatusLine("Связь с ЦСМ по порту " + channel.ComPort +
                           " прервана: сообщения ЦСМ не принимаются. Попытка открыть порт снова "
                           "каждые " +
                           std::to_string(kCsmRetryMs / 1000) + " с.",
                       StatusLevel::kWarning, channel.LastOpenDevice());
    StartCsmRetries();
  };
  // A delivery batch is translated whole and its records go to the outbox together; the
  // batch's messages leave the queue file only when the outbox took every record.
  csmQueue_->SetOnObjectEvent([&t, csmHeard](const TObjectEvent& e) {
    csmHeard();
    t.CollectObjectEvent(e);
  });
  csmQueue_->SetOnBatchEnd([&t](CsmQueue::BatchDone done) { return t.Flush(std::move(done)); });
  csmClient_->Channel().SetCounters(counters);
  // While the server link is up but behind with records never sent, a reloaded backlog
  // waits in the queue file rather than in the send order: a new CSM alarm then goes to the
  // server after a few records, not after every record of the backlog. While the link is
  // down the backlog still drains into the spool, and so does a backlog so large that the
  // channel would refuse new messages: the channel keeps taking them.
  csmQueue_->SetBacklogHold([this] {
    return serverLink_ && serverLink_->ServerLinkUp() && outbox_->Unsent() > kCsmBacklogAhead &&
           csmQueue_->Count() < CsmChannel::kMaxWaitingRecords;
  });
  csmQueue_->SetOnChannelEvent([&t, csmHeard](const TChannelEvent& e) {
    csmHeard();
    t.OnChannelEvent(e);
  });

  stationDevice_ = std::make_unique<TermiosSerialDevice>();
  stationPort_ = std::make_unique<PacketSerialPort>(*stationDevice_, clock_, loop_, settings);
  stationHandler_ = std::make_unique<StationPacketHandler>(
      state_, clock_, *outbox_, ui_, JoinPath(paths_.startDir, kCaptureLogName), errorLog);
  stationPort_->SetOnReceivePacket(
      [h = stationHandler_.get()](std::span<const std::uint8_t> packet, PacketEnd end) {
        h->HandlePacket(packet, end);
      });
  stationPort_->SetOnLineQuiet([h = stationHandler_.get()] { h->HandleLineQuiet(); });
  // The port's own lines tell that its device went away or came back: its state changed.
  stationPort_->SetOnStatus([this](const std::string& line) {
    ui_.ShowStatus(line);
    state_.counters.Changed();
  });

  serverLink_ = std::make_unique<ServerLink>(clock_, loop_, ui_, state_, paths_.startDir,
                                             outbox_.get(), TcpConnectionFactory());
  outbox_->SetCounters(counters, [l = serverLink_.get()] { return l->ServerLinkUp(); });

  Driver::Parts parts{*stationPort_, *serverLink_, [this] { serverLink_->Start(); },
                      [this] {
                        csmQueue_->SetDelivering(true);
                        csmClient_->Start();
                      },
                      paths_.csmIniFile};
  driver_ = std::make_unique<Driver>(
      state_, clock_, loop_, ui_, std::move(parts), errorLog,
      static_cast<std::uint64_t>(clock_.Now() * 86400000.0) ^ clock_.TickMs());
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
  // The spool depth is the outbox's count of records not yet acknowledged.
  driver_->SetFigureSources({[counters] { return counters->waiting.load(); },
                             [this]() -> std::pair<std::string, CsmPortState> {
                               if (!csmClient_) return {"", CsmPortState::kOff};
                               const CsmChannel& channel = csmClient_->Channel();
                               if (!channel.Enable) return {channel.ComPort, CsmPortState::kOff};
                               if (csmRetryTimer_ != 0 || !channel.Opened())
                                 return {channel.ComPort, CsmPortState::kFailed};
                               return {channel.ComPort, CsmPortState::kOpen};
                             }});
}

Program::~Program() {
  Shutdown();
  SetErrorLogFailureReporter(nullptr);
}

void Program::StartCsmRetries() {
  if (csmRetryTimer_ == 0) csmRetryTimer_ = loop_.StartTimer(kCsmRetryMs, [this] { RetryCsm(); });
}

void Program::RetryCsm() {
  CsmChannel& channel = csmClient_->Channel();
  // A line that broke off leaves the port open with no thread reading it: close it first.
  if (channel.Opened()) channel.Close();
  channel.Open();
  if (!channel.Opened()) return;  // its failure notice is not repeated
  loop_.KillTimer(csmRetryTimer_);
  csmRetryTimer_ = 0;
  state_.counters.Changed();
  ui_.ShowStatus("Порт ЦСМ " + channel.ComPort + " снова открыт.");
}

void Program::Start() { driver_->Start(); }

void Program::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  alive_.reset();
  if (csmRetryTimer_ != 0) loop_.KillTimer(csmRetryTimer_);
  csmRetryTimer_ = 0;
  driver_->EndProgram();
  // Every record is on disk with the outbox already; the link only closes its connection.
  serverLink_->Stop();
  csmQueue_->SetDelivering(false);
  csmClient_.reset();  // ends the channel thread before the queue writes its file
  // CSM messages whose records the disk takes now leave the queue file, so the next start
  // does not make their records again.
  (void)outbox_->SecureBatches(kEndWriteMs);
  (void)csmQueue_->Close();
}

}  // namespace rodirazid
