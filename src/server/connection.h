#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/tcp_client.h"

namespace rodirazid {

// The server link's connection as its pass logic sees it. The link thread owns it; tests
// drive the logic through a scripted fake.
class Connection {
 public:
  virtual ~Connection() = default;
  // Connects within the connect limit (2500 ms for the real one), name resolution included.
  virtual TcpResult Connect(const std::string& host, std::int32_t port) = 0;
  // Writes the whole block.
  virtual TcpResult Write(std::span<const std::uint8_t> bytes) = 0;
  // Reads exactly out.size() bytes, each wait for data limited (1000 ms for the real one);
  // `got` counts the bytes that arrived, also on failure.
  virtual TcpResult Read(std::span<std::uint8_t> out, std::size_t& got) = 0;
  // Closes; returns whether the connection was open. A connection the peer closed counts as
  // closed already.
  virtual bool Close() = 0;
  virtual bool IsOpen() const = 0;
  // Something is waiting to be read before anything was asked: a reply that came late.
  virtual bool HasIncoming() const { return false; }
  // What the last operation that failed ran into, in words for a log ("connect: Connection
  // refused", "read: nothing within 1000 ms").
  virtual std::string LastError() const = 0;
};

using ConnectionFactory = std::function<std::unique_ptr<Connection>()>;

// The real connection: TCP with the link's limits.
class TcpConnection final : public Connection {
 public:
  static constexpr std::chrono::milliseconds kConnectLimit{2500};
  static constexpr std::chrono::milliseconds kReadWaitLimit{1000};
  // A peer that takes no bytes for this long counts as a failed write.
  static constexpr std::chrono::milliseconds kWriteWaitLimit{5000};

  TcpResult Connect(const std::string& host, std::int32_t port) override {
    if (port <= 0 || port > 65535) {
      badPort_ = true;
      return TcpResult::kFailed;
    }
    badPort_ = false;
    return client_.Connect(host, static_cast<std::uint16_t>(port), kConnectLimit);
  }
  TcpResult Write(std::span<const std::uint8_t> bytes) override {
    return client_.WriteAll(bytes, kWriteWaitLimit);
  }
  TcpResult Read(std::span<std::uint8_t> out, std::size_t& got) override {
    return client_.ReadExact(out, got, kReadWaitLimit);
  }
  bool Close() override { return client_.Close(); }
  bool IsOpen() const override { return client_.IsOpen(); }
  bool HasIncoming() const override { return client_.Readable(); }
  std::string LastError() const override {
    return badPort_ ? "connect: no such port" : client_.LastError();
  }

 private:
  TcpClient client_;
  bool badPort_ = false;
};

inline ConnectionFactory TcpConnectionFactory() {
  return [] { return std::make_unique<TcpConnection>(); };
}

}  // namespace rodirazid
