#include "server/server_link.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/event_record.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/ini.h"

namespace rodirazid {
namespace {

constexpr const char* kStatusConnecting = "Соединение...";
constexpr const char* kStatusConnected = "Соединение установлено.";
constexpr const char* kStatusNetworkErrors = "Ошибки по сети - переподсоединение.";
constexpr const char* kStatusReconnectOrder = "Сервер дал команду на рассоединение.";
constexpr const char* kStatusDenied = "Доступ запрещен.";

constexpr const char* kDefaultAddress = "127.0.0.1";
constexpr std::int32_t kDefaultPort = 12543;

// Whether the reply read in a record's own exchange delivers it.
bool Delivers(const OutFrame& record, std::int32_t reply) {
  if (record.replay) return reply == cmdReplayAccepted;
  return reply != cmdDisconnect && reply != cmdReconnectOrder && reply != cmdAccessDenied;
}

}  // namespace

ServerLink::ServerLink(const Clock& clock, MainLoop& loop, DriverView& view, DriverState& state,
                       std::string settingsDir, RecordOutbox* outbox, ConnectionFactory factory)
    : clock_(clock),
      loop_(loop),
      view_(view),
      state_(state),
      settingsPath_(JoinPath(settingsDir, kSettingsFileName)),
      outbox_(outbox),
      factory_(std::move(factory)) {
  if (outbox_ != nullptr) outbox_->SetReadyHandler([this] { Wake(); });
}

ServerLink::~ServerLink() {
  if (outbox_ != nullptr) outbox_->SetReadyHandler(nullptr);
  Stop();
}

void ServerLink::Wake() {
  {
    std::lock_guard lock(queueMutex_);
    wake_ = true;
  }
  queueCv_.notify_all();
}

// ---- send queue -------------------------------------------------------------------------

bool ServerLink::QueueFrame(std::int32_t command, std::span<const std::uint8_t> payload) {
  return Append(command, payload);
}

stru_arb ServerLink::BuildNumbered(std::int32_t command, std::span<const std::uint8_t> payload) {
  std::lock_guard lock(queueMutex_);
  return BuildFrame(command, payload, sequenceCounter_++);
}

bool ServerLink::Append(std::int32_t command, std::span<const std::uint8_t> payload) {
  {
    std::lock_guard lock(queueMutex_);
    if (stopped_) return false;
    // The number is used up even when the full ring discards the frame.
    stru_arb frame = BuildFrame(command, payload, sequenceCounter_++);
    if (queueFull_) return false;
    queue_[queueTail_] = Slot{std::move(frame)};
    queueTail_ = (queueTail_ + 1) % kQueueSlots;
    queueFull_ = queueTail_ == queueHead_;
    wake_ = true;
  }
  queueCv_.notify_all();
  return true;
}

std::optional<ServerLink::Slot> ServerLink::Peek() const {
  std::lock_guard lock(queueMutex_);
  if (queueHead_ == queueTail_ && !queueFull_) return std::nullopt;
  return queue_[queueHead_];
}

void ServerLink::Drop() {
  std::lock_guard lock(queueMutex_);
  if (queueHead_ == queueTail_ && !queueFull_) return;
  queue_[queueHead_] = Slot{};
  queueHead_ = (queueHead_ + 1) % kQueueSlots;
  queueFull_ = false;  // after a drop there is always a free slot
}

std::size_t ServerLink::QueuedFrames() const {
  std::lock_guard lock(queueMutex_);
  if (queueFull_) return kQueueSlots;
  return (queueTail_ + kQueueSlots - queueHead_) % kQueueSlots;
}

std::int64_t ServerLink::NextSequence() const {
  std::lock_guard lock(queueMutex_);
  return sequenceCounter_;
}

// ---- main-thread calls ------------------------------------------------------------------

void ServerLink::ShowStatus(const std::string& text) {
  loop_.InvokeAndWait([this, &text] { view_.ShowStatus(text); });
}

void ServerLink::StepServerGlyph() {
  // Posted, not waited for: the link must not wait for the main thread after every exchange,
  // as that thread may be busy handing a burst's records to the outbox. Steps that pile up
  // meanwhile are drawn together, so the glyph still moves one column per exchange.
  if (glyphSteps_.fetch_add(1) != 0) return;
  loop_.Post([this, alive = std::weak_ptr<int>(alive_)] {
    if (!alive.lock()) return;
    for (std::int32_t n = glyphSteps_.exchange(0); n > 0; --n) {
      state_.ServerGlyphStep = NextServerStep(state_.ServerGlyphStep);
    }
    const bool up = up_.load();
    view_.DrawServerGlyph(up, state_.ServerGlyphStep);
    // Every change of the link state is drawn here: the window's figures show it too.
    if (up != glyphShowsUp_) {
      glyphShowsUp_ = up;
      state_.counters.Changed();
    }
  });
}

// ---- passes -----------------------------------------------------------------------------

void ServerLink::ReadSettings() {
  host_ = ReadIniText(settingsPath_, "ServerHost", "Address", kDefaultAddress);
  port_ = ReadIniInteger(settingsPath_, "ServerHost", "Port", kDefaultPort);
}

void ServerLink::Begin() {
  deniedShown_ = false;
  lastPollTick_ = clock_.TickMs();
  errorCount_ = 0;
  lastConnectTick_ = 0;
  connectAttempted_ = false;
  connection_ = factory_();
  serverReady_ = false;
  autoReconnect_ = true;
  ReadSettings();
  up_ = false;
  StepServerGlyph();
}

void ServerLink::RunPass() {
  if (up_) {
    BranchA();
  } else if (autoReconnect_) {
    BranchB();
  } else {
    BranchC();
  }
}

void ServerLink::BranchA() {
  if (errorCount_ > kMaxErrors) {
    // The connection stays open until the next attempt replaces it; a frame still queued
    // goes out on it in this very pass.
    errorCount_ = 0;
    ShowStatus(kStatusNetworkErrors);
    up_ = false;
    StepServerGlyph();
  }

  std::optional<Slot> head = Peek();
  const bool recordDue = !head && outbox_ != nullptr && outbox_->MsUntilReady(clock_.TickMs()) == 0;
  // Bytes waiting before a record's frame is written can only be a late reply: read it first,
  // or it would be taken for the record's answer.
  if (recordDue && !outOfStep_ && connection_->HasIncoming()) outOfStep_ = true;
  if (outOfStep_ && (head || recordDue)) {
    DrainLateReplies();
    return;
  }

  bool wrote = false;
  std::optional<OutFrame> record;
  if (head) {
    const TcpResult written = WriteTransmission(*connection_, head->frame);
    if (written == TcpResult::kNotConnected) {
      // Nothing left: the frame stays at the head for the next pass.
      ++errorCount_;
      return;
    }
    Drop();
    if (written != TcpResult::kOk) {
      CloseWithNotification();
      ++errorCount_;
      return;
    }
    wrote = true;
  } else if (outbox_ != nullptr && (record = outbox_->NextToSend(clock_.TickMs()))) {
    const stru_arb frame =
        BuildNumbered(static_cast<std::int32_t>(record->typeCode), record->bytes);
    const TcpResult written = WriteTransmission(*connection_, frame);
    if (written != TcpResult::kOk) {
      // The record may not have arrived: it stays with the outbox for a later try.
      outbox_->Settle(record->id, false);
      if (written != TcpResult::kNotConnected) CloseWithNotification();
      ++errorCount_;
      return;
    }
    wrote = true;
  } else if (serverReady_ && clock_.TickMs() - lastPollTick_ > kPollMs) {
    pollDue_ = true;
    lastPollTick_ = clock_.TickMs();
  }

  bool read = false;
  if (wrote || pollDue_ || awaitReply_) {
    if (pollDue_) {
      pollDue_ = false;
      const TcpResult written = WriteTransmission(*connection_, BuildFrame(cmdPoll, {}, 0));
      if (written != TcpResult::kOk) {
        if (written != TcpResult::kNotConnected) CloseWithNotification();
        ++errorCount_;
        return;
      }
      wrote = true;
    }
    awaitReply_ = false;
    const ReadOutcome outcome = ReceiveReply(*connection_, clock_, replyBuffer_);
    if (outcome == ReadOutcome::kUnexpected) ++errorCount_;
    // The reply to what was written may still come, late, and be read as the answer to the
    // next frame. Nothing on this connection can be trusted to settle a record any more: it
    // is dropped at the next pass, as after too many failures, and the next connection
    // starts in step. Its records stay on disk and go again.
    if (outcome != ReadOutcome::kOk && wrote) {
      outOfStep_ = true;
      errorCount_ = kMaxErrors + 1;
    }
    read = true;
  }

  // Also in passes that read nothing: after a failed read every pass counts until a valid
  // reply comes.
  if (replyBuffer_.empty()) ++errorCount_;

  if (!read) return;
  const std::optional<Reply> reply = ParseReply(replyBuffer_);
  if (!reply) {
    if (record) outbox_->Settle(record->id, false);
    return;
  }
  errorCount_ = 0;
  StepServerGlyph();
  if (record) {
    // The outbox counts what it gives up as acknowledged.
    outbox_->Settle(record->id, Delivers(*record, reply->command));
  }
  ActOn(*reply);
}

void ServerLink::DrainLateReplies() {
  std::vector<std::uint8_t> late;
  std::size_t prefixBytes = 0;
  const ReadOutcome outcome = ReceiveReply(*connection_, clock_, late, &prefixBytes);
  if (outcome == ReadOutcome::kFailed && prefixBytes == 0) {
    // A whole read bound without a byte: nothing more is on its way.
    outOfStep_ = false;
    if (replyBuffer_.empty()) ++errorCount_;
    return;
  }
  const std::optional<Reply> reply = outcome == ReadOutcome::kOk ? ParseReply(late) : std::nullopt;
  if (!reply) {
    ++errorCount_;
    return;
  }
  // A late reply: a valid reply as any other, but the record it answered was settled already.
  replyBuffer_ = std::move(late);
  errorCount_ = 0;
  StepServerGlyph();
  ActOn(*reply);
}

void ServerLink::ActOn(const Reply& reply) {
  switch (reply.command) {
    case cmdServerReady:
      serverReady_ = true;
      break;
    case cmdReplayAccepted:
      break;  // settled against the record of its own exchange, if any
    case cmdServerQuery:
      Append(cmdQueryAnswer, {});
      break;
    case cmdAccessDenied:
      up_ = false;
      StepServerGlyph();
      autoReconnect_ = false;
      up_ = false;
      StepServerGlyph();
      CloseWithNotification();
      break;
    case cmdDisconnect:
      up_ = false;
      StepServerGlyph();
      up_ = false;
      StepServerGlyph();
      CloseWithNotification();
      break;
    case cmdReconnectOrder:
      errorCount_ = 0;
      lastConnectTick_ = clock_.TickMs();
      up_ = false;
      StepServerGlyph();
      ShowStatus(kStatusReconnectOrder);
      ReplaceConnection();
      serverReady_ = false;
      ReadSettings();
      break;
    default:
      break;  // cmdPoll and unknown codes: only the effects of every valid reply
  }
}

void ServerLink::BranchB() {
  const std::uint32_t now = clock_.TickMs();
  if (connectAttempted_ && now - lastConnectTick_ <= kReconnectMs) return;
  connectAttempted_ = true;
  ShowStatus(kStatusConnecting);
  lastConnectTick_ = now;
  ReplaceConnection();
  serverReady_ = false;
  ReadSettings();
  if (connection_->Connect(host_, port_) != TcpResult::kOk) return;
  SendHandshake();
  // Records admitted while the link was down are waiting files by now; what comes once the
  // link counts as up goes live.
  if (outbox_ != nullptr) outbox_->OnLinkUp();
  up_ = true;
  state_.replay.SetLastReplayTime(clock_.Now() - 1.0);
  ShowStatus(kStatusConnected);
  StepServerGlyph();
}

void ServerLink::BranchC() {
  if (deniedShown_) return;
  deniedShown_ = true;
  ShowStatus(kStatusDenied);
}

void ServerLink::SendHandshake() {
  const PortReport::Snapshot report = state_.portReport.Get();
  Append(cmdHello, HelloPayload());
  Append(cmdPortState, PortStatePayload(report.chosenPort, report.stationPortOpen));
  Append(cmdObjectBase, ObjectBasePayload(report.firstNumber));
  Append(cmdDriverVersion, DriverVersionPayload(DriverVersionText()));
  awaitReply_ = true;
}

void ServerLink::CloseWithNotification() {
  if (connection_ && connection_->Close()) OnLinkClosed();
}

void ServerLink::OnLinkClosed() {
  up_ = false;
  StepServerGlyph();
}

void ServerLink::ReplaceConnection() {
  // The old connection closes without notification when it goes.
  connection_ = factory_();
  outOfStep_ = false;  // a new stream: nothing late can arrive on it
}

std::uint32_t ServerLink::MsUntilNextPass() const {
  const std::uint32_t now = clock_.TickMs();
  if (up_) {
    if (awaitReply_) return 0;
    // While failures are being counted, passes come every millisecond: every pass
    // after a failed read counts one more, and a frame that could not be written is retried.
    const bool queued = QueuedFrames() > 0;
    const std::uint32_t recordMs =
        outbox_ != nullptr ? outbox_->MsUntilReady(now) : std::numeric_limits<std::uint32_t>::max();
    if (replyBuffer_.empty() || errorCount_ > kMaxErrors) return 1;
    if (queued || recordMs == 0) return errorCount_ > 0 ? 1 : 0;
    std::uint32_t wait = kIdleWaitMs;
    if (serverReady_) {
      const std::uint32_t since = now - lastPollTick_;
      wait = since > kPollMs ? 0 : kPollMs + 1 - since;
    }
    return std::min(wait, recordMs);
  }
  if (autoReconnect_) {
    if (!connectAttempted_) return 0;
    const std::uint32_t since = now - lastConnectTick_;
    return since > kReconnectMs ? 0 : kReconnectMs + 1 - since;
  }
  return deniedShown_ ? kIdleWaitMs : 0;
}

// ---- thread -----------------------------------------------------------------------------

void ServerLink::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { ThreadMain(stop); });
}

void ServerLink::ThreadMain(std::stop_token stop) {
  Begin();
  while (!stop.stop_requested()) {
    RunPass();
    const std::uint32_t waitMs = std::min(MsUntilNextPass(), kIdleWaitMs);
    std::unique_lock lock(queueMutex_);
    if (waitMs > 0 && !wake_) {
      queueCv_.wait_for(lock, stop, std::chrono::milliseconds(waitMs), [this] { return wake_; });
    }
    wake_ = false;
  }
  if (connection_) connection_->Close();
  up_ = false;
}

void ServerLink::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (connection_) connection_->Close();  // the thread is gone: the connection is ours now
  {
    std::lock_guard lock(queueMutex_);
    stopped_ = true;
  }
  up_ = false;
}

}  // namespace rodirazid
