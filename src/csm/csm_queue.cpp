#include "csm/csm_queue.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "core/error_log.h"
#include "platform/files.h"

namespace rodirazid {

std::string CsmQueue::DefaultQueueFileName() { return ReplaceExtension(ExecutablePath(), ".que"); }

CsmQueue::CsmQueue(MainLoop& loop, const Clock& clock, std::string queueFileName,
                   std::string errorLogPath)
    : loop_(loop),
      clock_(clock),
      queueFileName_(std::move(queueFileName)),
      errorLogPath_(std::move(errorLogPath)),
      journal_(queueFileName_),
      gate_(std::make_shared<Gate>()) {
  gate_->queue = this;
  const auto loaded = journal_.Open([this](const std::string& text, bool errorLogLine) {
    if (errorLogLine) (void)WriteErrorLog(errorLogPath_, kErrorQueueFileSetAside);
    Report(text);
  });
  const std::uint32_t now = clock_.TickMs();
  for (const auto& e : loaded) older_.push_back({e.index, e.record, now});
}

CsmQueue::~CsmQueue() {
  (void)Close();
  alive_.reset();
}

void CsmQueue::SetErrorReporter(ErrorReporter r) {
  reporter_ = std::move(r);
  if (!reporter_) return;
  for (const auto& text : pendingReports_) reporter_(text);
  pendingReports_.clear();
}

void CsmQueue::Report(const std::string& text) {
  if (reporter_)
    reporter_(text);
  else
    pendingReports_.push_back(text);
}

void CsmQueue::ReportLater(const std::string& text) {
  std::weak_ptr<int> alive = alive_;
  loop_.Post([this, alive, text] {
    if (alive.lock()) Report(text);
  });
}

void CsmQueue::SetDelivering(bool on) {
  {
    std::lock_guard lock(mutex_);
    delivering_ = on;
  }
  if (on) {
    resumed_ = true;
    ArmIfWaiting(interval_);
  } else if (timerId_ != 0) {
    loop_.KillTimer(timerId_);
    timerId_ = 0;
    std::lock_guard lock(mutex_);
    timerWanted_ = false;
  }
}

void CsmQueue::SetInterval(std::uint16_t ms) {
  if (ms != 0) interval_ = ms;
}

std::int32_t CsmQueue::Count() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::int32_t>(older_.size() + newer_.size());
}

bool CsmQueue::Push(const TChannelEvent& record) {
  std::uint64_t index = 0;
  const std::error_code ec = journal_.Append(record, index);
  bool ask = false, said = false;
  {
    std::lock_guard lock(mutex_);
    said = storeFailing_;
    storeFailing_ = static_cast<bool>(ec);
    if (!ec) {
      newer_.push_back({index, record, clock_.TickMs()});
      if (!timerWanted_ && delivering_) {
        timerWanted_ = true;
        ask = true;
      }
    }
  }
  if (ec && !said) {
    (void)WriteErrorLog(errorLogPath_, kErrorCsmMessageNotStored);
    ReportLater("Сообщение ЦСМ не сохранено в файл очереди \"" + queueFileName_ +
                "\": " + ec.message() +
                ". Сообщения ЦСМ отклоняются (ЦСМ повторит их), "
                "пока файл не пишется.");
  } else if (!ec && said) {
    ReportLater("Файл очереди ЦСМ снова пишется: сообщения ЦСМ принимаются.");
  }
  if (ask) {
    std::weak_ptr<int> alive = alive_;
    loop_.Post([this, alive] {
      if (alive.lock()) ArmIfWaiting(interval_);
    });
  }
  return !ec;
}

void CsmQueue::ArmIfWaiting(std::uint32_t ms) {
  if (closed_ || timerId_ != 0) return;
  {
    std::lock_guard lock(mutex_);
    timerWanted_ = delivering_ && !(older_.empty() && newer_.empty());
    if (!timerWanted_) return;
  }
  timerId_ = loop_.StartTimer(ms, [this] { Tick(); });
}

void CsmQueue::Tick() {
  if (timerId_ != 0) {
    loop_.KillTimer(timerId_);
    timerId_ = 0;
  }
  // Take a batch: the older lane first, unless the newer one has waited too long.
  std::vector<const Waiting*> batch;
  std::size_t fromNewer = 0, fromOlder = 0;
  const std::uint32_t startedAt = clock_.TickMs();
  bool newerFirst = false;
  const bool holdWanted = backlogHold_ && backlogHold_();
  bool held = false;
  {
    std::lock_guard lock(mutex_);
    if (!delivering_ || (older_.empty() && newer_.empty())) {
      timerWanted_ = false;
      return;
    }
    // Only a backlog is held back; the held messages may be overtaken only so far.
    held = holdWanted && !older_.empty() && journal_.Overtaken() < CsmJournal::kMaxOvertaken;
    if (older_.empty()) older_.swap(newer_);
    const std::uint32_t tick = clock_.TickMs();
    if (resumed_) {
      resumedAt_ = tick;
      resumed_ = false;
    }
    newerFirst = !newer_.empty() &&
                 std::min(tick - newer_.front().since, tick - resumedAt_) >= kMaxBehindMs &&
                 journal_.Overtaken() < CsmJournal::kMaxOvertaken;
    // Elements of a deque stay where they are while others are added at its end, and only
    // this thread removes them.
    auto take = [&](std::deque<Waiting>& lane, std::size_t& taken) {
      for (auto it = lane.begin(); it != lane.end() && batch.size() < batchLimit_; ++it) {
        batch.push_back(&*it);
        ++taken;
      }
    };
    if (held) {
      newerFirst = true;
      take(newer_, fromNewer);
    } else if (newerFirst) {
      take(newer_, fromNewer);
      take(older_, fromOlder);
    } else {
      take(older_, fromOlder);
      take(newer_, fromNewer);
    }
  }

  if (batch.empty()) {  // held, and nothing newer waits
    {
      std::lock_guard lock(mutex_);
      timerWanted_ = false;
    }
    ArmIfWaiting(kHoldPollMs);
    return;
  }

  std::string failure;
  std::size_t handled = 0;
  const DateTime now = clock_.Now();
  for (; handled < batch.size(); ++handled) {
    const TChannelEvent& m = batch[handled]->record;
    try {
      if (IsObjectEventType(m.MessageType)) {
        const TObjectEvent event = DecodeObjectEvent(m, now);
        if (onObjectEvent_) onObjectEvent_(event);
      } else if (onChannelEvent_) {
        onChannelEvent_(m);
      }
    } catch (const std::exception& e) {
      failure = e.what();
      break;
    } catch (...) {
      failure = "unknown failure";
      break;
    }
  }
  // The handled messages go into custody before their records are passed on: a done call
  // may come at once, from any thread.
  std::vector<std::uint64_t> indices;
  indices.reserve(handled);
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < handled; ++i) {
      indices.push_back(batch[i]->index);
      custody_.emplace(batch[i]->index, batch[i]->record);
    }
  }
  BatchDone done = [gate = gate_, indices] {
    std::lock_guard lock(gate->mutex);
    if (gate->queue != nullptr) gate->queue->Done(indices);
  };
  bool taken = true;
  try {
    if (onBatchEnd_) {
      taken = onBatchEnd_(std::move(done));
    } else {
      done();
    }
  } catch (const std::exception& e) {
    taken = false;
    if (failure.empty()) failure = e.what();
  } catch (...) {
    taken = false;
    if (failure.empty()) failure = "unknown failure";
  }

  if (taken && handled > 0) {
    // The first `handled` of the batch leave the lanes, in the order they were taken; they
    // wait in custody until their records are safe.
    const std::size_t firstLane = std::min(handled, newerFirst ? fromNewer : fromOlder);
    const std::size_t secondLane = handled - firstLane;
    std::lock_guard lock(mutex_);
    auto& first = newerFirst ? newer_ : older_;
    auto& second = newerFirst ? older_ : newer_;
    first.erase(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(firstLane));
    second.erase(second.begin(), second.begin() + static_cast<std::ptrdiff_t>(secondLane));
  } else if (!taken) {
    // Nothing goes until the records can be taken; meanwhile every waiting message counts as
    // old, so the order holds when taking works again.
    std::lock_guard lock(mutex_);
    for (const std::uint64_t i : indices) custody_.erase(i);
    older_.insert(older_.end(), newer_.begin(), newer_.end());
    newer_.clear();
    resumed_ = true;
  }
  if (!failure.empty()) Report("Сообщение ЦСМ не обработано: " + failure);
  const std::uint32_t took = clock_.TickMs() - startedAt;
  if (took > kTurnBudgetMs)
    batchLimit_ = std::max<std::size_t>(1, batchLimit_ / 2);
  else if (took < kTurnBudgetMs / 4 && batch.size() == batchLimit_)
    batchLimit_ = std::min(kBatchMessages, batchLimit_ * 2);

  {
    std::lock_guard lock(mutex_);
    timerWanted_ = false;
  }
  if (!taken)
    ArmIfWaiting(kRetryMs);
  else if (!failure.empty())
    ArmIfWaiting(interval_);
  else
    ArmIfWaiting(kContinueMs);
}

void CsmQueue::Done(const std::vector<std::uint64_t>& indices) {
  const std::error_code ec = indices.empty() ? std::error_code{} : journal_.Consume(indices);
  bool report = false;
  {
    std::lock_guard lock(mutex_);
    for (const std::uint64_t i : indices) custody_.erase(i);
    report = ec && !markerFailing_;
    markerFailing_ = static_cast<bool>(ec);
  }
  if (report) {
    ReportLater("Файл \"" + journal_.ConsumedFileName() + "\" не записан: " + ec.message() +
                "; после сбоя сообщения ЦСМ могут быть переданы повторно");
  }
}

std::error_code CsmQueue::Close() {
  if (closed_) return {};
  closed_ = true;
  if (timerId_ != 0) {
    loop_.KillTimer(timerId_);
    timerId_ = 0;
  }
  {
    // A done call under way ends first; later ones find the queue gone. Their messages
    // stay in the file and come again at the next start.
    std::lock_guard lock(gate_->mutex);
    gate_->queue = nullptr;
  }
  {
    std::lock_guard lock(mutex_);
    delivering_ = false;
    timerWanted_ = true;  // no arming any more
  }
  std::error_code ec = journal_.Finish();
  if (!ec) return {};
  // The journal could not be made plain: write what memory holds, everything not safe yet in
  // the order it came (in custody, and waiting). The side file goes first, so that it can
  // never be read against the new file.
  std::vector<std::uint8_t> bytes;
  {
    std::lock_guard lock(mutex_);
    std::map<std::uint64_t, const TChannelEvent*> all;
    for (const auto& [index, record] : custody_) all.emplace(index, &record);
    for (const auto* lane : {&older_, &newer_}) {
      for (const auto& w : *lane) all.emplace(w.index, &w.record);
    }
    for (const auto& [index, record] : all) {
      const auto packed = record->Pack();
      bytes.insert(bytes.end(), packed.begin(), packed.end());
    }
  }
  (void)RemoveFile(journal_.ConsumedFileName());
  (void)RemoveFile(queueFileName_ + ".part");  // whatever it is, it must not be opened
  ec = WriteFileDurably(queueFileName_, bytes, true);
  if (ec) {
    (void)WriteErrorLog(errorLogPath_, kErrorQueueFileWrite);
    Report("Файл очереди ЦСМ \"" + queueFileName_ + "\" не записан: " + ec.message() +
           "; потеряно записей: " + std::to_string(bytes.size() / TChannelEvent::kSize));
  }
  return ec;
}

}  // namespace rodirazid
