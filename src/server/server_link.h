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

// The replay's view of the link: whether it is up, and a way to queue a replayed spool file.
// Its frame is not spooled again when it fails (the file is still on disk), unless the file
// `sourcePath` has meanwhile been deleted by an acknowledgement meant for another frame.
class ReplayLink {
 public:
  virtual ~ReplayLink() = default;
  virtual bool ServerLinkUp() const = 0;
  virtual bool QueueReplayFrame(std::int32_t command, std::span<const std::uint8_t> payload,
                                const std::string& sourcePath) = 0;
};

// The server link: one worker thread that keeps the TCP connection to the message server,
// runs the handshake, sends queued frames one per exchange, polls, and acts on the server's
// commands. Status lines and server glyph steps run on the main thread through
// MainLoop::InvokeAndWait.
//
// Threads: QueueFrame, QueueReplayFrame and ServerLinkUp from any thread. Start and Stop from
// the main thread. Begin, RunPass, MsUntilNextPass and the observers belong to the link
// thread; tests call them directly, without starting the thread.
//
// Delivery: a live record (a record code through QueueFrame) whose write fails, or that gets
// no valid reply, is written to a spool file through the outbox, so the server receives it at
// least once. Records still queued when the link stops are spooled too.
class ServerLink final : public RecordLink, public ReplayLink {
 public:
  static constexpr std::size_t kQueueSlots = 100;
  static constexpr std::uint32_t kReconnectMs = 5000;
  static constexpr std::uint32_t kPollMs = 500;
  static constexpr std::int32_t kMaxErrors = 20;
  // The longest the thread sleeps when nothing is due; queued frames wake it at once.
  static constexpr std::uint32_t kIdleWaitMs = 1000;

  // `settingsDir` holds "rodirazid.ini" ([ServerHost] Address and Port). `outbox` may be null
  // (nothing is spooled then); otherwise it must outlive the link, which spools through it
  // until Stop returns. Each connection attempt takes a new connection from `factory`.
  ServerLink(const Clock& clock, MainLoop& loop, DriverView& view, DriverState& state,
             std::string settingsDir, RecordOutbox* outbox, ConnectionFactory factory);
  ~ServerLink() override;
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  // RecordLink
  bool ServerLinkUp() const override { return up_.load(); }
  bool QueueFrame(std::int32_t command, std::span<const std::uint8_t> payload) override;
  // ReplayLink
  bool QueueReplayFrame(std::int32_t command, std::span<const std::uint8_t> payload,
                        const std::string& sourcePath) override;

  // Runs on the link thread for every valid reply carrying cmdReplayAccepted. Set before Start.
  void SetReplayAcceptedHandler(std::function<void()> handler) {
    replayAccepted_ = std::move(handler);
  }

  // Starts the thread (which runs Begin, then passes until stopped).
  void Start();
  // Stops the thread and waits for it (at most one blocking network step, 10 s at worst),
  // closes the connection, and spools the live records still queued. Idempotent. The main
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
  // The link thread's handle while it runs (for measuring its CPU time).
  std::jthread::native_handle_type ThreadHandle() { return thread_.native_handle(); }

 private:
  enum class Origin : std::uint8_t { kOther, kLiveRecord, kReplay };
  struct Slot {
    stru_arb frame;
    Origin origin = Origin::kOther;
    std::string sourcePath;  // the spool file of a replayed frame
  };

  bool Append(std::int32_t command, std::span<const std::uint8_t> payload, Origin origin,
              std::string sourcePath = {});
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
  // Spools the record of a frame that may not have reached the server, unless it is still on
  // disk as a spool file.
  void SpoolIfLiveRecord(const Slot& slot);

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
  std::function<void()> replayAccepted_;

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
  std::vector<std::uint8_t> replyBuffer_;

  std::atomic<bool> up_{false};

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
