// The whole program, as an operator runs it: copied into a directory of its own, started
// without a display, against the message server, station receiver and central monitoring
// station simulators.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/child_process.h"
#include "support/temp_dir.h"


namespace rodirazid {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::FirstMatch;
using testing::ReadText;
using testing::TempDir;
using testing::WaitFor;

std::size_t CountMatches(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  return static_cast<std::size_t>(
      std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

std::size_t SpoolFiles(const std::string& dir) { return ListFiles(dir + "/", ".dd8").size(); }

TEST(Program, DeliversSpoolsReplaysAndEndsInOrder) {
  TempDir dir;
  const std::string work = dir.path();
  std::filesystem::copy_file(RODIRAZID_PATH, dir / "rodirazid");
  std::filesystem::create_directory(dir / "spool");
  std::filesystem::create_directory(dir / "xdg");
  std::filesystem::permissions(dir / "xdg", std::filesystem::perms::owner_all);

  auto server = std::make_unique<Child>(
      work, std::vector<std::string>{SERVER_SIM_PATH, "--port", "0"}, dir / "server.log");
  ASSERT_TRUE(WaitFor([&] { return ReadText(dir / "server.log").find("listening") != std::string::npos; }, 10s));
  const std::string port = FirstMatch(ReadText(dir / "server.log"), R"(listening [0-9.]+:([0-9]+))");
  ASSERT_FALSE(port.empty());

  // One CSM object event (code 000Ah, object 15), then silence frames.
  Child csm(work, {CSM_SIM_PATH, "--silence", "1000", "--event", "1:object=15,code=0x0A"},
            dir / "csm.log");
  // One station message (object 123, code 45, item 678, extra 25) once the port is open,
  // then a random message every 300 ms.
  Child station(work,
                {STATION_SIM_PATH, "123,45,678,25", "--random", "0", "--interval", "300"},
                dir / "station.log");
  ASSERT_TRUE(WaitFor([&] {
    return ReadText(dir / "csm.log").find("pty: ") != std::string::npos &&
           ReadText(dir / "station.log").find("pty ") != std::string::npos;
  }, 10s));
  const std::string csmPty = FirstMatch(ReadText(dir / "csm.log"), R"(pty: (\S+))");
  const std::string stationPty = FirstMatch(ReadText(dir / "station.log"), R"(pty (\S+))");

  testing::WriteText(dir / "rodirazid.ini",
                     "[main]\r\nFirstNumber=19\r\nPathForSoob=spool/\r\nAutoStart=1\r\n"
                     "ComPort=COM3\r\n[Ports]\r\nCOM3=" + stationPty + "\r\nCOM4=" + csmPty +
                     "\r\n[ServerHost]\r\nAddress=127.0.0.1\r\nPort=" + port +
                     "\r\n[CSM]\r\nEnable=1\r\nComPort=COM4\r\n");
  Child program(work, {dir / "rodirazid"}, dir / "program.log",
                {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + (dir / "xdg")});
  ASSERT_TRUE(program.Running());

  // Live: both records reach the server, decoded as the station and the CSM sent them.
  EXPECT_TRUE(WaitFor([&] {
    const std::string log = ReadText(dir / "server.log");
    return log.find("StationRecordType seq=") != std::string::npos &&
           log.find("ObjectNumber=190123 EventCode=\"45\" ExtraNumber=25 ItemNumber=166") !=
               std::string::npos &&
           log.find("CsmRecordType") != std::string::npos &&
           log.find("ObjectNumber=190015") != std::string::npos;
  }, 30s)) << ReadText(dir / "server.log") << ReadText(dir / "program.log");

  // The server goes away: the records are spooled, one file each.
  server.reset();
  EXPECT_TRUE(WaitFor([&] { return SpoolFiles(work + "/spool") >= 3; }, 30s))
      << ReadText(dir / "program.log");

  // It comes back on the same port: the spool files are replayed and deleted as they are
  // acknowledged. (Stop the station first, so no new file can appear meanwhile.)
  station.Stop();
  const std::size_t spooled = SpoolFiles(work + "/spool");
  server = std::make_unique<Child>(
      work, std::vector<std::string>{SERVER_SIM_PATH, "--port", port}, dir / "server2.log");
  EXPECT_TRUE(WaitFor([&] { return SpoolFiles(work + "/spool") == 0; }, 60s))
      << SpoolFiles(work + "/spool") << " left\n" << ReadText(dir / "program.log");
  EXPECT_GE(CountMatches(ReadText(dir / "server2.log"), "StationRecordType seq="), spooled);

  // SIGTERM ends the program in order: the CSM queue file is written.
  EXPECT_TRUE(program.Stop());
  EXPECT_TRUE(WIFEXITED(program.ExitStatus()) && WEXITSTATUS(program.ExitStatus()) == 0)
      << program.ExitStatus();
  EXPECT_TRUE(FileExists(dir / "rodirazid.que"));
  EXPECT_NE(ReadText(dir / "program.log").find("termination signal"), std::string::npos);
}

// The CSM adapter goes away and comes back (under the same port name, mapped anew): the
// program reopens the port on its own and CSM events arrive again.
TEST(Program, CsmLinkComesBackAfterItsDeviceWentAway) {
  TempDir dir;
  const std::string work = dir.path();
  std::filesystem::copy_file(RODIRAZID_PATH, dir / "rodirazid");
  std::filesystem::create_directory(dir / "xdg");
  std::filesystem::permissions(dir / "xdg", std::filesystem::perms::owner_all);
  Child server(work, {SERVER_SIM_PATH, "--port", "0"}, dir / "server.log");
  ASSERT_TRUE(WaitFor([&] { return ReadText(dir / "server.log").find("listening") != std::string::npos; }, 10s));
  const std::string port = FirstMatch(ReadText(dir / "server.log"), R"(listening [0-9.]+:([0-9]+))");

  auto startCsm = [&](const std::string& object, const std::string& log) {
    auto csm = std::make_unique<Child>(
        work, std::vector<std::string>{CSM_SIM_PATH, "--event", "1:object=" + object + ",code=0x0A"},
        dir / log);
    EXPECT_TRUE(WaitFor([&] { return ReadText(dir / log).find("pty: ") != std::string::npos; }, 10s));
    // The port is named through a link of the test's own: a retry never reaches a terminal
    // that another test running meanwhile got under the number the old one had.
    std::filesystem::create_symlink(FirstMatch(ReadText(dir / log), R"(pty: (\S+))"),
                                     dir / "csm-tty");
    testing::WriteText(dir / "rodirazid.ini",
                       "[ServerHost]\r\nAddress=127.0.0.1\r\nPort=" + port +
                           "\r\n[CSM]\r\nEnable=1\r\nComPort=COM4\r\n[Ports]\r\nCOM4=" +
                           (dir / "csm-tty") + "\r\n");
    return csm;
  };
  auto csm = startCsm("15", "csm1.log");
  Child program(work, {dir / "rodirazid"}, dir / "program.log",
                {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + (dir / "xdg")});
  EXPECT_TRUE(WaitFor([&] {
    return ReadText(dir / "server.log").find("CsmRecordType") != std::string::npos &&
           ReadText(dir / "server.log").find("ObjectNumber=190015") != std::string::npos;
  }, 30s)) << ReadText(dir / "program.log");

  std::filesystem::remove(dir / "csm-tty");
  csm.reset();  // the adapter is pulled: its terminal closes
  EXPECT_TRUE(WaitFor([&] {
    return ReadText(dir / "program.log").find("прервана") != std::string::npos;
  }, 20s)) << ReadText(dir / "program.log");

  csm = startCsm("27", "csm2.log");
  EXPECT_TRUE(WaitFor([&] {
    return ReadText(dir / "program.log").find("Порт ЦСМ COM4 снова открыт.") != std::string::npos &&
           ReadText(dir / "server.log").find("ObjectNumber=190027") != std::string::npos;
  }, 30s)) << ReadText(dir / "program.log") << ReadText(dir / "server.log");
  EXPECT_TRUE(program.Stop());
}

// A port that cannot be opened at an unattended start leaves a message on the screen that
// nobody may ever answer; a termination signal must still end the program in order.
TEST(Program, EndsOnSigtermWhileAMessageWaitsForTheOperator) {
  TempDir dir;
  std::filesystem::copy_file(RODIRAZID_PATH, dir / "rodirazid");
  std::filesystem::create_directory(dir / "xdg");
  std::filesystem::permissions(dir / "xdg", std::filesystem::perms::owner_all);
  std::string ini =
      "[main]\r\nAutoStart=1\r\nComPort=COM3\r\n[ServerHost]\r\nAddress=\r\n"
      "[CSM]\r\nEnable=1\r\nComPort=COM4\r\n[Ports]\r\n";
  for (int n = 1; n <= 32; ++n) {
    ini += "COM" + std::to_string(n) + "=" + (dir / "no-such-tty") + "\r\n";
  }
  testing::WriteText(dir / "rodirazid.ini", ini);
  Child program(dir.path(), {dir / "rodirazid"}, dir / "program.log",
                {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + (dir / "xdg")});
  // The CSM port cannot be opened either, and the operator is told.
  ASSERT_TRUE(WaitFor([&] {
    return ReadText(dir / "program.log").find("Порт ЦСМ COM4 не открыт") != std::string::npos;
  }, 20s)) << ReadText(dir / "program.log");
  EXPECT_TRUE(program.Stop(20s)) << ReadText(dir / "program.log");
  EXPECT_TRUE(WIFEXITED(program.ExitStatus()) && WEXITSTATUS(program.ExitStatus()) == 0);
  EXPECT_TRUE(FileExists(dir / "rodirazid.que"));
}

// A termination signal while start-up waits in a call (here: opening a FIFO where the CSM
// queue file belongs, which waits for a writer that never comes) ends the program in order,
// with exit status 0, instead of being ignored because the event loop never started.
TEST(Program, EndsInOrderOnSigtermDuringStartUp) {
  TempDir dir;
  std::filesystem::copy_file(RODIRAZID_PATH, dir / "rodirazid");
  std::filesystem::create_directory(dir / "xdg");
  std::filesystem::permissions(dir / "xdg", std::filesystem::perms::owner_all);
  testing::WriteText(dir / "rodirazid.ini", "[ServerHost]\r\nAddress=\r\n");
  ASSERT_EQ(mkfifo((dir / "rodirazid.que").c_str(), 0644), 0);
  Child program(dir.path(), {dir / "rodirazid"}, dir / "program.log",
                {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + (dir / "xdg")});
  ASSERT_TRUE(program.Running());
  // Held in the FIFO's open, or past it (a status line) when such a file is not waited on.
  const std::string wchan = "/proc/" + std::to_string(program.Pid()) + "/wchan";
  ASSERT_TRUE(WaitFor([&] {
    return ReadText(wchan) == "wait_for_partner" || !ReadText(dir / "program.log").empty();
  }, 20s)) << ReadText(dir / "program.log");
  EXPECT_TRUE(program.Stop(20s)) << ReadText(dir / "program.log");
  EXPECT_TRUE(WIFEXITED(program.ExitStatus()) && WEXITSTATUS(program.ExitStatus()) == 0);
  EXPECT_NE(ReadText(dir / "program.log").find("ending in order"), std::string::npos)
      << ReadText(dir / "program.log");
}

// The USB adapter that comes up late at boot: the unattended start keeps the settings as they
// are, waits for the device and receives once it is there. A closed terminal (SIGHUP) ends
// the program in order.
TEST(Program, UnattendedStartWaitsForALateStationDeviceAndEndsOnSighup) {
  TempDir dir;
  const std::string work = dir.path();
  std::filesystem::copy_file(RODIRAZID_PATH, dir / "rodirazid");
  std::filesystem::create_directory(dir / "xdg");
  std::filesystem::permissions(dir / "xdg", std::filesystem::perms::owner_all);
  Child server(work, {SERVER_SIM_PATH, "--port", "0"}, dir / "server.log");
  ASSERT_TRUE(WaitFor(
      [&] { return ReadText(dir / "server.log").find("listening") != std::string::npos; }, 10s));
  const std::string port =
      FirstMatch(ReadText(dir / "server.log"), R"(listening [0-9.]+:([0-9]+))");

  const std::string ini =
      "[main]\r\nAutoStart=1\r\nComPort=COM7\r\n[Ports]\r\nCOM7=" + (dir / "station-tty") +
      "\r\n[ServerHost]\r\nAddress=127.0.0.1\r\nPort=" + port +
      "\r\n[CSM]\r\nEnable=0\r\nComPort=COM1\r\n";
  testing::WriteText(dir / "rodirazid.ini", ini);
  Child program(work, {dir / "rodirazid"}, dir / "program.log",
                {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + (dir / "xdg")});
  ASSERT_TRUE(WaitFor(
      [&] {
        return ReadText(dir / "program.log").find("Порт COM7 не открыт") != std::string::npos;
      },
      20s))
      << ReadText(dir / "program.log");

  // A message every 300 ms once the device is opened: another program on a busy machine that
  // probes pseudo-terminals by number may still open this one first and take a message.
  Child station(work,
                {STATION_SIM_PATH, "--link", dir / "station-tty", "--random", "0", "--interval",
                 "300"},
                dir / "station.log");
  EXPECT_TRUE(WaitFor(
      [&] {
        return ReadText(dir / "program.log").find("Автозапуск: порт станции COM7") != std::string::npos &&
               ReadText(dir / "server.log").find("StationRecordType seq=") != std::string::npos;
      },
      30s))
      << ReadText(dir / "program.log") << ReadText(dir / "station.log");
  EXPECT_EQ(ReadText(dir / "rodirazid.ini"), ini);

  EXPECT_TRUE(program.Stop(20s, SIGHUP)) << ReadText(dir / "program.log");
  EXPECT_TRUE(WIFEXITED(program.ExitStatus()) && WEXITSTATUS(program.ExitStatus()) == 0);
  EXPECT_TRUE(FileExists(dir / "rodirazid.que"));
  EXPECT_EQ(ReadText(dir / "rodirazid.ini"), ini);
}

// Messages that the receiver sent just before the end are read from the line and kept: they
// reach the server or wait in spool files.
TEST(Program, MessagesSentJustBeforeTheEndAllArrive) {
  TempDir dir;
  const std::string work = dir.path();
  std::filesystem::copy_file(RODIRAZID_PATH, dir / "rodirazid");
  std::filesystem::create_directory(dir / "spool");
  std::filesystem::create_directory(dir / "xdg");
  std::filesystem::permissions(dir / "xdg", std::filesystem::perms::owner_all);
  Child server(work, {SERVER_SIM_PATH, "--port", "0"}, dir / "server.log");
  ASSERT_TRUE(WaitFor(
      [&] { return ReadText(dir / "server.log").find("listening") != std::string::npos; }, 10s));
  const std::string port =
      FirstMatch(ReadText(dir / "server.log"), R"(listening [0-9.]+:([0-9]+))");

  // Objects 101 to 112, 5 ms apart: the last ones still wait on the line when the end comes.
  // Each message is written whole (--baud 0), so that a simulator held up by a busy machine
  // cannot break one off in the middle.
  std::vector<std::string> args = {STATION_SIM_PATH, "--interval", "5", "--baud", "0"};
  for (int object = 101; object <= 112; ++object)
    args.push_back(std::to_string(object) + ",45,0,0");
  Child station(work, args, dir / "station.log");
  ASSERT_TRUE(WaitFor(
      [&] { return ReadText(dir / "station.log").find("pty ") != std::string::npos; }, 10s));
  testing::WriteText(
      dir / "rodirazid.ini",
      "[main]\r\nPathForSoob=spool/\r\nAutoStart=1\r\nComPort=COM3\r\n[Ports]\r\nCOM3=" +
          FirstMatch(ReadText(dir / "station.log"), R"(pty (\S+))") +
          "\r\n[ServerHost]\r\nAddress=127.0.0.1\r\nPort=" + port + "\r\n");
  Child program(work, {dir / "rodirazid"}, dir / "program.log",
                {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + (dir / "xdg")});
  ASSERT_TRUE(
      WaitFor([&] { return CountMatches(ReadText(dir / "station.log"), "sent ") == 12; }, 20s))
      << ReadText(dir / "station.log");
  EXPECT_TRUE(program.Stop());

  std::set<int> kept;
  const std::string log = ReadText(dir / "server.log");
  const std::regex record(R"(StationRecordType[^\n]*ObjectNumber=19(\d{4}))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), record); it != std::sregex_iterator();
       ++it) {
    kept.insert(std::stoi((*it)[1].str()));
  }
  for (const auto& file : ListFiles(work + "/spool/", ".dd8")) {
    const auto bytes = testing::ReadBytes(file);
    ASSERT_EQ(bytes.size(), 24u);
    kept.insert(static_cast<int>(bytes[4] | bytes[5] << 8 | bytes[6] << 16 | bytes[7] << 24) -
                190000);
  }
  std::set<int> sent;
  for (int object = 101; object <= 112; ++object) sent.insert(object);
  EXPECT_EQ(kept, sent) << ReadText(dir / "program.log");
}

}  // namespace
}  // namespace rodirazid
