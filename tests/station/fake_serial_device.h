/*
 * Scripts a serial device for tests: Arrive queues bytes that BytesWaiting counts and Read hands
 * out in order, while error fields set by a test are returned from Open, Apply and Read. Vectors
 * and counters record opened paths, applied settings, purges and DTR changes, so tests can check
 * what the port did.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <system_error>
#include <vector>

#include "platform/serial_device.h"

namespace rodirazid::testing {

// A serial device with a scripted receive queue and failures on demand. Its descriptor is a
// made-up number for ManualLoop's watches.
class FakeSerialDevice final : public SerialDevice {
 public:
  static constexpr int kFd = 1000;

  // Scripted failures.
  std::error_code openError;
  std::error_code applyError;
  std::error_code readError;
  bool gone = false;  // queries and reads report the device as gone

  // What the port did.
  std::vector<std::string> opened;  // paths, in order
  std::vector<LineSettings> applied;
  int purges = 0;
  std::vector<bool> dtr;

  // Queues count bytes of consecutive values from first, wrapping past 255; Arrive(3, 0xFE) queues
  // FE FF 00.
  void Arrive(std::size_t count, std::uint8_t first = 0) {
    for (std::size_t i = 0; i < count; ++i) queue.push_back(static_cast<std::uint8_t>(first + i));
  }
  void Arrive(const std::vector<std::uint8_t>& bytes) {
    queue.insert(queue.end(), bytes.begin(), bytes.end());
  }
  std::size_t Waiting() const { return queue.size(); }

  // The path is recorded even when the open fails, and a successful open clears gone, so a device
  // reported lost reads again once reopened.
  std::error_code Open(const std::string& path) override {
    opened.push_back(path);
    if (openError) return openError;
    open_ = true;
    gone = false;
    return {};
  }
  void Close() override { open_ = false; }
  bool IsOpen() const override { return open_; }
  std::error_code Apply(const LineSettings& settings) override {
    applied.push_back(settings);
    return applyError;
  }
  std::error_code Purge() override {
    ++purges;
    queue.clear();
    return {};
  }
  std::error_code BytesWaiting(std::size_t& count) override {
    count = 0;
    if (gone) return std::make_error_code(std::errc::no_such_device);
    count = queue.size();
    return {};
  }
  std::error_code Read(std::uint8_t* buffer, std::size_t size, std::size_t& got) override {
    got = 0;
    // Gone is checked before readError, so a lost device reports no_such_device whatever readError
    // holds.
    if (gone) return std::make_error_code(std::errc::no_such_device);
    if (readError) return readError;
    // Takes at most size bytes from the front: with 300 queued and size 256, 256 are read and 44
    // stay.
    got = std::min(size, queue.size());
    std::copy_n(queue.begin(), got, buffer);
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(got));
    return {};
  }
  // Writing is never supported here: nothing is written and every call fails.
  std::error_code Write(const std::uint8_t*, std::size_t, std::size_t& written, int) override {
    written = 0;
    return std::make_error_code(std::errc::operation_not_supported);
  }
  std::error_code SetDtr(bool on) override {
    dtr.push_back(on);
    return {};
  }
  std::error_code SetRts(bool) override { return {}; }
  // The made-up descriptor is only given while open, so a closed device cannot be watched.
  int Fd() const override { return open_ ? kFd : -1; }

  std::deque<std::uint8_t> queue;

 private:
  bool open_ = false;
};

}  // namespace rodirazid::testing
