#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "csm/channel_event_queue.h"
#include "csm/csm_types.h"
#include "platform/clock.h"
#include "platform/main_loop.h"

namespace rodirazid {

// Takes the messages the channel thread receives and hands them, one per timer expiry, to
// the main thread: object events (types 1, 5 and 11) decoded to OnObjectEvent, every other
// message as it is to OnChannelEvent. Undelivered messages survive a restart in the queue
// file (67-byte records, head first, no header).
//
// The delivery timer runs only while messages wait and delivery is on: a push (any thread)
// arms it through the main loop, and it stops when the queue is empty. One message goes per
// expiry, and the next period counts from the end of each delivery.
//
// Threads: Push, Count and Capacity from any thread; everything else on the main thread.
// The lock is held from taking the head through the handler to removing it, so a push by the
// channel thread waits while a handler runs: handlers must not wait for the channel thread.
class TCSM_Queue {
 public:
  // The queue file next to the program: its own name with ".que".
  static std::string DefaultQueueFileName();

  using ObjectEventHandler = std::function<void(const TObjectEvent&)>;
  using ChannelEventHandler = std::function<void(const TChannelEvent&)>;
  // One operator-readable line (UTF-8) about a failure: a handler that raised, a queue file
  // that could not be read or written. Main thread.
  using ErrorReporter = std::function<void(const std::string&)>;

  static constexpr std::uint16_t kDefaultInterval = 100;
  // More records than this in a queue file are not loaded into memory; the file is kept.
  static constexpr std::size_t kMaxFileRecords = 1'000'000;

  // Reloads the queue file `queueFileName`, if there is one, and deletes it. A file that
  // cannot be read whole (an input error, a trailing piece shorter than a record, more
  // records than kMaxFileRecords) keeps every whole record read; the file is then renamed
  // aside (".bad", ".bad-1", ...) and error-log line 14 is written.
  TCSM_Queue(MainLoop& loop, const Clock& clock, std::string queueFileName,
             std::string errorLogPath);
  // Writes the queue file (see Close).
  ~TCSM_Queue();
  TCSM_Queue(const TCSM_Queue&) = delete;
  TCSM_Queue& operator=(const TCSM_Queue&) = delete;

  void SetOnObjectEvent(ObjectEventHandler h) { onObjectEvent_ = std::move(h); }
  void SetOnChannelEvent(ChannelEventHandler h) { onChannelEvent_ = std::move(h); }
  // Reports made before a reporter was set (while the queue file was loaded) go to the
  // first reporter set.
  void SetErrorReporter(ErrorReporter r);

  // Deliveries are allowed only while this is set; records wait meanwhile.
  void SetDelivering(bool on);
  bool Delivering() const;
  // Delivery period in ms; 0 is ignored. Takes effect at the next arming.
  void SetInterval(std::uint16_t ms);
  std::uint16_t Interval() const { return interval_; }

  std::int32_t Count() const;
  std::int32_t Capacity() const;
  // Any thread. Appends a received message and makes sure the delivery timer runs.
  void Push(const TChannelEvent& record);

  // One expiry of the delivery timer: delivers the head, if any. A handler that raises
  // leaves the record at the head, to be delivered again at the next expiry.
  void Tick();

  // Stops delivery and writes every undelivered record to the queue file (an empty file
  // when none waits). The file is written under a temporary name, flushed and renamed into
  // place, so the copy from the last run is never half-replaced. A failure writes error-log
  // line 15. Runs once; the destructor calls it if nobody did.
  std::error_code Close();

  bool TimerArmed() const { return timerId_ != 0; }
  const std::string& QueueFileName() const { return queueFileName_; }

 private:
  void Load();
  void SetAside(const std::string& why);
  // Main thread. Arms the timer when records wait and delivery is on; otherwise notes that
  // no timer is wanted, so the next push asks again.
  void ArmIfWaiting();
  void Report(const std::string& text);

  MainLoop& loop_;
  const Clock& clock_;
  const std::string queueFileName_;
  const std::string errorLogPath_;
  std::uint16_t interval_ = kDefaultInterval;
  MainLoop::TimerId timerId_ = 0;  // main thread
  bool closed_ = false;
  ObjectEventHandler onObjectEvent_;
  ChannelEventHandler onChannelEvent_;
  ErrorReporter reporter_;
  std::vector<std::string> pendingReports_;

  mutable std::mutex mutex_;  // guards events_, delivering_ and timerWanted_
  TChannelEventQueue events_;
  bool delivering_ = false;
  bool timerWanted_ = false;  // a timer is armed, or a request to arm one is posted

  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // posted tasks check it
};

}  // namespace rodirazid
