#include "csm/csm_pipeline.h"

namespace rodirazid {

CsmPipeline::CsmPipeline(const Clock& clock, MainLoop& loop, DriverView& view, DriverState& state,
                         RecordOutbox& outbox, const Files& files,
                         CsmChannel::DeviceFactory factory)
    : clock_(clock),
      view_(view),
      state_(state),
      outbox_(outbox),
      retry_(
          loop, [this] { return Reopen(); },
          [this] {
            Changed();
            view_.ShowStatus("Порт ЦСМ " + client_->Channel().ComPort + " снова открыт.");
          }) {
  const auto status = [this](const std::string& line) { view_.ShowStatus(line); };
  // The queue first: it reloads the messages left at the last end.
  queue_ = std::make_unique<CsmQueue>(loop, clock, files.queue, files.errorLog);
  queue_->SetErrorReporter(status);
  client_ = std::make_unique<CsmClient>(loop, clock, files.csmSettings, files.settings,
                                        std::move(factory));
  client_->SetErrorReporter(status);
  client_->SetQueue(queue_.get());
  client_->Channel().SetCounters(&state_.counters);
  translator_ = std::make_unique<CsmEventTranslator>(state_, view_, outbox_, *client_);

  // The window shows the CSM port's state: every channel event may change it.
  const auto shown = [this](void (CsmEventTranslator::*handler)()) {
    return [this, handler] {
      (translator_.get()->*handler)();
      Changed();
    };
  };
  client_->OnOpenChannel = shown(&CsmEventTranslator::OnOpenChannel);
  client_->OnBrokenChannel = shown(&CsmEventTranslator::OnBrokenChannel);
  client_->OnRestoreChannel = shown(&CsmEventTranslator::OnRestoreChannel);
  client_->OnResumeChannel = shown(&CsmEventTranslator::OnResumeChannel);
  client_->OnSuspendChannel = shown(&CsmEventTranslator::OnSuspendChannel);
  client_->OnSilenceCode = [this] {
    Heard();
    if (onKeepAlive_) onKeepAlive_();
  };
  // A retry that fails posts the same notice again: it is not told again.
  client_->OnNotOpenChannel = [this] {
    if (retry_.Running()) return;
    const CsmChannel& channel = client_->Channel();
    PortFailed("Порт ЦСМ " + channel.ComPort +
                   " не открыт: сообщения ЦСМ не принимаются. Попытка открыть его снова " + Every(),
               channel.LastOpenDevice() + ": " + channel.LastOpenError().message());
  };
  client_->OnCriticalError = [this] {
    const CsmChannel& channel = client_->Channel();
    PortFailed("Связь с ЦСМ по порту " + channel.ComPort +
                   " прервана: сообщения ЦСМ не принимаются. Попытка открыть порт снова " + Every(),
               channel.LastOpenDevice());
  };

  CsmEventTranslator& t = *translator_;
  // A delivery batch is translated whole and its records go to the outbox together; the
  // batch's messages leave the queue file only when the outbox has every record safe.
  queue_->SetOnObjectEvent([this, &t](const TObjectEvent& e) {
    Heard();
    t.CollectObjectEvent(e);
  });
  queue_->SetOnChannelEvent([this](const TChannelEvent&) { Heard(); });
  queue_->SetOnBatchEnd([&t](CsmQueue::BatchDone done) { return t.Flush(std::move(done)); });
  queue_->SetBacklogHold([this] { return HoldBacklog(); });
}

CsmPipeline::~CsmPipeline() { Shutdown(); }

void CsmPipeline::Start() {
  queue_->SetDelivering(true);
  client_->Start();
}

void CsmPipeline::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  retry_.Stop();
  queue_->SetDelivering(false);
  client_.reset();  // ends the channel thread before the queue writes its file
  // CSM messages whose records the disk takes now leave the queue file, so the next start
  // does not make their records again.
  (void)outbox_.SecureBatches(kEndWriteMs);
  (void)queue_->Close();
}

std::pair<std::string, CsmPortState> CsmPipeline::Port() const {
  if (!client_) return {"", CsmPortState::kOff};
  const CsmChannel& channel = client_->Channel();
  if (!channel.Enable) return {channel.ComPort, CsmPortState::kOff};
  if (retry_.Running() || !channel.Opened()) return {channel.ComPort, CsmPortState::kFailed};
  return {channel.ComPort, CsmPortState::kOpen};
}

void CsmPipeline::Heard() {
  state_.counters.lastCsmMessage = clock_.Now();
  Changed();
}

void CsmPipeline::Changed() { state_.counters.Changed(); }

std::string CsmPipeline::Every() const {
  return "каждые " + std::to_string(retry_.Interval() / 1000) + " с.";
}

// The port is not open: CSM alarms are not received until a try opens it again.
void CsmPipeline::PortFailed(const std::string& line, const std::string& reason) {
  Changed();
  view_.ShowStatusLine(line, StatusLevel::kWarning, reason);
  retry_.Begin();
}

bool CsmPipeline::Reopen() {
  CsmChannel& channel = client_->Channel();
  // A line that broke off leaves the port open with no thread reading it: close it first.
  if (channel.Opened()) channel.Close();
  channel.Open();
  return channel.Opened();
}

bool CsmPipeline::HoldBacklog() const {
  return link_ != nullptr && link_->ServerLinkUp() && outbox_.Unsent() > kBacklogAhead &&
         queue_->Count() < CsmChannel::kMaxWaitingRecords;
}

}  // namespace rodirazid
