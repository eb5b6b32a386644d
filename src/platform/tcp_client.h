#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace rodirazid {

// How one socket operation ended.
enum class TcpResult {
  kOk,
  kTimeout,       // a wait for the peer ran out
  kClosed,        // the peer closed the connection (it is now marked closed)
  kFailed,        // the network reported an error (reset, broken pipe, ...)
  kNotConnected,  // no connection is open: nothing was tried
};

// A blocking TCP client on a non-blocking socket with poll(): every wait has a bound, EINTR
// is retried, and writes never raise SIGPIPE (MSG_NOSIGNAL). One thread uses an object at a
// time; it is not shared.
class TcpClient {
 public:
  TcpClient() = default;
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Resolves `host` (a name or a numeric address) and connects to the first address that
  // answers, all within `limit`. Closes an open connection first. Empty host: fails.
  // Returns kOk, kTimeout, or kFailed (refused, unreachable, unknown name).
  TcpResult Connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit);

  // Writes every byte, waiting at most `perWait` each time the socket cannot take more.
  // A failure other than kNotConnected leaves the stream in an unknown state.
  TcpResult WriteAll(std::span<const std::uint8_t> bytes, std::chrono::milliseconds perWait);

  // Reads exactly out.size() bytes, each wait for data limited to `perWait`. `got` is how
  // many arrived, also when the read fails: the bytes that came are kept in `out`.
  // A peer that closes the connection marks it closed (kClosed) without further ado.
  TcpResult ReadExact(std::span<std::uint8_t> out, std::size_t& got,
                      std::chrono::milliseconds perWait);

  // Closes the connection. Returns whether it was open.
  bool Close();
  // What the last operation that did not return kOk ran into, in words for a log: the
  // operation and the system's text ("connect: Connection refused", "read: timed out after
  // 1000 ms", "name lookup: Name or service not known").
  const std::string& LastError() const { return lastError_; }
  // Bytes (or the peer's end) are waiting to be read now; never waits.
  bool Readable() const;
  bool IsOpen() const { return fd_ >= 0; }
  // The local port of the open connection, 0 when none.
  std::uint16_t LocalPort() const;

 private:
  TcpResult Fail(TcpResult result, std::string what);

  int fd_ = -1;
  std::string lastError_;
};

}  // namespace rodirazid
