#include "platform/tcp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace rodirazid {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 with a port chosen by the system.
class Listener {
 public:
  // sin_port stays zero from value-initialisation, so bind lets the system pick a free port;
  // getsockname then reads that port back into the same struct.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Only descriptors still at zero or above are closed, so ClosePeer and CloseListener setting -1
  // prevent a second close here.
  ~Listener() {
    if (peer_ >= 0) ::close(peer_);
    if (fd_ >= 0) ::close(fd_);
  }
  // The accepted descriptor is kept so the destructor closes it if the test does not.
  int Accept() { return peer_ = ::accept(fd_, nullptr, nullptr); }
  void ClosePeer() {
    ::close(peer_);
    peer_ = -1;
  }
  void CloseListener() {
    ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  int peer_ = -1;
  std::uint16_t port_ = 0;
};

TEST(TcpClientTest, ExchangesBytesAndKeepsPartOfATimedOutRead) {
  Listener server;
  TcpClient client;
  ASSERT_EQ(client.Connect("127.0.0.1", server.port(), 2500ms), TcpResult::kOk);
  ASSERT_TRUE(client.IsOpen());
  const int peer = server.Accept();
  ASSERT_GE(peer, 0);

  const std::vector<std::uint8_t> hello{1, 2, 3, 4, 5};
  ASSERT_EQ(client.WriteAll(hello, 1000ms), TcpResult::kOk);
  std::vector<std::uint8_t> got(5);
  // MSG_WAITALL makes recv wait for all five bytes instead of returning a partial segment.
  ASSERT_EQ(::recv(peer, got.data(), got.size(), MSG_WAITALL), 5);
  EXPECT_EQ(got, hello);

  ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
  std::vector<std::uint8_t> in(6, 0);
  std::size_t n = 0;
  // Only three of the six bytes ever arrive, so the read times out but reports n as 3, and the
  // connection stays open.
  EXPECT_EQ(client.ReadExact(in, n, 50ms), TcpResult::kTimeout);
  EXPECT_EQ(client.LastError(), "read: nothing within 50 ms");
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(in[2], 'c');
  EXPECT_TRUE(client.IsOpen());
}

TEST(TcpClientTest, PeerCloseMarksClosedAndWritesNeverRaiseSigpipe) {
  Listener server;
  TcpClient client;
  ASSERT_EQ(client.Connect("localhost", server.port(), 2500ms), TcpResult::kOk);
  ASSERT_GE(server.Accept(), 0);
  server.ClosePeer();
  // Writing into a connection the peer has closed fails (reset, broken pipe), never kills us.
  const std::vector<std::uint8_t> block(100000, 1);
  TcpResult r = TcpResult::kOk;
  // Early writes can still succeed into the socket buffer before the reset is seen, so up to 50
  // blocks of 100000 bytes are sent, stopping at the first result that is not kOk.
  for (int i = 0; i < 50 && r == TcpResult::kOk; ++i) r = client.WriteAll(block, 1000ms);
  EXPECT_EQ(r, TcpResult::kFailed);
  EXPECT_EQ(client.LastError().rfind("write: ", 0), 0u) << client.LastError();

  std::vector<std::uint8_t> in(4);
  std::size_t n = 0;
  EXPECT_EQ(client.ReadExact(in, n, 1000ms), TcpResult::kClosed);
  EXPECT_TRUE(client.LastError() == "read: closed by the peer" ||
              client.LastError() == "read: Connection reset by peer")
      << client.LastError();
  EXPECT_FALSE(client.IsOpen());
  EXPECT_FALSE(client.Close());  // already closed: no second close
  EXPECT_EQ(client.WriteAll(block, 1000ms), TcpResult::kNotConnected);
}

TEST(TcpClientTest, ConnectFailures) {
  std::uint16_t closedPort = 0;
  {
    // The listener closes when this scope ends, so nothing listens on its port and the next
    // connect is refused.
    Listener gone;
    closedPort = gone.port();
  }
  // Each failure says what went wrong, for the status line's reason.
  TcpClient client;
  EXPECT_EQ(client.Connect("127.0.0.1", closedPort, 2500ms), TcpResult::kFailed);
  EXPECT_EQ(client.LastError(), "connect: Connection refused");
  EXPECT_EQ(client.Connect("", 12543, 2500ms), TcpResult::kFailed);
  EXPECT_EQ(client.LastError(), "connect: no address");
  EXPECT_EQ(client.Connect("not an address", 12543, 2500ms), TcpResult::kFailed);
  EXPECT_EQ(client.LastError().rfind("name lookup: ", 0), 0u) << client.LastError();
  EXPECT_FALSE(client.IsOpen());
}

}  // namespace
}  // namespace rodirazid
