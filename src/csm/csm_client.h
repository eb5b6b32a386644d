#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "csm/csm_channel.h"
#include "csm/csm_event_translator.h"
#include "csm/csm_queue.h"
#include "platform/clock.h"
#include "platform/main_loop.h"

namespace rodirazid {

// The link to the central monitoring station as the driver uses it: keeps the [CSM]
// settings, opens and closes the channel, raises one event per channel notification on the
// main thread (in posting order), and queues outgoing commands. Received messages do not pass
// through here: the channel pushes them into the queue given with SetQueue.
//
// Main thread only, except that the mailbox takes notifications from the channel thread.
class CsmClient : public CsmCommandSink {
 public:
  using Event = std::function<void()>;
  // One operator-readable line (UTF-8) when an event handler raised. Main thread.
  using ErrorReporter = std::function<void(const std::string&)>;

  // The file holding [CSM]: the program's own name with ".ini", next to the program.
  static std::string DefaultIniFileName();

  // `iniFileName`: the file holding [CSM] (the program's own name with ".ini").
  // `portsIniPath`: the file whose [Ports] section maps port names to devices.
  CsmClient(MainLoop& loop, const Clock& clock, std::string iniFileName, std::string portsIniPath,
            CsmChannel::DeviceFactory factory = {});
  // Ends the channel (thread, port, out queue). Notifications still on their way are dropped.
  ~CsmClient() override;
  CsmClient(const CsmClient&) = delete;
  CsmClient& operator=(const CsmClient&) = delete;

  // The events the program acts on, one per notification of the channel (CsmNotification);
  // an event without a handler, and every other notification, is skipped.
  Event OnOpenChannel, OnNotOpenChannel, OnBrokenChannel, OnRestoreChannel, OnSuspendChannel,
      OnResumeChannel, OnSilenceCode, OnCriticalError;
  void SetErrorReporter(ErrorReporter r) { reporter_ = std::move(r); }

  // Must be set before Start.
  void SetQueue(CsmQueue* queue) { channel_->SetReceiveQueue(queue); }

  // Reads the settings (creating or repairing the file as needed), then opens the channel
  // when they enable it. Raises std::system_error when the settings file cannot be created
  // or written; a port that cannot be opened raises nothing (OnNotOpenChannel tells).
  void Start();
  // Saves the settings, then closes the channel. The channel is closed even when saving
  // fails; the failure is then raised.
  void Stop();
  // Queues the command `op` (0..17) with `arg` while the port is open; otherwise, and for
  // any other op, does nothing.
  void SendCommand(std::uint8_t op, std::uint8_t arg) override;

  // The message of command `op` at local time `now`; empty for an op above 17.
  static std::optional<TChannelEvent> BuildCommand(std::uint8_t op, std::uint8_t arg, DateTime now);

  void LoadSettings();
  void SaveSettings();

  CsmChannel& Channel() { return *channel_; }

 private:
  void Post(CsmNotification code);      // any thread
  void Dispatch(CsmNotification code);  // main thread

  MainLoop& loop_;
  const Clock& clock_;
  const std::string iniFileName_;
  ErrorReporter reporter_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::unique_ptr<CsmChannel> channel_;
};

}  // namespace rodirazid
