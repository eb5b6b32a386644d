#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/driver_state.h"
#include "core/driver_view.h"
#include "core/record_link.h"
#include "core/record_outbox.h"
#include "core/status_figures.h"
#include "csm/csm_channel.h"
#include "csm/csm_client.h"
#include "csm/csm_event_translator.h"
#include "csm/csm_queue.h"
#include "platform/clock.h"
#include "platform/device_retry.h"
#include "platform/main_loop.h"

namespace rodirazid {

// The way of a CSM alarm through the program, as one object: the client with its channel
// (the line, ACKing a data frame once its message is in the queue file), the queue (custody
// of the received messages, delivered in batches on the main thread), the translator (the
// batch's records, handed to the outbox whole; the batch leaves the queue file once the
// outbox says its records are safe). Around them:
// - the backlog hold: while the server link is up but behind with records never sent, a
//   reloaded backlog waits in the queue file rather than in the send order, so a new CSM
//   alarm reaches the server after a few records, not after the whole backlog. While the link
//   is down the backlog drains into the spool, and so does a backlog so large that the channel
//   would refuse new messages;
// - the window's view of it: the CSM port's state, the latest sign of the CSM (any message,
//   a keep-alive included), the link-state glyph;
// - a port that could not be opened, or whose line broke off (an adapter unplugged), is told
//   once and tried again under the DeviceRetry rule until it is back, so CSM alarms come in
//   again as soon as the device does.
//
// Main thread only; the channel thread and the outbox's writer reach it only through the
// components' own thread rules.
class CsmPipeline {
 public:
  // A reloaded backlog is held back while more records than this wait for their first send
  // over a connected link (a fraction of a second of sending).
  static constexpr std::size_t kBacklogAhead = 64;
  // How long the orderly end waits for the records of delivered CSM messages to be made safe
  // before it closes the queue file; what is not safe by then stays in the file.
  static constexpr std::uint32_t kEndWriteMs = 500;

  struct Files {
    std::string csmSettings;  // the file holding [CSM]
    std::string queue;        // the queue file
    std::string settings;     // rodirazid.ini: [Ports] maps the port's name to its device
    std::string errorLog;
  };

  // Reloads the queue file. `factory` makes the channel's serial device (tests); by default
  // the termios one.
  CsmPipeline(const Clock& clock, MainLoop& loop, DriverView& view, DriverState& state,
              RecordOutbox& outbox, const Files& files, CsmChannel::DeviceFactory factory = {});
  ~CsmPipeline();
  CsmPipeline(const CsmPipeline&) = delete;
  CsmPipeline& operator=(const CsmPipeline&) = delete;

  // The server link whose state the backlog hold looks at; none: the link counts as down.
  void SetServerLink(const RecordLink* link) { link_ = link; }
  // Each keep-alive of the CSM (the CSM glyph steps).
  void SetOnKeepAlive(std::function<void()> handler) { onKeepAlive_ = std::move(handler); }

  // Start-up: delivery on, then the client reads its settings and opens the port when they
  // enable it. Raises what CsmClient::Start raises (the settings file cannot be written).
  void Start();
  // The orderly end, once the server link has stopped: no more tries, delivery off, the
  // channel thread ends, the records of messages already delivered get kEndWriteMs to be
  // made safe, and the queue file is written. Runs once.
  void Shutdown();

  // The CSM port's name and state for the window.
  std::pair<std::string, CsmPortState> Port() const;

 private:
  void Heard();  // any message from the CSM: the latest sign of it
  void Changed();
  std::string Every() const;  // "каждые 3 с."
  void PortFailed(const std::string& line, const std::string& reason);
  bool Reopen();
  bool HoldBacklog() const;

  const Clock& clock_;
  DriverView& view_;
  DriverState& state_;
  RecordOutbox& outbox_;
  const RecordLink* link_ = nullptr;
  std::function<void()> onKeepAlive_;
  bool shutDown_ = false;

  // Created in this order, ended in the reverse one: the client (and its channel thread)
  // ends before the queue writes its file.
  std::unique_ptr<CsmQueue> queue_;
  std::unique_ptr<CsmClient> client_;
  std::unique_ptr<CsmEventTranslator> translator_;
  DeviceRetry retry_;
};

}  // namespace rodirazid
