#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/driver_state.h"
#include "core/driver_view.h"
#include "core/record_link.h"
#include "core/record_outbox.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "server/connection.h"
#include "server/frames.h"
#include "server/send_queue.h"

namespace rodirazid {

// The server link: one worker thread that keeps the TCP connection to the message server,
// opens every connection with the handshake, sends queued frames one per exchange, polls,
// and acts on the server's commands. Status lines run on the main thread and are waited for;
// server glyph steps are posted there.
//
// Threads: QueueFrame and ServerLinkUp from any thread. Start and Stop from the main thread.
// Begin, RunPass, MsUntilNextPass and the observers belong to the link thread; tests call
// them directly, without starting the thread.
//
// Connections. Each starts clean: no failures counted, and its own handshake first. An
// attempt connects, writes cmdHello at once and puts the rest of the handshake ahead of
// whatever waits in the send queue; frames the handshake repeats (port state, object base,
// version) that were made for an earlier connection are dropped, since the handshake sends
// what holds now. The link counts as up ("Соединение установлено.") once the server has
// answered cmdHello, not when TCP says connected: the kernel accepts connections for a server
// process that is stopped, and such a connection is no link. The answer is awaited until the
// next attempt would be due, so a server that stalls costs one reconnection, made as soon as
// it answers again. A link that is dropped is closed at once; nothing more goes out on it,
// and frames still queued wait for the next connection.
//
// Records: the send queue holds the frames the link and the window make (handshake, port
// state, query answer). Records come from the outbox, one per exchange when the queue is
// empty, and the outcome of each exchange is settled against the record its frame carried:
// - a record sent for the first time is delivered by any valid reply read in its own
//   exchange, except cmdDisconnect, cmdReconnectOrder and cmdAccessDenied (a server need
//   not acknowledge live records; one that does answers cmdReplayAccepted);
// - a record sent again, or found on disk, is delivered only by cmdReplayAccepted read in
//   its own exchange;
// - a failed write, a failed read or an invalid reply delivers nothing.
// After a read that failed, the reply may still come, late, and would be read as the answer
// to the next frame; so the link is dropped at once, and the next connection starts in step.
// Bytes waiting before a record's frame is written can only be such a late reply: they are
// read first (for one read bound) and acted on as commands, but settle nothing.
//
// Status lines carry a level and a reason (the server's address and port, and what went
// wrong) for a log read from outside; the window shows the text alone. Each connection
// attempt shows "Соединение..." once its outcome is known, with the failure as its reason.
class ServerLink final : public RecordLink {
 public:
  // Between the starts of two connection attempts; also how long an attempt waits for the
  // server's answer to cmdHello.
  static constexpr std::uint32_t kReconnectMs = 5000;
  static constexpr std::uint32_t kPollMs = 500;
  static constexpr std::int32_t kMaxErrors = 20;
  // The longest the thread sleeps when nothing is due; queued frames wake it at once.
  static constexpr std::uint32_t kIdleWaitMs = 1000;

  // `settingsDir` holds "rodirazid.ini" ([ServerHost] Address and Port). `outbox` may be null
  // (no records are sent then); otherwise it must outlive the link. Each connection attempt
  // takes a new connection from `factory`.
  ServerLink(const Clock& clock, MainLoop& loop, DriverView& view, DriverState& state,
             std::string settingsDir, RecordOutbox* outbox, ConnectionFactory factory);
  ~ServerLink() override;
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  // RecordLink
  bool ServerLinkUp() const override { return up_.load(); }
  bool QueueFrame(std::int32_t command, std::span<const std::uint8_t> payload) override;

  // Starts the thread (which runs Begin, then passes until stopped).
  void Start();
  // Stops the thread and waits for it (at most one blocking network step, 10 s at worst),
  // and closes the connection; records stay with the outbox. Idempotent. The main
  // loop must be stopping by then (or the caller must not be its thread): the thread may be
  // waiting for a status line to run there.
  void Stop();

  // Pass logic.
  void Begin();
  void RunPass();
  // How long the thread may wait before the next pass is due, in ms; 0 means at once.
  std::uint32_t MsUntilNextPass() const;

  // Observers (link thread, or a test driving the passes).
  std::int32_t ErrorCount() const { return errorCount_; }
  // Connected, cmdHello written, its answer awaited: the link is not up yet.
  bool Greeting() const { return greeting_; }
  bool ServerReady() const { return serverReady_; }
  bool AutoReconnect() const { return autoReconnect_; }
  std::size_t QueuedFrames() const;
  std::int64_t NextSequence() const;
  // The reply stream may be one behind: no reply settles a record until it is in step.
  bool OutOfStep() const { return outOfStep_; }
  // The link thread's handle while it runs (for measuring its CPU time).
  std::jthread::native_handle_type ThreadHandle() { return thread_.native_handle(); }

 private:
  // One pass, by the link's state.
  void ExchangeOnLink();     // up: a queued frame, a record or a poll, and its reply
  void AwaitGreeting();      // connected, waiting for the answer to cmdHello
  void AttemptConnection();  // down: one attempt when the last began more than 5 s ago
  void ShowRefusalOnce();    // after cmdAccessDenied

  std::vector<PlainFrame> Handshake() const;
  void ConnectionMade();
  void AttemptFailed(const std::string& why);
  void DropLink(const std::string& why);
  void DrainLateReplies();
  void ValidReply();
  void CountFailure(const std::string& why);
  void ActOn(const Reply& reply);
  void CloseWithNotification();
  void OnLinkClosed();
  void ReplaceConnection();
  void ReadSettings();
  void SetUp(bool up);
  // "host:port: what" for a status line's reason.
  std::string Because(const std::string& what) const;

  void ShowStatus(const std::string& text, StatusLevel level, const std::string& reason);
  void StepServerGlyph();
  void ThreadMain(std::stop_token stop);

  const Clock& clock_;
  MainLoop& loop_;
  DriverView& view_;
  DriverState& state_;
  const std::string settingsPath_;
  RecordOutbox* const outbox_;
  const ConnectionFactory factory_;

  // Link thread only.
  std::unique_ptr<Connection> connection_;
  std::string host_;
  std::int32_t port_ = 0;
  bool autoReconnect_ = true;
  bool greeting_ = false;
  bool serverReady_ = false;
  std::int32_t errorCount_ = 0;
  std::string lastFailure_;  // the reason of the failure counted last
  std::uint32_t lastPollTick_ = 0;
  std::uint32_t lastConnectTick_ = 0;
  bool connectAttempted_ = false;  // the first attempt goes at once
  bool deniedShown_ = false;
  bool outOfStep_ = false;
  std::vector<std::uint8_t> replyBuffer_;

  std::atomic<bool> up_{false};
  bool glyphShowsUp_ = false;  // main thread: the link state the server glyph shows

  // Glyph steps not yet drawn; the first one posts the drawing of all. The posted task
  // holds `alive_` weakly, so it does nothing once the link is gone (both on the main thread).
  std::atomic<std::int32_t> glyphSteps_{0};
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  SendQueue queue_;
  std::jthread thread_;
};

}  // namespace rodirazid
