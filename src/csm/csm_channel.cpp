#include "csm/csm_channel.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <system_error>

namespace rodirazid {

CsmChannel::CsmChannel(MainLoop& loop, const Clock& clock, Notifier notify,
                       std::string portsIniPath, DeviceFactory factory)
    : loop_(loop),
      clock_(clock),
      notify_(std::move(notify)),
      portsIniPath_(std::move(portsIniPath)),
      factory_(std::move(factory)) {
  if (!factory_) factory_ = [] { return std::make_unique<TermiosSerialDevice>(); };
  protocol_.SetReceiver([this](const TChannelEvent& record) { return Store(record); });
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

CsmChannel::~CsmChannel() {
  Quiesce();
  ReleasePort();
  alive_.reset();
  close(wakeFd_);
}

void CsmChannel::Quiesce() {
  // The thread goes first, then the timer, and only then the queue they both use.
  StopThread();
  std::lock_guard lock(mutex_);
  ++timerGeneration_;
  if (loopTimer_ != 0) loop_.KillTimer(loopTimer_);
  loopTimer_ = 0;
  protocol_.SetOutQueue(nullptr);
}

void CsmChannel::Open() {
  if (opened_ || !Enable) return;
  auto device = factory_();
  const std::string path = ResolveDeviceName("\\\\.\\" + ComPort, portsIniPath_);
  std::error_code ec = device->Open(path);
  if (!ec) {
    LineSettings line;
    line.baud = 9600;
    line.dataBits = 8;
    line.parity = Parity::kNone;
    line.stopBits = StopBits::kTwo;
    line.dtrOn = false;
    line.rts = RtsMode::kOff;
    ec = device->Apply(line);
  }
  if (!ec) ec = device->Purge();
  lastOpenDevice_ = path;
  lastOpenError_ = ec;
  if (ec) {
    // Nothing acquired is kept: the next Open starts from scratch.
    device->Close();
    notify_(CsmNotification::kNotOpenChannel);
    return;
  }
  outQueue_ = std::make_unique<CsmOutQueue>();
  opened_ = true;
  // The lock keeps the new thread from reporting anything before ResumeChannel.
  std::lock_guard lock(mutex_);
  device_ = std::move(device);
  protocol_.SetOutQueue(outQueue_.get());
  thread_ = std::jthread([this](std::stop_token stop) { ThreadMain(stop); });
  protocol_.OnStarted(out_);
  Run(out_);
  notify_(CsmNotification::kResumeChannel);
  notify_(CsmNotification::kOpenChannel);
}

void CsmChannel::Close() {
  if (!opened_) return;
  bool portOpen;
  {
    std::lock_guard lock(mutex_);
    portOpen = device_ && device_->IsOpen();
  }
  if (!portOpen) {
    notify_(CsmNotification::kNotCloseChannel);
    return;
  }
  Quiesce();
  {
    std::lock_guard lock(mutex_);
    protocol_.OnClosed();
    notify_(CsmNotification::kSuspendChannel);
  }
  ReleasePort();
  outQueue_.reset();
  opened_ = false;
  notify_(CsmNotification::kCloseChannel);
}

void CsmChannel::StopThread() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  sliceCv_.notify_all();
  Wake();
  thread_.join();
}

void CsmChannel::ReleasePort() {
  std::lock_guard lock(mutex_);
  if (!device_) return;
  (void)device_->Purge();
  device_->Close();
  device_.reset();
}

CsmChannel::Snapshot CsmChannel::Protocol() const {
  std::lock_guard lock(mutex_);
  return {protocol_.State(), protocol_.SessionUp(), protocol_.RxSeq(), protocol_.TxSeq()};
}

void CsmChannel::Wake() {
  const std::uint64_t one = 1;
  // A full counter (never in practice) already means "wake up".
  (void)!write(wakeFd_, &one, sizeof one);
}

bool CsmChannel::OfferPossibleLocked() const {
  return CsmWakePolicy::OfferPossible(protocol_, outQueue_.get());
}

// Sleeps until bytes arrive, the wake descriptor is signalled, or the wait reaches the limit
// the wake policy sets; then serves what the policy makes of it.
void CsmChannel::WaitForWork(std::stop_token& stop, int fd) {
  int timeout = -1;
  {
    std::lock_guard lock(mutex_);
    timeout = policy_.WaitLimit(clock_.TickMs(), OfferPossibleLocked());
  }
  pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  const int n = poll(p, 2, timeout);
  if (n < 0) {
    if (errno == EINTR) return;
    throw std::system_error(errno, std::generic_category(), "poll");
  }
  if (stop.stop_requested()) return;
  if (p[1].revents & POLLIN) {
    std::uint64_t count = 0;
    (void)!read(wakeFd_, &count, sizeof count);
  }
  bool idleReadable = false;
  {
    std::lock_guard lock(mutex_);
    std::size_t waiting = 0;
    if (p[0].revents != 0) {
      // A hung-up or vanished line is an error here and ends the thread.
      if (const std::error_code ec = device_->BytesWaiting(waiting)) {
        throw std::system_error(ec, "serial line");
      }
      idleReadable = waiting == 0;
    }
    const CsmWakePolicy::Step step = CsmWakePolicy::AfterWait(waiting > 0, n == 0);
    if (step == CsmWakePolicy::Step::kInput) {
      HandleInputLocked(waiting);
    } else if (step == CsmWakePolicy::Step::kIdlePoll) {
      protocol_.OnIdlePoll(out_);
      Run(out_);
    }
    policy_.Served(step, clock_.TickMs());
  }
  if (idleReadable) {
    // Readable with nothing to read and no error: wait a slice rather than spin on it.
    std::unique_lock lock(sliceMutex_);
    sliceCv_.wait_for(lock, stop, std::chrono::milliseconds(kWaitSliceMs), [] { return false; });
  }
}

void CsmChannel::ThreadMain(std::stop_token stop) {
  // A name of its own, so that top, perf and /proc tell this thread apart.
  pthread_setname_np(pthread_self(), "csm-channel");
  try {
    policy_.Restart(clock_.TickMs());
    while (!stop.stop_requested()) {
      int fd = -1;
      {
        std::lock_guard lock(mutex_);
        if (device_) fd = device_->Fd();
      }
      WaitForWork(stop, fd);
    }
  } catch (...) {
    // The port stays open and unread until Close; the client hears of it once.
    notify_(CsmNotification::kCriticalError);
  }
}

bool CsmChannel::Store(const TChannelEvent& record) {
  // Called from inside a protocol step with the lock held; it is let go while the message is
  // stored and taken again before the step goes on.
  storing_ = true;
  mutex_.unlock();
  bool stored = false;
  try {
    // Refused (NAK) unless it is on disk: the CSM then keeps it and sends it again.
    stored = receiveQueue_ != nullptr && receiveQueue_->Count() < kMaxWaitingRecords &&
             receiveQueue_->Push(record);
  } catch (...) {
    mutex_.lock();
    storing_ = false;
    throw;
  }
  mutex_.lock();
  storing_ = false;
  if (counters_ != nullptr) {
    ++(stored ? counters_->csmAcked : counters_->csmNaked);
    counters_->Changed();
  }
  return stored;
}

void CsmChannel::RunDeferredExpiryLocked() {
  const std::uint64_t generation = deferredExpiry_;
  deferredExpiry_ = 0;
  if (generation == 0 || generation != timerGeneration_) return;
  protocol_.OnTimer(out_);
  Run(out_);
}

void CsmChannel::HandleInput(std::size_t available) {
  std::lock_guard lock(mutex_);
  HandleInputLocked(available);
}

void CsmChannel::HandleInputLocked(std::size_t available) {
  std::uint8_t buffer[256];
  std::size_t remaining = available;
  while (remaining > 0 && device_) {
    std::size_t got = 0;
    const std::size_t want = std::min(remaining, sizeof buffer);
    if (const std::error_code ec = device_->Read(buffer, want, got)) {
      throw std::system_error(ec, "serial line");
    }
    if (got == 0) break;  // purged meanwhile: nothing is left to wait for
    remaining -= std::min(got, remaining);
    protocol_.OnBytes(std::span(buffer, got), out_);
    Run(out_);
    RunDeferredExpiryLocked();
  }
}

void CsmChannel::Run(CsmOutput& out) {
  // The timer setting is posted ahead of the notifications of the same step, so a handler
  // always runs with the protocol timer already set as the step left it.
  for (const auto& a : out.actions) {
    if (a.kind == CsmAction::Kind::kTimer) ArmTimer(a.ms);
  }
  bool writeFailed = false;
  for (const auto& a : out.actions) {
    switch (a.kind) {
      case CsmAction::Kind::kWrite: {
        if (writeFailed || !device_) break;
        std::size_t written = 0;
        // As long as the bytes take at 9600 baud, and 10 ms more.
        const std::error_code ec = device_->Write(a.bytes.data(), a.size, written, 10 + a.size);
        if (ec || written != a.size) writeFailed = true;
        break;
      }
      case CsmAction::Kind::kPurge:
        if (device_) (void)device_->Purge();
        break;
      case CsmAction::Kind::kTimer:
        break;
      case CsmAction::Kind::kNotify:
        notify_(a.code);
        break;
    }
  }
  out.Clear();
  if (writeFailed) {
    // The session is dropped and the port purged; the protocol goes on from idle.
    protocol_.OnWriteFailed(failOut_);
    Run(failOut_);
  }
}

void CsmChannel::ArmTimer(std::uint32_t ms) {
  const std::uint64_t generation = ++timerGeneration_;
  std::weak_ptr<int> alive = alive_;
  loop_.Post([this, alive, generation, ms] {
    if (alive.lock()) ApplyTimer(generation, ms);
  });
}

void CsmChannel::ApplyTimer(std::uint64_t generation, std::uint32_t ms) {
  std::lock_guard lock(mutex_);
  if (generation != timerGeneration_) return;  // a later setting is on its way
  if (loopTimer_ != 0) loop_.KillTimer(loopTimer_);
  loopTimer_ = 0;
  if (ms != 0) {
    loopTimer_ = loop_.StartTimer(ms, [this, generation] { OnExpiry(generation); });
  }
}

void CsmChannel::OnExpiry(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (loopTimer_ != 0) loop_.KillTimer(loopTimer_);  // each arming fires once
  loopTimer_ = 0;
  if (generation != timerGeneration_) return;
  if (storing_) {
    // The protocol is in the middle of a step on the channel thread: that thread runs it.
    deferredExpiry_ = generation;
    return;
  }
  protocol_.OnTimer(out_);
  Run(out_);
  // An expiry that ends an exchange may leave the next queued message to offer.
  if (OfferPossibleLocked()) Wake();
}

}  // namespace rodirazid
