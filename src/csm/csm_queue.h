#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "csm/csm_journal.h"
#include "csm/csm_types.h"
#include "platform/clock.h"
#include "platform/main_loop.h"

namespace rodirazid {

// Takes the messages the channel thread receives and hands them, in batches, to the main
// thread: object events (types 1, 5 and 11) decoded to OnObjectEvent, every other message as
// it is to OnChannelEvent, then OnBatchEnd, which passes the batch's records on.
//
// Custody: a message is in the queue file (see CsmJournal) before Push returns true, so the
// channel ACKs only what is on disk and NAKs what could not be stored. A batch whose records
// were taken on is never delivered again: its messages wait in the queue file, untouched,
// until the taker says the records are safe (on disk or at the server), and leave it then.
// A batch that was not taken (no room for its records) stays as it is and is delivered again
// after kRetryMs. A crash at any point gives duplicates, not losses: a message whose records
// were not yet safe comes again at the next start.
//
// Order and pace: messages go in arrival order, those reloaded at start first. A batch holds
// at most kBatchMessages, fewer while batches take longer than kTurnBudgetMs; while more wait, the
// next batch follows kContinueMs later, so the main loop keeps serving the window and the station
// port in between. A message that has waited kMaxBehindMs behind an older backlog goes before the
// rest of that backlog, so a new alarm is never held up for long by a day's worth of reloaded
// messages. While the hold says the records already made cannot go on yet (the server link
// is behind with them), the older backlog waits in the queue file and only newer messages are
// delivered, at once: a new alarm is not put behind records that would take minutes to send.
//
// The delivery timer runs only while messages wait and delivery is on: a push (any thread)
// arms it through the main loop, the first batch goes Interval ms later, and it stops when the
// queue is empty.
//
// Threads: Push, Count from any thread (the channel thread waits in Push for the disk); a
// batch's done call from any thread (it notes the batch in the queue file, waiting for the
// disk there); everything else on the main thread, which never waits for the disk here
// (except in the constructor and Close). The queue lock is held only to add or take
// messages, never across the handlers or a disk sync.
class CsmQueue {
 public:
  // The queue file next to the program: its own name with ".que".
  static std::string DefaultQueueFileName();

  using ObjectEventHandler = std::function<void(const TObjectEvent&)>;
  using ChannelEventHandler = std::function<void(const TChannelEvent&)>;
  // Called once when a taken batch's records are safe; any thread.
  using BatchDone = std::function<void()>;
  // Passes on what the batch's handlers produced. True: it was taken, and `done` is to be
  // called once when it is safe. False: not taken; `done` is never called, and the batch is
  // delivered again later.
  using BatchEndHandler = std::function<bool(BatchDone done)>;
  // One operator-readable line (UTF-8) about a failure: a handler that raised, a queue file
  // that could not be read or written, a message that could not be stored. Main thread.
  using ErrorReporter = std::function<void(const std::string&)>;

  static constexpr std::uint16_t kDefaultInterval = 100;
  static constexpr std::size_t kBatchMessages = 256;
  // A batch that took longer than this halves the next one (down to one message); one that
  // took under a quarter of it doubles the next (up to kBatchMessages). So a slow outbox
  // (one disk sync per record) never holds the main loop for long.
  static constexpr std::uint32_t kTurnBudgetMs = 50;
  static constexpr std::uint32_t kContinueMs = 1;
  static constexpr std::uint32_t kRetryMs = 1000;
  static constexpr std::uint32_t kMaxBehindMs = 1000;
  // While the backlog is held, the hold is asked again this often.
  static constexpr std::uint32_t kHoldPollMs = 20;

  // Reloads the queue file `queueFileName` (see CsmJournal::Open) and keeps it as the
  // journal of received messages. A file that cannot be read whole, or that is not a
  // regular file, is renamed aside and error-log line 14 is written.
  CsmQueue(MainLoop& loop, const Clock& clock, std::string queueFileName, std::string errorLogPath);
  // Closes (see Close).
  ~CsmQueue();
  CsmQueue(const CsmQueue&) = delete;
  CsmQueue& operator=(const CsmQueue&) = delete;

  void SetOnObjectEvent(ObjectEventHandler h) { onObjectEvent_ = std::move(h); }
  void SetOnChannelEvent(ChannelEventHandler h) { onChannelEvent_ = std::move(h); }
  void SetOnBatchEnd(BatchEndHandler h) { onBatchEnd_ = std::move(h); }
  // Asked on the main thread before each batch: true holds the older backlog back (see the
  // class comment). Newer messages are delivered all the same.
  void SetBacklogHold(std::function<bool()> hold) { backlogHold_ = std::move(hold); }
  // Reports made before a reporter was set (while the queue file was loaded) go to the
  // first reporter set.
  void SetErrorReporter(ErrorReporter r);

  // Deliveries are allowed only while this is set; records wait meanwhile.
  void SetDelivering(bool on);
  // Delay in ms from the first waiting message to its batch; 0 is ignored. Takes effect at
  // the next arming.
  void SetInterval(std::uint16_t ms);
  std::uint16_t Interval() const { return interval_; }

  // Messages waiting for delivery (not those whose records were taken and are not yet safe).
  std::int32_t Count() const;
  // Any thread. Stores a received message durably and queues it; false when it could not be
  // stored (reported once until storing works again), so the frame must be refused.
  bool Push(const TChannelEvent& record);

  // One expiry of the delivery timer: delivers one batch, if any waits. A handler that
  // raises leaves its message at the head, to be delivered again at the next expiry.
  void Tick();

  // Stops delivery and leaves the queue file as a plain file of the undelivered messages
  // (an empty file when none waits). A failure writes error-log line 15. Runs once; the
  // destructor calls it if nobody did.
  std::error_code Close();

  bool TimerArmed() const { return timerId_ != 0; }
  CsmJournal& Journal() { return journal_; }

 private:
  struct Waiting {
    std::uint64_t index = 0;  // in the journal
    TChannelEvent record;
    std::uint32_t since = 0;  // tick of its arrival
  };

  // Lets a batch's done call reach the queue while it lives; Close shuts it.
  struct Gate {
    std::mutex mutex;
    CsmQueue* queue = nullptr;
  };
  // Any thread: the records of these messages are safe, so they leave the queue file.
  void Done(const std::vector<std::uint64_t>& indices);
  // Main thread. Arms the timer (after `ms`) when records wait and delivery is on;
  // otherwise notes that no timer is wanted, so the next push asks again.
  void ArmIfWaiting(std::uint32_t ms);
  void Report(const std::string& text);
  // Any thread: the report reaches the reporter on the main thread.
  void ReportLater(const std::string& text);

  MainLoop& loop_;
  const Clock& clock_;
  const std::string queueFileName_;
  const std::string errorLogPath_;
  CsmJournal journal_;
  std::function<bool()> backlogHold_;
  std::uint16_t interval_ = kDefaultInterval;
  MainLoop::TimerId timerId_ = 0;  // main thread
  bool closed_ = false;
  std::size_t batchLimit_ = kBatchMessages;  // main thread
  ObjectEventHandler onObjectEvent_;
  ChannelEventHandler onChannelEvent_;
  BatchEndHandler onBatchEnd_;
  ErrorReporter reporter_;
  std::vector<std::string> pendingReports_;

  // guards the lanes, custody_, delivering_, timerWanted_, storeFailing_, markerFailing_
  mutable std::mutex mutex_;
  std::deque<Waiting> older_;  // reloaded, or waiting since before the last batch began
  std::deque<Waiting> newer_;  // arrived since
  // Delivered, records taken, not yet safe: still in the queue file, never delivered again.
  std::map<std::uint64_t, TChannelEvent> custody_;
  bool markerFailing_ = false;
  bool delivering_ = false;
  bool timerWanted_ = false;  // a timer is armed, or a request to arm one is posted
  bool storeFailing_ = false;
  // Waiting counts from here at the earliest: time with delivery off, or with batches not
  // taken, is no backlog to overtake. Main thread.
  std::uint32_t resumedAt_ = 0;
  bool resumed_ = true;

  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // posted tasks check it
  std::shared_ptr<Gate> gate_;
};

}  // namespace rodirazid
