#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/driver_view.h"
#include "core/record_link.h"

namespace rodirazid::testing {

// The server link as the driver sees it (its up flag, and the frames it queues, such as the
// port state), recording what it is given. Thread-safe.
class FakeRecordLink : public RecordLink {
 public:
  struct Frame {
    std::int32_t command;
    std::vector<std::uint8_t> payload;
  };

  std::atomic<bool> up{true};

  bool ServerLinkUp() const override { return up; }
  bool QueueFrame(std::int32_t command, std::span<const std::uint8_t> payload) override {
    std::lock_guard lock(mutex_);
    frames_.push_back({command, {payload.begin(), payload.end()}});
    return true;
  }
  std::vector<Frame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Frame> frames_;
};

// A view that records every call as a line of text.
class FakeView : public DriverView {
 public:
  std::vector<std::string> calls;
  std::vector<std::string> statusLines;

  void DrawActivityGlyph(std::uint8_t csmLinkState, std::int32_t step) override {
    calls.push_back("activity " + std::to_string(csmLinkState) + " " + std::to_string(step));
  }
  void DrawServerGlyph(bool serverLinkUp, std::int32_t step) override {
    calls.push_back(std::string("server ") + (serverLinkUp ? "up " : "down ") +
                    std::to_string(step));
  }
  void ShowStatus(const std::string& text) override {
    calls.push_back("status " + text);
    statusLines.push_back(text);
  }
};

}  // namespace rodirazid::testing
