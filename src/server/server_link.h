#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/driver_state.h"
#include "core/driver_view.h"
#include "core/record_outbox.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "server/connection.h"
#include "server/frames.h"

namespace rodirazid {

// The server link: one worker thread that keeps the TCP connection to the message server,
// runs the handshake, sends queued frames one per exchange, polls, and acts on the server's
// commands. Status lines and server glyph steps run on the main thread through
// MainLoop::InvokeAndWait.
//
// Threads: QueueFrame and ServerLinkUp from any thread. Start and Stop from the main thread.
// Begin, RunPass, MsUntilNextPass and the observers belong to the link thread; tests call
// them directly, without starting the thread.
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
// After a read that failed, a late reply may still come and would be read as the answer to
// the next frame. So the reply stream counts as out of step, and before it writes again the
// link reads whatever is still coming, for one read bound; only when that read finds the
// stream quiet is it in step again. Late replies are acted on as commands but settle nothing.
class ServerLink final : public RecordLink {
 public:
  static constexpr std::size_t kQueueSlots = 100;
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
  bool ServerReady() const { return serverReady_; }
  bool AutoReconnect() const { return autoReconnect_; }
  std::size_t QueuedFrames() const;
  std::int64_t NextSequence() const;
  // The reply stream may be one behind: no reply settles a record until it is in step.
  bool OutOfStep() const { return outOfStep_; }
  // The link thread's handle while it runs (for measuring its CPU time).
  std::jthread::native_handle_type ThreadHandle() { return thread_.native_handle(); }

 private:
  struct Slot {
    stru_arb frame;
  };

  bool Append(std::int32_t command, std::span<const std::uint8_t> payload);
  stru_arb BuildNumbered(std::int32_t command, std::span<const std::uint8_t> payload);
  void Wake();
  void DrainLateReplies();
  std::optional<Slot> Peek() const;
  void Drop();

  void BranchA();
  void BranchB();
  void BranchC();
  void SendHandshake();
  void ActOn(const Reply& reply);
  void CloseWithNotification();
  void OnLinkClosed();
  void ReplaceConnection();
  void ReadSettings();

  void ShowStatus(const std::string& text);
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
  bool serverReady_ = false;
  bool pollDue_ = false;
  bool awaitReply_ = false;
  std::int32_t errorCount_ = 0;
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

  // The send queue and the sequence counter, under one lock. `wake_` tells the waiting
  // thread that a frame arrived; `stopped_` refuses frames once the thread is gone.
  mutable std::mutex queueMutex_;
  std::condition_variable_any queueCv_;
  std::array<Slot, kQueueSlots> queue_;
  std::size_t queueHead_ = 0;
  std::size_t queueTail_ = 0;
  bool queueFull_ = false;
  std::int64_t sequenceCounter_ = 0;
  bool wake_ = false;
  bool stopped_ = false;

  std::jthread thread_;
};

}  // namespace rodirazid
