#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "platform/main_loop.h"

namespace rodirazid {

// The one rule for a serial device that could not be opened or went away (a USB adapter
// unplugged, or not up yet after a reboot): it is tried again every interval, 3 s unless set
// otherwise, until a try opens it. The operator hears of it twice: once when the tries begin
// (Begin returns true, and the owner says why in its own words) and once when a try opens it
// (the `back` handler); the tries that fail in between say nothing. Each try opens the device
// by its port name, resolved afresh (ResolveDeviceName): a [Ports] entry changed meanwhile,
// or a link that now points at another device, is followed. Nothing but Stop (the operator's
// stop, the end) ends the tries before that.
//
// The owner's handlers run on the main thread, from the loop's timer; `attempt` may call
// Stop. Main thread only.
class DeviceRetry {
 public:
  static constexpr std::uint32_t kIntervalMs = 3000;

  // One try: opens the device by its name, resolved afresh; true when it is open now.
  using Attempt = std::function<bool()>;
  // The device is open again: the owner tells the operator.
  using Back = std::function<void()>;

  DeviceRetry(MainLoop& loop, Attempt attempt, Back back, std::uint32_t intervalMs = kIntervalMs)
      : loop_(loop), attempt_(std::move(attempt)), back_(std::move(back)), interval_(intervalMs) {}
  ~DeviceRetry() { Stop(); }
  DeviceRetry(const DeviceRetry&) = delete;
  DeviceRetry& operator=(const DeviceRetry&) = delete;

  // The device is not open: the first try is one interval from now. True when the tries begin
  // now, so that the owner tells the operator; false when they were under way already (the
  // failure of a try, or the same loss seen again), which is not told again.
  bool Begin() {
    if (timer_ != 0) return false;
    timer_ = loop_.StartTimer(interval_, [this] { TryNow(); });
    return true;
  }
  // Ends the tries without a word.
  void Stop() {
    if (timer_ == 0) return;
    loop_.KillTimer(timer_);
    timer_ = 0;
  }
  bool Running() const { return timer_ != 0; }

  std::uint32_t Interval() const { return interval_; }
  // Takes effect when the tries begin next.
  void SetInterval(std::uint32_t ms) { interval_ = ms; }

 private:
  void TryNow() {
    if (!attempt_()) return;
    Stop();
    if (back_) back_();
  }

  MainLoop& loop_;
  Attempt attempt_;
  Back back_;
  std::uint32_t interval_;
  MainLoop::TimerId timer_ = 0;
};

}  // namespace rodirazid
