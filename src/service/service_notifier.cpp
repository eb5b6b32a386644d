/*
 * Speaks to the service manager through sd_notify on the main thread. The constructor reads
 * NOTIFY_SOCKET and the watchdog time. Ready sends READY=1 with the summary and arms a timer.
 * Check runs on that timer and either sends WATCHDOG=1 or, when a worker's count has stood still
 * too long, reports it and withholds the ping. Stopping sends STOPPING=1 and kills the timer; the
 * ready_ and stopping_ flags gate Ready and Refresh.
 */
#include "service/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdlib>

namespace rodirazid {

ServiceNotifier::ServiceNotifier(MainLoop& loop, const Clock& clock, std::vector<Worker> workers,
                                 Summary summary, Report report)
    : loop_(loop),
      clock_(clock),
      workers_(std::move(workers)),
      watches_(workers_.size()),
      summary_(std::move(summary)),
      report_(std::move(report)),
      supervised_(std::getenv("NOTIFY_SOCKET") != nullptr) {
  std::uint64_t usec = 0;
  if (supervised_ && sd_watchdog_enabled(0, &usec) > 0) {
    // Microseconds become milliseconds, capped at 2^30 so the 32-bit cast cannot wrap. For
    // example, 30000000 µs gives 30000 ms.
    watchdogMs_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(usec / 1000, 1u << 30));
  }
}

ServiceNotifier::~ServiceNotifier() {
  if (timer_ != 0) loop_.KillTimer(timer_);
}

void ServiceNotifier::Ready() {
  if (!supervised_ || ready_ || stopping_) return;
  ready_ = true;
  lastStatus_ = summary_ ? summary_() : std::string();
  Send("READY=1\nSTATUS=" + lastStatus_);
  if (watchdogMs_ == 0) return;
  const std::uint32_t now = clock_.TickMs();
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    // Each worker's baseline is its count at readiness, so a stall is measured from here rather
    // than from start.
    watches_[i] = {workers_[i].turns(), now, false};
  }
  Send("WATCHDOG=1");
  // The timer runs every quarter period, at least every 1 ms, against a half-period stall limit.
  // With 30000 ms it checks every 7500 ms, and a worker still for over 15000 ms stops the pings.
  timer_ = loop_.StartTimer(std::max<std::uint32_t>(watchdogMs_ / 4, 1), [this] { Check(); });
}

void ServiceNotifier::Refresh() {
  if (!ready_ || stopping_ || !summary_) return;
  std::string status = summary_();
  if (status == lastStatus_) return;
  lastStatus_ = std::move(status);
  Send("STATUS=" + lastStatus_);
}

void ServiceNotifier::Stopping() {
  if (!supervised_ || stopping_) return;
  stopping_ = true;
  if (timer_ != 0) loop_.KillTimer(timer_);
  timer_ = 0;
  Send("STOPPING=1");
}

void ServiceNotifier::Check() {
  const std::uint32_t now = clock_.TickMs();
  const std::uint32_t stallMs = watchdogMs_ / 2;
  std::string stalled;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    Watch& w = watches_[i];
    const std::uint64_t turns = workers_[i].turns();
    if (turns != w.turns) {
      w = {turns, now, false};
      continue;
    }
    const std::uint32_t still = now - w.changedAt;
    if (still <= stallMs) continue;
    const std::string line =
        "поток «" + workers_[i].name + "» не продвигается " + std::to_string(still / 1000) + " с";
    // The report goes out once per stall; `reported` resets only when the worker's count changes
    // again.
    if (!w.reported && report_) {
      report_("Сторожевой таймер: " + line + "; служба будет перезапущена.");
    }
    w.reported = true;
    stalled += (stalled.empty() ? "" : "; ") + line;
  }
  if (!stalled.empty()) {
    // No WATCHDOG=1: the manager restarts the program once the watchdog time has run out.
    lastStatus_ = "Сторожевой таймер: " + stalled;
    Send("STATUS=" + lastStatus_);
    return;
  }
  Refresh();  // ages in the summary move on
  Send("WATCHDOG=1");
}

void ServiceNotifier::Send(const std::string& message) { sd_notify(0, message.c_str()); }

}  // namespace rodirazid
