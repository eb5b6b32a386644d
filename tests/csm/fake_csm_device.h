#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/serial_device.h"

namespace rodirazid::testing {

// The CSM's serial line for a channel thread: the test puts bytes in, and reads back what was
// written. Its descriptor (an eventfd) is readable while bytes wait, as a terminal's is, so
// the channel waits on it exactly as on a real line. Thread-safe, so a channel thread may use
// it while the test looks on. LieAboutWaiting makes it report bytes waiting, and stay
// readable, while a read never returns any; HangUp makes it fail as a line whose adapter was
// unplugged, until PlugIn.
class FakeCsmDevice : public SerialDevice {
 public:
  struct Shared {
    Shared() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Shared() { close(fd); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    const int fd;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::uint8_t> input;
    std::vector<std::uint8_t> written;
    std::string openedPath;
    LineSettings settings;
    int purges = 0;
    int reads = 0;
    bool failOpen = false;
    bool lieAboutWaiting = false;  // LieAboutWaiting
    bool hungUp = false;           // HangUp, PlugIn
    int opens = 0;                 // Open calls, failed ones too

    void Feed(const std::vector<std::uint8_t>& bytes) {
      std::lock_guard lock(mutex);
      input.insert(input.end(), bytes.begin(), bytes.end());
      Readable();
    }
    void LieAboutWaiting() {
      std::lock_guard lock(mutex);
      lieAboutWaiting = true;
      Readable();
    }
    void HangUp() {
      std::lock_guard lock(mutex);
      hungUp = true;
      Readable();
    }
    void PlugIn() {
      std::lock_guard lock(mutex);
      hungUp = false;
      Drained();
    }
    // Waits (bounded) until at least n bytes were written; returns them.
    std::vector<std::uint8_t> WaitWritten(std::size_t n) {
      std::unique_lock lock(mutex);
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return written.size() >= n; });
      return written;
    }
    template <typename Pred>
    bool WaitFor(Pred pred) {
      std::unique_lock lock(mutex);
      return cv.wait_for(lock, std::chrono::seconds(5), pred);
    }

    // With the lock held: the descriptor reads as the queue stands.
    void Readable() {
      const std::uint64_t one = 1;
      if (!input.empty() || lieAboutWaiting || hungUp) (void)!write(fd, &one, sizeof one);
    }
    void Drained() {
      std::uint64_t count = 0;
      if (input.empty() && !lieAboutWaiting && !hungUp) (void)!read(fd, &count, sizeof count);
    }
  };

  explicit FakeCsmDevice(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  std::error_code Open(const std::string& path) override {
    std::lock_guard lock(s_->mutex);
    ++s_->opens;
    s_->openedPath = path;
    if (s_->failOpen) return std::make_error_code(std::errc::no_such_file_or_directory);
    open_ = true;
    return {};
  }
  void Close() override { open_ = false; }
  bool IsOpen() const override { return open_; }
  std::error_code Apply(const LineSettings& settings) override {
    std::lock_guard lock(s_->mutex);
    s_->settings = settings;
    return {};
  }
  std::error_code Purge() override {
    std::lock_guard lock(s_->mutex);
    ++s_->purges;
    s_->input.clear();
    s_->Drained();
    return {};
  }
  std::error_code BytesWaiting(std::size_t& count) override {
    std::lock_guard lock(s_->mutex);
    if (s_->hungUp) return std::make_error_code(std::errc::io_error);
    count = s_->lieAboutWaiting ? 5 : s_->input.size();
    return {};
  }
  std::error_code Read(std::uint8_t* buffer, std::size_t size, std::size_t& got) override {
    std::lock_guard lock(s_->mutex);
    ++s_->reads;
    got = 0;
    while (got < size && !s_->input.empty()) {
      buffer[got++] = s_->input.front();
      s_->input.pop_front();
    }
    s_->Drained();
    s_->cv.notify_all();
    return {};
  }
  std::error_code Write(const std::uint8_t* data, std::size_t size, std::size_t& written,
                        int) override {
    {
      std::lock_guard lock(s_->mutex);
      s_->written.insert(s_->written.end(), data, data + size);
    }
    s_->cv.notify_all();
    written = size;
    return {};
  }
  std::error_code SetDtr(bool) override { return {}; }
  std::error_code SetRts(bool) override { return {}; }
  int Fd() const override { return open_ ? s_->fd : -1; }

 private:
  std::shared_ptr<Shared> s_;
  bool open_ = false;
};

}  // namespace rodirazid::testing
