#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/main_loop.h"
#include "server/connection.h"
#include "server/frames.h"

namespace rodirazid::testing {

// The transmission a server sends: prefix and frame.
inline std::vector<std::uint8_t> Transmission(const FrameBytes& frame) {
  const auto prefix = BuildPrefix(static_cast<std::int32_t>(frame.size()));
  std::vector<std::uint8_t> bytes(kPrefixSize + frame.size());
  std::copy(prefix.begin(), prefix.end(), bytes.begin());
  std::copy(frame.begin(), frame.end(), bytes.begin() + kPrefixSize);
  return bytes;
}
inline std::vector<std::uint8_t> ReplyWith(std::int32_t command) {
  return Transmission(BuildFrame(command, {}, 0));
}

// A scripted network for the server link: every connection the factory makes talks to it.
// Each written transmission is recorded and may be answered by `respond`. Reads take from the
// bytes the server has sent on the connection made last; a read that finds too few takes
// what is there and runs out its wait (moving the manual clock by 1000 ms when there is
// one). Thread-safe.
class FakeNetwork {
 public:
  struct Written {
    std::int32_t command;
    std::int64_t sequence;
    std::vector<std::uint8_t> payload;
    int connection = 0;  // 1 on the first connection that was opened, 2 on the next, ...
  };

  explicit FakeNetwork(ManualClock* clock = nullptr) : clock_(clock) {}

  // What the server answers to one frame: the bytes it sends back (empty: no answer).
  std::function<std::vector<std::uint8_t>(const Written&)> respond = [](const Written&) {
    return ReplyWith(cmdPoll);
  };

  ConnectionFactory Factory();

  void SetRefuse(bool refuse) {
    With([&] { refuse_ = refuse; });
  }
  void FailNextWrite() {
    With([&] { failNextWrite_ = true; });
  }
  // The server closes the open connection: reads and writes on it fail from now on.
  void PeerCloses() {
    With([&] { peerClosed_ = true; });
  }
  void Send(const std::vector<std::uint8_t>& bytes) {
    With([&] { incoming_.insert(incoming_.end(), bytes.begin(), bytes.end()); });
  }
  // The next frame written is answered with these bytes instead of `respond`'s.
  void AnswerNextWith(const std::vector<std::uint8_t>& bytes) {
    With([&] { overrides_.push_back(bytes); });
  }
  void ClearIncoming() {
    With([&] { incoming_.clear(); });
  }
  // A server process that is stopped: connections are still accepted (by its kernel) and
  // frames taken, but the answers come only once it goes on, and only on a connection that
  // is still open then.
  void Stall() {
    With([&] { stalled_ = true; });
  }
  void Resume() {
    With([&] {
      stalled_ = false;
      for (const auto& [connection, bytes] : held_) {
        if (connection == current_) incoming_.insert(incoming_.end(), bytes.begin(), bytes.end());
      }
      held_.clear();
    });
  }

  std::vector<Written> written() const { return Get(written_); }
  std::vector<std::string> connects() const { return Get(connects_); }
  std::vector<std::size_t> readSizes() const { return Get(readSizes_); }
  int closes() const { return Get(closes_); }
  int connectionsMade() const { return Get(made_); }
  int connectionsOpened() const { return Get(opened_); }

 private:
  friend class FakeConnection;
  template <typename F>
  void With(F f) {
    std::lock_guard lock(mutex_);
    f();
  }
  template <typename T>
  T Get(const T& v) const {
    std::lock_guard lock(mutex_);
    return v;
  }

  ManualClock* clock_;
  mutable std::mutex mutex_;
  bool refuse_ = false;
  bool failNextWrite_ = false;
  bool peerClosed_ = false;
  bool stalled_ = false;
  int current_ = 0;  // the connection the server talks to
  std::vector<std::pair<int, std::vector<std::uint8_t>>> held_;
  std::deque<std::uint8_t> incoming_;
  std::deque<std::vector<std::uint8_t>> overrides_;
  std::vector<Written> written_;
  std::vector<std::string> connects_;
  std::vector<std::size_t> readSizes_;
  int closes_ = 0;
  int made_ = 0;
  int opened_ = 0;
};

class FakeConnection final : public Connection {
 public:
  explicit FakeConnection(FakeNetwork& net) : net_(net) {}
  ~FakeConnection() override { open_ = false; }

  TcpResult Connect(const std::string& host, std::int32_t port) override {
    std::lock_guard lock(net_.mutex_);
    net_.connects_.push_back(host + ":" + std::to_string(port));
    if (net_.refuse_) return Fail(TcpResult::kFailed, "connect: refused");
    net_.peerClosed_ = false;
    net_.incoming_.clear();
    id_ = ++net_.opened_;
    net_.current_ = id_;
    open_ = true;
    return TcpResult::kOk;
  }

  TcpResult Write(std::span<const std::uint8_t> bytes) override {
    std::vector<std::uint8_t> answer;
    FakeNetwork::Written w;
    bool overridden = false;
    {
      std::lock_guard lock(net_.mutex_);
      if (!open_) return Fail(TcpResult::kNotConnected, "write: not connected");
      if (net_.failNextWrite_ || net_.peerClosed_) {
        net_.failNextWrite_ = false;
        return Fail(TcpResult::kFailed, "write: broken pipe");
      }
      const auto frame = bytes.subspan(kPrefixSize);
      const auto reply = ParseReply(frame);
      w = {reply->command, reply->sequence,
           std::vector<std::uint8_t>(frame.begin() + kHeaderSize, frame.end()), id_};
      net_.written_.push_back(w);
      if (!net_.overrides_.empty()) {
        answer = std::move(net_.overrides_.front());
        net_.overrides_.pop_front();
        overridden = true;
      }
    }
    if (!overridden) answer = net_.respond(w);
    net_.With([&] {
      if (net_.stalled_) {
        net_.held_.emplace_back(id_, std::move(answer));
      } else if (net_.current_ == id_) {
        net_.incoming_.insert(net_.incoming_.end(), answer.begin(), answer.end());
      }
    });
    return TcpResult::kOk;
  }

  TcpResult Read(std::span<std::uint8_t> out, std::size_t& got) override {
    std::lock_guard lock(net_.mutex_);
    got = 0;
    net_.readSizes_.push_back(out.size());
    if (!open_) return Fail(TcpResult::kNotConnected, "read: not connected");
    while (got < out.size() && net_.current_ == id_ && !net_.incoming_.empty()) {
      out[got++] = net_.incoming_.front();
      net_.incoming_.pop_front();
    }
    if (got == out.size()) return TcpResult::kOk;
    if (net_.peerClosed_) {
      open_ = false;
      return Fail(TcpResult::kClosed, "read: closed by the peer");
    }
    if (net_.clock_ != nullptr) net_.clock_->Advance(1000);
    return Fail(TcpResult::kTimeout, "read: nothing within 1000 ms");
  }

  bool Close() override {
    std::lock_guard lock(net_.mutex_);
    ++net_.closes_;
    const bool was = open_;
    open_ = false;
    return was;
  }
  bool IsOpen() const override { return open_; }
  bool HasIncoming() const override {
    std::lock_guard lock(net_.mutex_);
    return open_ && net_.current_ == id_ && !net_.incoming_.empty();
  }
  std::string LastError() const override { return error_; }

 private:
  TcpResult Fail(TcpResult result, std::string what) {
    error_ = std::move(what);
    return result;
  }

  FakeNetwork& net_;
  int id_ = 0;  // given when it opens
  bool open_ = false;
  std::string error_;
};

inline ConnectionFactory FakeNetwork::Factory() {
  return [this] {
    With([&] { ++made_; });
    return std::make_unique<FakeConnection>(*this);
  };
}

// A main loop for a test that is itself the main thread and drives the link's passes: calls
// that would run on the main thread run at once.
class DirectLoop final : public MainLoop {
 public:
  void Post(Task task) override { task(); }
  bool InvokeAndWait(Task task) override {
    task();
    return true;
  }
  TimerId StartTimer(std::uint32_t, Task) override { return 0; }
  void KillTimer(TimerId) override {}
  WatchId WatchReadable(int, Task) override { return 0; }
  void Unwatch(WatchId) override {}
};

}  // namespace rodirazid::testing
