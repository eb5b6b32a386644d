#pragma once

#include <mutex>

#include "core/outbox/outbox_index.h"
#include "core/status_figures.h"

namespace rodirazid {

// What the outbox's threads share: the index, the counters the window reads, and the one lock
// that guards both. Whoever changes the index publishes the figures before letting go of the
// lock, so no reader ever walks the index.
struct Custody {
  std::mutex mutex;
  OutboxIndex index;                   // under mutex
  DriverCounters* counters = nullptr;  // under mutex; set once, before the first record

  // Under mutex: the figures as they stand now. Changed() (which only posts) when any moved.
  void Publish() {
    if (counters == nullptr) return;
    const OutboxFigures f = index.Figures();
    bool changed = false;
    const auto set = [&changed](auto& field, auto value) {
      if (field.exchange(value) != value) changed = true;
    };
    set(counters->waiting, f.waiting);
    set(counters->oldestWaiting, f.oldestWaiting);
    set(counters->spooled, f.spooled);
    set(counters->acknowledged, f.acknowledged);
    set(counters->lost, f.lost);
    if (changed) counters->Changed();
  }
};

}  // namespace rodirazid
