// The health endpoint against clients that hold on, send too much or come all at once: each
// is cut off within its bounds, the descriptors it holds stay few, and it answers again.
#include "service/status_server.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "service/http_get.h"
#include "support/child_process.h"

namespace rodirazid {
namespace {

using namespace std::chrono_literals;
using testing::Body;
using testing::ConnectLoopback;
using testing::HttpGet;
using testing::ReadToEnd;

int OpenDescriptors() {
  int count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++count;
    closedir(d);
  }
  return count - 3;  // ".", ".." and the listing's own
}

StatusServer::Limits TestLimits() {
  StatusServer::Limits limits;
  limits.timeLimit = 500ms;
  return limits;
}

HealthFigures Figures() {
  HealthFigures f;
  f.version = "test";
  f.stationRecords = 7;
  return f;
}

TEST(StatusServer, ReadsListenAddresses) {
  struct Case {
    const char* text;
    bool valid;
    const char* host;
    int port;
  };
  for (const Case& c :
       {Case{"9464", true, "127.0.0.1", 9464}, Case{"0.0.0.0:9464", true, "0.0.0.0", 9464},
        Case{"[::1]:9464", true, "::1", 9464}, Case{"localhost:0", true, "localhost", 0},
        Case{"::1:9464", false, "", 0}, Case{"127.0.0.1:", false, "", 0},
        Case{"127.0.0.1:65536", false, "", 0}, Case{"127.0.0.1:94a", false, "", 0},
        Case{"[::1]9464", false, "", 0}, Case{"", false, "", 0}}) {
    const auto address = ParseListenAddress(c.text);
    ASSERT_EQ(address.has_value(), c.valid) << c.text;
    if (!address) continue;
    EXPECT_EQ(address->host, c.host) << c.text;
    EXPECT_EQ(address->port, c.port) << c.text;
  }
  EXPECT_EQ((ListenAddress{"::1", 9464}.Text()), "[::1]:9464");
}

TEST(StatusServer, ASlowClientIsCutOffAtItsTimeLimitWhileOthersAreAnswered) {
  StatusServer server(Figures, TestLimits());
  ASSERT_FALSE(server.Start({"127.0.0.1", 0}));
  const int port = server.Address().port;

  // Slowloris: a request that never ends, a header byte every 50 ms.
  const int slow = ConnectLoopback(port);
  ASSERT_GE(slow, 0);
  const std::string start = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  ASSERT_EQ(send(slow, start.data(), start.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(start.size()));
  std::atomic<bool> cut{false};
  std::thread trickle([&] {
    for (int i = 0; i < 200 && !cut; ++i) {  // gives up after 10 s
      if (send(slow, "a", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(50ms);
    }
  });
  // Meanwhile another client gets its answer.
  const std::string answer = HttpGet(port, "/metrics");
  EXPECT_NE(answer.find("rodirazid_records_received_total{source=\"station\"} 7"),
            std::string::npos)
      << answer;
  // The slow one is closed unanswered at its limit, not when it pleases.
  const std::string got = ReadToEnd(slow, 5s);
  cut = true;
  trickle.join();
  EXPECT_EQ(got.find("200 OK"), std::string::npos) << got;
  char byte;
  EXPECT_LE(recv(slow, &byte, 1, MSG_DONTWAIT), 0) << "still open after its time limit";
  close(slow);
}

TEST(StatusServer, AHugeRequestIsReadOnlyUpToItsLimit) {
  StatusServer server(Figures, TestLimits());
  ASSERT_FALSE(server.Start({"127.0.0.1", 0}));
  const int fd = ConnectLoopback(server.Address().port);
  ASSERT_GE(fd, 0);
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // 64 MiB of one header line.
  const std::string head = "GET /metrics HTTP/1.1\r\nX-Huge: ";
  std::size_t sent = static_cast<std::size_t>(send(fd, head.data(), head.size(), MSG_NOSIGNAL));
  const std::string chunk(64 * 1024, 'a');
  bool refused = false;
  for (int i = 0; i < 1024; ++i) {
    const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      refused = true;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  EXPECT_TRUE(refused) << "the whole 64 MiB were taken";
  std::printf("huge request: cut off after %zu bytes sent\n", sent);
  // What did go out sits in the kernel's buffers, not in the endpoint.
  EXPECT_LT(sent, 32u * 1024 * 1024);
  close(fd);
  EXPECT_NE(HttpGet(server.Address().port, "/metrics").find("200 OK"), std::string::npos);
}

TEST(StatusServer, AThousandConnectionsHoldFewDescriptorsAndTheEndpointAnswersAgain) {
  ASSERT_GE(testing::RaiseDescriptorLimit(1200), 1200u);

  const StatusServer::Limits limits = TestLimits();
  StatusServer server(Figures, limits);
  ASSERT_FALSE(server.Start({"127.0.0.1", 0}));
  const int port = server.Address().port;
  const int before = OpenDescriptors();

  std::vector<int> clients;
  for (int i = 0; i < 1000; ++i) {
    const int fd = ConnectLoopback(port, /*nonBlocking=*/true);
    if (fd >= 0) clients.push_back(fd);
  }
  ASSERT_EQ(clients.size(), 1000u);
  // The acceptor takes what the kernel completes (the rest waits in the kernel and tries
  // again) and closes at once what cannot wait; meanwhile it holds few descriptors.
  int held = 0;
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        held = std::max(held, OpenDescriptors() - before - static_cast<int>(clients.size()));
        return server.Refused() > 0;
      },
      10s));
  std::printf(
      "1000 connections: at most %d descriptors held by the endpoint, %llu closed at once\n", held,
      static_cast<unsigned long long>(server.Refused()));
  EXPECT_LE(held, limits.workers + static_cast<int>(limits.waiting) + 1)
      << "descriptors the endpoint holds during the flood";

  for (int fd : clients) close(fd);
  // Connections still waiting are closed at their time limit; then it answers again.
  EXPECT_TRUE(testing::WaitFor(
      [&] { return HttpGet(port, "/metrics", 1s).find("200 OK") != std::string::npos; }, 10s));
}

}  // namespace
}  // namespace rodirazid
