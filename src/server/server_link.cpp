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
  if (outbox_ != nullptr) outbox_->SetReadyHandler([this] { queue_.Wake(); });
}

ServerLink::~ServerLink() {
  if (outbox_ != nullptr) outbox_->SetReadyHandler(nullptr);
  Stop();
}

bool ServerLink::QueueFrame(std::int32_t command, std::span<const std::uint8_t> payload) {
  return queue_.Append(command, payload);
}

std::size_t ServerLink::QueuedFrames() const { return queue_.Size(); }

std::int64_t ServerLink::NextSequence() const { return queue_.NextSequence(); }

// ---- main-thread calls ------------------------------------------------------------------

void ServerLink::ShowStatus(const std::string& text, StatusLevel level, const std::string& reason) {
  loop_.InvokeAndWait([&] { view_.ShowStatusLine(text, level, reason); });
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

std::string ServerLink::Because(const std::string& what) const {
  return host_ + ":" + std::to_string(port_) + (what.empty() ? "" : ": " + what);
}

void ServerLink::SetUp(bool up) {
  if (up_.exchange(up) == up) return;
  state_.counters.linkChangedAt = clock_.Now();
  state_.counters.Changed();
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
  greeting_ = false;
  ReadSettings();
  up_ = false;
  StepServerGlyph();
}

void ServerLink::RunPass() {
  // A supervisor tells a hung thread from an idle one by this count.
  ++state_.counters.linkTurns;
  if (up_) {
    ExchangeOnLink();
  } else if (greeting_) {
    AwaitGreeting();
  } else if (autoReconnect_) {
    AttemptConnection();
  } else {
    ShowRefusalOnce();
  }
}

void ServerLink::ExchangeOnLink() {
  if (errorCount_ > kMaxErrors) {
    DropLink(lastFailure_);
    return;
  }

  const std::optional<FrameBytes> head = queue_.Peek();
  const bool recordDue = !head && outbox_ != nullptr && outbox_->MsUntilReady(clock_.TickMs()) == 0;
  // Bytes waiting before a record's frame is written can only be a late reply: read it first,
  // or it would be taken for the record's answer.
  if (recordDue && !outOfStep_ && connection_->HasIncoming()) outOfStep_ = true;
  if (outOfStep_ && (head || recordDue)) {
    DrainLateReplies();
    return;
  }

  std::optional<OutFrame> record;
  TcpResult written = TcpResult::kOk;
  if (head) {
    written = WriteTransmission(*connection_, *head);
    // Nothing left to write on: the frame stays at the head for the next pass.
    if (written != TcpResult::kNotConnected) queue_.Drop();
  } else if (outbox_ != nullptr && (record = outbox_->NextToSend(clock_.TickMs()))) {
    const FrameBytes frame =
        queue_.Number(static_cast<std::int32_t>(record->typeCode), record->bytes);
    written = WriteTransmission(*connection_, frame);
    // The record may not have arrived: it stays with the outbox for a later try.
    if (written != TcpResult::kOk) outbox_->Settle(record->id, false);
  } else if (serverReady_ && clock_.TickMs() - lastPollTick_ > kPollMs) {
    lastPollTick_ = clock_.TickMs();
    written = WriteTransmission(*connection_, BuildFrame(cmdPoll, {}, 0));
  } else {
    return;  // nothing to send
  }
  // Every failed read drops the link at once, so the failures counted here are writes that
  // found no connection; the bound of 20 failures still ends such a run.
  if (written == TcpResult::kNotConnected) {
    CountFailure(Because(connection_->LastError()));
    return;
  }
  if (written != TcpResult::kOk) {
    DropLink(Because(connection_->LastError()));
    return;
  }

  ReadReport report;
  const ReadOutcome outcome = ReceiveReply(*connection_, clock_, replyBuffer_, &report);
  if (outcome != ReadOutcome::kOk) {
    // The reply to what was written may still come, late, and be read as the answer to the
    // next frame. Nothing on this connection can be trusted to settle a record any more: it
    // is dropped, and the next connection starts in step. Its records stay on disk.
    if (record) outbox_->Settle(record->id, false);
    DropLink(Because(report.failure));
    return;
  }
  const std::optional<Reply> reply = ParseReply(replyBuffer_);
  if (!reply) {
    // Wrong marks: no reply, and no failure either.
    if (record) outbox_->Settle(record->id, false);
    return;
  }
  ValidReply();
  if (record) {
    // The outbox counts what it gives up as acknowledged.
    outbox_->Settle(record->id, Delivers(*record, reply->command));
  }
  ActOn(*reply);
}

void ServerLink::DrainLateReplies() {
  std::vector<std::uint8_t> late;
  ReadReport report;
  const ReadOutcome outcome = ReceiveReply(*connection_, clock_, late, &report);
  if (outcome == ReadOutcome::kFailed && report.prefixBytes == 0 && connection_->IsOpen()) {
    // A whole read bound without a byte: nothing more is on its way.
    outOfStep_ = false;
    return;
  }
  if (outcome != ReadOutcome::kOk) {
    // Cut off, closed, or a stream that no longer starts with a prefix.
    DropLink(Because(report.failure));
    return;
  }
  const std::optional<Reply> reply = ParseReply(late);
  if (!reply) return;  // wrong marks: still out of step; the next pass reads on
  // A late reply: a valid reply as any other, but the record it answered was settled already.
  replyBuffer_ = std::move(late);
  ValidReply();
  ActOn(*reply);
}

void ServerLink::ValidReply() {
  errorCount_ = 0;
  state_.counters.lastValidReply = clock_.Now();
  StepServerGlyph();
}

void ServerLink::CountFailure(const std::string& why) {
  ++errorCount_;
  lastFailure_ = why;
}

void ServerLink::DropLink(const std::string& why) {
  errorCount_ = 0;
  ShowStatus(kStatusNetworkErrors, StatusLevel::kWarning, why);
  SetUp(false);
  StepServerGlyph();
  // Nothing more goes out on it: frames still queued wait for the next connection.
  connection_->Close();
  outOfStep_ = false;
}

void ServerLink::ActOn(const Reply& reply) {
  switch (reply.command) {
    case cmdServerReady:
      serverReady_ = true;
      break;
    case cmdReplayAccepted:
      break;  // settled against the record of its own exchange, if any
    case cmdServerQuery:
      queue_.Append(cmdQueryAnswer, {});
      break;
    case cmdAccessDenied:
      SetUp(false);
      StepServerGlyph();
      autoReconnect_ = false;
      StepServerGlyph();
      CloseWithNotification();
      break;
    case cmdDisconnect:
      SetUp(false);
      StepServerGlyph();
      StepServerGlyph();
      CloseWithNotification();
      break;
    case cmdReconnectOrder:
      errorCount_ = 0;
      lastConnectTick_ = clock_.TickMs();
      SetUp(false);
      StepServerGlyph();
      ShowStatus(kStatusReconnectOrder, StatusLevel::kWarning, Because({}));
      ReplaceConnection();
      serverReady_ = false;
      ReadSettings();
      break;
    default:
      break;  // cmdPoll and unknown codes: only the effects of every valid reply
  }
}

void ServerLink::AttemptConnection() {
  const std::uint32_t now = clock_.TickMs();
  if (connectAttempted_ && now - lastConnectTick_ <= kReconnectMs) return;
  connectAttempted_ = true;
  lastConnectTick_ = now;
  ReplaceConnection();
  serverReady_ = false;
  // Failures counted on an earlier connection died with it.
  errorCount_ = 0;
  lastFailure_.clear();
  ReadSettings();
  if (connection_->Connect(host_, port_) != TcpResult::kOk) {
    AttemptFailed(connection_->LastError());
    return;
  }
  const FrameBytes hello = queue_.OpenConnection([this] { return Handshake(); });
  if (WriteTransmission(*connection_, hello) != TcpResult::kOk) {
    AttemptFailed(connection_->LastError());
    return;
  }
  greeting_ = true;
  AwaitGreeting();
}

void ServerLink::AwaitGreeting() {
  if (clock_.TickMs() - lastConnectTick_ >= kReconnectMs) {
    AttemptFailed("no answer to cmdHello within " + std::to_string(kReconnectMs) + " ms");
    return;
  }
  ReadReport report;
  const ReadOutcome outcome = ReceiveReply(*connection_, clock_, replyBuffer_, &report);
  // Quiet for one read bound: the next pass waits on (the thread turns meanwhile).
  if (outcome == ReadOutcome::kFailed && report.prefixBytes == 0 && connection_->IsOpen()) return;
  if (outcome != ReadOutcome::kOk) {
    AttemptFailed(report.failure);
    return;
  }
  // A whole transmission came back: the server is there, and the reply stream in step.
  greeting_ = false;
  ConnectionMade();
  if (const std::optional<Reply> reply = ParseReply(replyBuffer_)) {
    ValidReply();
    ActOn(*reply);
  }
}

std::vector<PlainFrame> ServerLink::Handshake() const {
  const PortReport::Snapshot report = state_.portReport.Get();
  return {{cmdHello, HelloPayload()},
          {cmdPortState, PortStatePayload(report.chosenPort, report.stationPortOpen)},
          {cmdObjectBase, ObjectBasePayload(report.firstNumber)},
          {cmdDriverVersion, DriverVersionPayload(DriverVersionText())}};
}

void ServerLink::ConnectionMade() {
  // Records admitted while the link was down are waiting files by now; what comes once the
  // link counts as up goes live.
  if (outbox_ != nullptr) outbox_->OnLinkUp();
  SetUp(true);
  ++state_.counters.connections;
  ShowStatus(kStatusConnecting, StatusLevel::kInfo, Because({}));
  ShowStatus(kStatusConnected, StatusLevel::kInfo, Because({}));
  StepServerGlyph();
}

void ServerLink::AttemptFailed(const std::string& why) {
  greeting_ = false;
  connection_->Close();
  ShowStatus(kStatusConnecting, StatusLevel::kWarning, Because(why));
}

void ServerLink::ShowRefusalOnce() {
  if (deniedShown_) return;
  deniedShown_ = true;
  ShowStatus(kStatusDenied, StatusLevel::kWarning, Because("the server denied access"));
}

void ServerLink::CloseWithNotification() {
  if (connection_ && connection_->Close()) OnLinkClosed();
}

void ServerLink::OnLinkClosed() {
  SetUp(false);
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
    // While failures are being counted, passes come every millisecond: a frame that could
    // not be written is retried.
    const bool queued = QueuedFrames() > 0;
    const std::uint32_t recordMs =
        outbox_ != nullptr ? outbox_->MsUntilReady(now) : std::numeric_limits<std::uint32_t>::max();
    if (errorCount_ > kMaxErrors) return 1;
    if (queued || recordMs == 0) return errorCount_ > 0 ? 1 : 0;
    std::uint32_t wait = kIdleWaitMs;
    if (serverReady_) {
      const std::uint32_t since = now - lastPollTick_;
      wait = since > kPollMs ? 0 : kPollMs + 1 - since;
    }
    return std::min(wait, recordMs);
  }
  if (greeting_) return 0;  // a read is waiting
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
    queue_.Wait(stop, std::min(MsUntilNextPass(), kIdleWaitMs));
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
  queue_.Close();
  up_ = false;
}

}  // namespace rodirazid
