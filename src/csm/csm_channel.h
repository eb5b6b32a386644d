#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include "core/status_figures.h"
#include "csm/channel_event_queue.h"
#include "csm/csm_line_protocol.h"
#include "csm/csm_notifications.h"
#include "csm/csm_queue.h"
#include "csm/csm_wake_policy.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/serial_device.h"

namespace rodirazid {

// The line to the central monitoring station: opens and configures the port, runs the line
// protocol on a thread of its own, pushes every accepted data frame into the receive queue
// and sends what the client put into the out queue.
//
// Threads: the channel thread sleeps until bytes arrive or a queued message can be offered,
// hands bytes to the protocol, and offers a queued message at the end of a quiet 10 ms wait
// slice, exactly where an unstopped 10 ms wait would (CsmWakePolicy). An idle line with
// nothing to offer costs no wake-ups. The protocol timer is a timer of the main loop, so its
// expiries run on the main thread. One lock guards the protocol and the port, so input handling and
// expiries never interleave. Open, Close, the destructor and the settings are main-thread only.
//
// A data frame is ACKed only once its message is stored in the receive queue's file, which
// syncs the disk. The channel thread lets the lock go for that wait, so the main thread's
// timer handling never waits for the disk: an expiry that comes while a message is being
// stored is left to the channel thread, which runs it (if the step that stored did not set
// the timer again) as soon as the store is done. Close waits for a store under way.
class CsmChannel {
 public:
  // Posts one notification to the client's mailbox. Called from both threads, with the
  // protocol lock held, so the codes arrive in the order of the happenings.
  using Notifier = std::function<void(CsmNotification)>;
  using DeviceFactory = std::function<std::unique_ptr<SerialDevice>()>;

  // More waiting records than this in the receive queue refuse new data frames with NAK (the
  // peer keeps them and sends them again), so a stalled main thread cannot exhaust memory.
  static constexpr std::int32_t kMaxWaitingRecords = 100'000;
  static constexpr int kWaitSliceMs = CsmWakePolicy::kSliceMs;

  // `portsIniPath` is the settings file whose [Ports] section maps port names to devices.
  CsmChannel(MainLoop& loop, const Clock& clock, Notifier notify, std::string portsIniPath,
             DeviceFactory factory = {});
  // Stops the thread and closes the port; posts nothing.
  ~CsmChannel();
  CsmChannel(const CsmChannel&) = delete;
  CsmChannel& operator=(const CsmChannel&) = delete;

  // The [CSM] settings, written by the client while the channel is closed.
  bool Enable = false;
  std::string ComPort;

  // Where accepted data frames go; set before the port is opened.
  void SetReceiveQueue(CsmQueue* queue) { receiveQueue_ = queue; }
  // Where the answers to data frames are counted (csmAcked, csmNaked); set before the port
  // is opened. May stay unset.
  void SetCounters(DriverCounters* counters) { counters_ = counters; }

  // Opens "\\.\" + ComPort when Enable is set and the port is not open yet: 9600 baud,
  // 8 data bits, no parity, two stop bits, DTR and RTS off. Posts ResumeChannel and
  // OpenChannel on success, NotOpenChannel on failure (nothing is raised).
  void Open();
  // Stops the thread (where it holds no lock), stops the protocol timer, closes the port and
  // drops the out queue with whatever it still holds. Posts SuspendChannel and CloseChannel.
  void Close();
  bool Opened() const { return opened_; }
  // The device the last Open tried and why it failed; no error after a success.
  const std::string& LastOpenDevice() const { return lastOpenDevice_; }
  std::error_code LastOpenError() const { return lastOpenError_; }

  // The out queue while the port is open, else null. Any thread may push into it; call
  // OutQueueChanged after a push so that the sleeping thread offers the message.
  CsmOutQueue* OutQueue() { return outQueue_.get(); }
  // Any thread: wakes the channel thread to look at its out queue.
  void OutQueueChanged() { Wake(); }

  // A copy of the protocol as it stands, for status displays and tests.
  struct Snapshot {
    std::uint8_t state;
    bool sessionUp;
    std::uint8_t rxSeq, txSeq;
  };
  Snapshot Protocol() const;

  // Channel thread (or a test standing in for it): consumes `available` waiting bytes. Ends
  // when a read returns nothing, so bytes purged meanwhile cannot keep it waiting.
  void HandleInput(std::size_t available);

 private:
  void ThreadMain(std::stop_token stop);
  void HandleInputLocked(std::size_t available);
  // The protocol's receiver: stores one data frame's message, with the lock let go meanwhile.
  bool Store(const TChannelEvent& record);
  void RunDeferredExpiryLocked();
  void WaitForWork(std::stop_token& stop, int fd);
  bool OfferPossibleLocked() const;
  void Wake();
  void Run(CsmOutput& out);                                     // with the lock held
  void ArmTimer(std::uint32_t ms);                              // with the lock held
  void ApplyTimer(std::uint64_t generation, std::uint32_t ms);  // main thread
  void OnExpiry(std::uint64_t generation);                      // main thread
  // Stops the thread and the protocol timer and detaches the out queue.
  void Quiesce();
  void StopThread();
  void ReleasePort();

  MainLoop& loop_;
  const Clock& clock_;
  Notifier notify_;
  const std::string portsIniPath_;
  DeviceFactory factory_;
  CsmQueue* receiveQueue_ = nullptr;
  DriverCounters* counters_ = nullptr;
  bool opened_ = false;
  std::string lastOpenDevice_;
  std::error_code lastOpenError_;
  std::unique_ptr<CsmOutQueue> outQueue_;

  mutable std::mutex mutex_;  // guards protocol_, device_ I/O, out_, timer fields
  CsmLineProtocol protocol_;
  std::unique_ptr<SerialDevice> device_;
  CsmOutput out_;
  CsmOutput failOut_;
  std::uint64_t timerGeneration_ = 0;  // a setting or expiry of an older generation is stale
  bool storing_ = false;               // the channel thread is storing a message, lock let go
  std::uint64_t deferredExpiry_ = 0;   // an expiry that came meanwhile; 0 none
  MainLoop::TimerId loopTimer_ = 0;    // main thread

  std::mutex sliceMutex_;  // for the 10 ms wait on a line readable with nothing to read
  std::condition_variable_any sliceCv_;
  int wakeFd_ = -1;       // eventfd: out-queue work, a changed protocol state, the stop
  CsmWakePolicy policy_;  // channel thread
  std::jthread thread_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // posted tasks check it
};

}  // namespace rodirazid
