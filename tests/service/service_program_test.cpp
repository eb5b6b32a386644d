// The built program as a service runs it: what the service manager hears (NOTIFY_SOCKET),
// the journal's lines (JOURNAL_STREAM), the health endpoint under hostile clients while a
// station record goes through, and a second copy refused from the same directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "service/http_get.h"
#include "service/notify_listener.h"
#include "service/promtool.h"
#include "station/pty.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using namespace std::chrono_literals;
using testing::Body;
using testing::Child;
using testing::ConnectLoopback;
using testing::FirstMatch;
using testing::HttpGet;
using testing::NotifyListener;
using testing::ReadText;
using testing::TempDir;
using testing::WaitFor;

// A station message for object `object` (3 digits), event code 45, item 0, extra 0.
std::vector<std::uint8_t> StationMessage(int object) {
  std::vector<std::uint8_t> m(12, 0);
  m[5] = static_cast<std::uint8_t>((object / 100) << 4 | (object / 10 % 10));
  m[6] = static_cast<std::uint8_t>((object % 10) << 4 | 4);
  m[7] = 0x50;
  return m;
}

// Names and sizes of the files under `dir`, one per line.
std::string Listing(const std::string& dir) {
  std::vector<std::string> lines;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    lines.push_back(e.path().string() + " " + std::to_string(e.file_size()));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Clients that do their worst to the endpoint until told to stop: a thousand connections
// held open, eight that send a header byte every 50 ms, one sending a header of 64 MiB.
class HostileClients {
 public:
  explicit HostileClients(int port) {
    for (int i = 0; i < 1000; ++i) {
      const int fd = ConnectLoopback(port, true);
      if (fd >= 0) flood_.push_back(fd);
    }
    threads_.emplace_back([this, port] {
      std::vector<int> slow;
      for (int i = 0; i < 8; ++i) {
        const int fd = ConnectLoopback(port, true);
        if (fd >= 0) slow.push_back(fd);
      }
      const std::string start = "GET /metrics HTTP/1.1\r\nX-Slow: ";
      for (int fd : slow) (void)send(fd, start.data(), start.size(), MSG_NOSIGNAL);
      while (!stop_) {
        for (int fd : slow) (void)send(fd, "a", 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(50ms);
      }
      for (int fd : slow) close(fd);
    });
    threads_.emplace_back([this, port] {
      // Waits for the connection like any other client, without ever blocking for long.
      const int fd = ConnectLoopback(port, true);
      if (fd < 0) return;
      std::string data = "GET /status HTTP/1.1\r\nX-Huge: ";
      const std::string chunk(64 * 1024, 'a');
      std::size_t sent = 0;
      while (!stop_ && sent < 64u * 1024 * 1024) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        if ((p.revents & (POLLERR | POLLHUP)) != 0) break;
        const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
        if (n <= 0) continue;
        sent += static_cast<std::size_t>(n);
        data = chunk;
      }
      close(fd);
    });
  }
  ~HostileClients() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    for (int fd : flood_) close(fd);
  }

 private:
  std::vector<int> flood_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
};

TEST(ServiceProgram, NotifiesJournalsServesHealthUnderAttackAndRefusesASecondCopy) {
  testing::RaiseDescriptorLimit(1200);
  TempDir dir;
  const std::string work = dir.path();
  std::filesystem::copy_file(RODIRAZID_PATH, dir / "rodirazid");
  std::filesystem::create_directory(dir / "spool");
  std::filesystem::create_directory(dir / "xdg");
  std::filesystem::permissions(dir / "xdg", std::filesystem::perms::owner_all);
  NotifyListener manager(dir / "notify");

  Child server(work, {SERVER_SIM_PATH, "--port", "0"}, dir / "server.log");
  ASSERT_TRUE(WaitFor(
      [&] { return ReadText(dir / "server.log").find("listening") != std::string::npos; }, 10s));
  const std::string serverPort =
      FirstMatch(ReadText(dir / "server.log"), R"(listening [0-9.]+:([0-9]+))");
  testing::Pty station(/*keepSlave=*/true);
  std::filesystem::create_symlink(station.path, dir / "station-tty");
  testing::WriteText(
      dir / "rodirazid.ini",
      "[main]\r\nPathForSoob=spool/\r\nAutoStart=1\r\nComPort=COM3\r\n"
      "[Ports]\r\nCOM3=" +
          (dir / "station-tty") + "\r\nCOM4=" + (dir / "no-such-tty") +
          "\r\n[ServerHost]\r\nAddress=127.0.0.1\r\nPort=" + serverPort +
          "\r\n[CSM]\r\nEnable=1\r\nComPort=COM4\r\n[Status]\r\nListen=127.0.0.1:0\r\n");

  // Standard error is "the journal": JOURNAL_STREAM names the file it goes to.
  testing::WriteText(dir / "program.log", "");
  struct stat st {};
  ASSERT_EQ(stat((dir / "program.log").c_str(), &st), 0);
  const std::vector<std::string> env = {
      "QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + (dir / "xdg"),
      "NOTIFY_SOCKET=" + manager.path(),
      "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)};
  Child program(work, {dir / "rodirazid", "--unattended"}, dir / "program.log", env);

  // The service manager hears READY once start-up is over, then the link's state.
  const auto ready = manager.WaitFor("READY=1", 20s);
  ASSERT_TRUE(ready) << ReadText(dir / "program.log");
  EXPECT_NE(ready->find("STATUS=сервер: связ"), std::string::npos) << *ready;
  // The link may be up by the time start-up is over, or come up just after.
  const std::string up = "STATUS=сервер: связь есть; станция COM3: открыт; ЦСМ COM4: не открыт";
  if (ready->find(up) == std::string::npos) {
    EXPECT_TRUE(manager.WaitFor(up, 20s)) << manager.Seen();
  }

  // The journal: priorities, reasons, no time stamps, one start-up line, no Qt tray warning.
  // The link's and the CSM port's lines reach it through the main loop, possibly just after
  // the state they tell of was already in a notification.
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string text = ReadText(dir / "program.log");
        return text.find("Соединение установлено.") != std::string::npos &&
               text.find("Порт ЦСМ COM4 не открыт") != std::string::npos;
      },
      10s))
      << ReadText(dir / "program.log");
  const std::string journal = ReadText(dir / "program.log");
  const std::string port =
      FirstMatch(journal, R"(<6>Состояние: http://127\.0\.0\.1:([0-9]+)/metrics)");
  ASSERT_FALSE(port.empty()) << journal;
  EXPECT_NE(journal.find("<6>Запуск rodirazid 8.1.2.57: настройки " + (dir / "rodirazid.ini") +
                         "; станция COM3 (" + (dir / "station-tty") + "), автозапуск; ЦСМ COM4 (" +
                         (dir / "no-such-tty") + "); сервер 127.0.0.1:" + serverPort + "; буфер " +
                         work + "/spool/\n"),
            std::string::npos)
      << journal;
  EXPECT_NE(journal.find("<4>Порт ЦСМ COM4 не открыт: сообщения ЦСМ не принимаются. Попытка "
                         "открыть его снова каждые 3 с. — " +
                         (dir / "no-such-tty") + ": No such file or directory\n"),
            std::string::npos)
      << journal;
  EXPECT_NE(journal.find("<6>Соединение установлено. — 127.0.0.1:" + serverPort + "\n"),
            std::string::npos)
      << journal;
  std::istringstream lines(journal);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.front(), '<') << "a line without its priority: " << line;
  }
  EXPECT_EQ(journal.find("systemTrayWindowChanged"), std::string::npos) << journal;

  // A station record's way to the server, first in peace, then while hostile clients do
  // their worst to the health endpoint.
  auto deliver = [&](int object) {
    const auto start = std::chrono::steady_clock::now();
    station.Send(StationMessage(object));
    const bool arrived = WaitFor(
        [&] {
          return ReadText(dir / "server.log").find("ObjectNumber=190" + std::to_string(object)) !=
                 std::string::npos;
        },
        20s);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return arrived ? ms.count() : -1;
  };
  // The station port was opened (and purged) before the status said so: a message sent now
  // is read.
  const auto calm = deliver(101);
  EXPECT_GE(calm, 0) << ReadText(dir / "program.log");
  long long underAttack = -1;
  {
    HostileClients attack(std::stoi(port));
    underAttack = deliver(102);
    EXPECT_GE(underAttack, 0) << "a record held up by the endpoint's clients";
  }
  std::printf("station record to server: %lld ms calm, %lld ms with hostile clients\n",
              static_cast<long long>(calm), static_cast<long long>(underAttack));

  // The endpoint answers again, with the records counted; promtool takes the real output.
  std::string metrics;
  EXPECT_TRUE(WaitFor(
      [&] {
        metrics = Body(HttpGet(std::stoi(port), "/metrics", 1s));
        return metrics.find("rodirazid_records_received_total{source=\"station\"} 2\n") !=
               std::string::npos;
      },
      15s))
      << metrics;
  EXPECT_EQ(testing::PromtoolProblems(metrics), "");
  EXPECT_EQ(metrics.find("rodirazid_status_connections_refused_total 0\n"), std::string::npos)
      << "the flood was not turned away:\n"
      << metrics;

  // A second copy in the same directory ends at once, exit status 3, touching nothing.
  const std::string before = Listing(work + "/spool") + ReadText(dir / "rodirazid.ini");
  Child second(work, {dir / "rodirazid", "--unattended"}, dir / "second.log",
               {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + (dir / "xdg")});
  EXPECT_TRUE(second.Stop(20s, /*signal=*/0)) << "the second copy did not end by itself";
  const int status = second.ExitStatus();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  EXPECT_NE(
      ReadText(dir / "second.log").find("Рабочий каталог " + work + ": уже работает другая копия"),
      std::string::npos)
      << ReadText(dir / "second.log");
  EXPECT_EQ(Listing(work + "/spool") + ReadText(dir / "rodirazid.ini"), before);
  EXPECT_GE(deliver(103), 0) << "the first copy stopped delivering";

  // SIGTERM: STOPPING, then the orderly end.
  EXPECT_TRUE(program.Stop());
  EXPECT_TRUE(manager.WaitFor("STOPPING=1", 5s));
  EXPECT_TRUE(WIFEXITED(program.ExitStatus()) && WEXITSTATUS(program.ExitStatus()) == 0);
}

}  // namespace
}  // namespace rodirazid
