#include "csm/csm_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <vector>

#include "core/error_log.h"
#include "platform/files.h"

namespace rodirazid {

std::string TCSM_Queue::DefaultQueueFileName() {
  return ReplaceExtension(ExecutablePath(), ".que");
}

TCSM_Queue::TCSM_Queue(MainLoop& loop, const Clock& clock, std::string queueFileName,
                       std::string errorLogPath)
    : loop_(loop),
      clock_(clock),
      queueFileName_(std::move(queueFileName)),
      errorLogPath_(std::move(errorLogPath)) {
  Load();
}

TCSM_Queue::~TCSM_Queue() {
  (void)Close();
  alive_.reset();
}

void TCSM_Queue::Load() {
  if (!FileExists(queueFileName_)) return;
  const int fd = open(queueFileName_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetAside("не открывается: " + std::error_code(errno, std::generic_category()).message());
    return;
  }
  std::uint8_t block[TChannelEvent::kSize * 64];
  std::size_t held = 0;  // bytes of `block` not yet turned into records
  std::size_t loaded = 0;
  std::string problem;
  for (;;) {
    const ssize_t n = read(fd, block + held, sizeof block - held);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      problem = "ошибка чтения: " + std::error_code(errno, std::generic_category()).message();
      break;
    }
    if (n == 0) break;
    held += static_cast<std::size_t>(n);
    std::size_t at = 0;
    for (; held - at >= TChannelEvent::kSize && loaded < kMaxFileRecords;
         at += TChannelEvent::kSize) {
      events_.Push(TChannelEvent::Unpack(
          std::span<const std::uint8_t, TChannelEvent::kSize>(block + at, TChannelEvent::kSize)));
      ++loaded;
    }
    std::move(block + at, block + held, block);
    held -= at;
    if (loaded >= kMaxFileRecords) {
      problem = "слишком много записей";
      break;
    }
  }
  close(fd);
  if (problem.empty() && held != 0) problem = "неполная запись в конце файла";
  if (!problem.empty()) {
    SetAside(problem);
    return;
  }
  // A file that cannot be deleted is read again at the next start; the queue file written
  // at shutdown replaces it in any case.
  (void)RemoveFile(queueFileName_);
}

void TCSM_Queue::SetAside(const std::string& why) {
  (void)WriteErrorLog(errorLogPath_, kErrorQueueFileSetAside);
  std::string aside = queueFileName_ + ".bad";
  for (int i = 1; FileExists(aside) && i < 1000; ++i)
    aside = queueFileName_ + ".bad-" + std::to_string(i);
  const std::error_code ec = RenameFile(queueFileName_, aside);
  Report(
      "Файл очереди ЦСМ \"" + queueFileName_ + "\": " + why +
      "; прочитано записей: " + std::to_string(events_.Count()) +
      (ec ? "; файл не переименован: " + ec.message() : "; файл сохранён как \"" + aside + "\""));
}

void TCSM_Queue::SetErrorReporter(ErrorReporter r) {
  reporter_ = std::move(r);
  if (!reporter_) return;
  for (const auto& text : pendingReports_) reporter_(text);
  pendingReports_.clear();
}

void TCSM_Queue::Report(const std::string& text) {
  if (reporter_)
    reporter_(text);
  else
    pendingReports_.push_back(text);
}

void TCSM_Queue::SetDelivering(bool on) {
  {
    std::lock_guard lock(mutex_);
    delivering_ = on;
  }
  if (on) {
    ArmIfWaiting();
  } else if (timerId_ != 0) {
    loop_.KillTimer(timerId_);
    timerId_ = 0;
    std::lock_guard lock(mutex_);
    timerWanted_ = false;
  }
}

bool TCSM_Queue::Delivering() const {
  std::lock_guard lock(mutex_);
  return delivering_;
}

void TCSM_Queue::SetInterval(std::uint16_t ms) {
  if (ms != 0) interval_ = ms;
}

std::int32_t TCSM_Queue::Count() const {
  std::lock_guard lock(mutex_);
  return events_.Count();
}

std::int32_t TCSM_Queue::Capacity() const {
  std::lock_guard lock(mutex_);
  return events_.Capacity();
}

void TCSM_Queue::Push(const TChannelEvent& record) {
  bool ask = false;
  {
    std::lock_guard lock(mutex_);
    events_.Push(record);
    if (!timerWanted_ && delivering_) {
      timerWanted_ = true;
      ask = true;
    }
  }
  if (ask) {
    std::weak_ptr<int> alive = alive_;
    loop_.Post([this, alive] {
      if (alive.lock()) ArmIfWaiting();
    });
  }
}

void TCSM_Queue::ArmIfWaiting() {
  if (closed_ || timerId_ != 0) return;
  {
    std::lock_guard lock(mutex_);
    timerWanted_ = delivering_ && events_.Count() > 0;
    if (!timerWanted_) return;
  }
  timerId_ = loop_.StartTimer(interval_, [this] { Tick(); });
}

void TCSM_Queue::Tick() {
  if (timerId_ != 0) {
    loop_.KillTimer(timerId_);
    timerId_ = 0;
  }
  std::string failure;
  {
    std::unique_lock lock(mutex_);
    if (!delivering_ || events_.Count() == 0) {
      timerWanted_ = false;
      return;
    }
    const TChannelEvent head = events_.Peek();
    try {
      if (IsObjectEventType(head.MessageType)) {
        const TObjectEvent event = DecodeObjectEvent(head, clock_.Now());
        if (onObjectEvent_) onObjectEvent_(event);
      } else if (onChannelEvent_) {
        onChannelEvent_(head);
      }
      events_.Pop();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    timerWanted_ = false;
  }
  if (!failure.empty()) Report("Сообщение ЦСМ не обработано: " + failure);
  ArmIfWaiting();
}

std::error_code TCSM_Queue::Close() {
  if (closed_) return {};
  closed_ = true;
  if (timerId_ != 0) {
    loop_.KillTimer(timerId_);
    timerId_ = 0;
  }
  std::vector<std::uint8_t> bytes;
  {
    std::lock_guard lock(mutex_);
    delivering_ = false;
    timerWanted_ = true;  // no arming any more
    bytes.reserve(static_cast<std::size_t>(events_.Count()) * TChannelEvent::kSize);
    while (events_.Count() > 0) {
      const auto packed = events_.Pop().Pack();
      bytes.insert(bytes.end(), packed.begin(), packed.end());
    }
  }
  const std::error_code ec = WriteFileDurably(queueFileName_, bytes, true);
  if (ec) {
    (void)WriteErrorLog(errorLogPath_, kErrorQueueFileWrite);
    Report("Файл очереди ЦСМ \"" + queueFileName_ + "\" не записан: " + ec.message() +
           "; потеряно записей: " + std::to_string(bytes.size() / TChannelEvent::kSize));
  }
  return ec;
}

}  // namespace rodirazid
