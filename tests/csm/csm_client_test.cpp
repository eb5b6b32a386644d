#include "csm/csm_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "csm/csm_line_protocol.h"
#include "csm/fake_csm_device.h"
#include "platform/files.h"
#include "platform/manual_loop.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using testing::FakeCsmDevice;
using testing::Hex;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

class CsmClientTest : public ::testing::Test {
 protected:
  CsmClientTest() {
    client.SetQueue(&queue);
    const std::pair<const char*, CsmClient::Event*> events[] = {
        {"open", &client.OnOpenChannel},       {"not-open", &client.OnNotOpenChannel},
        {"resume", &client.OnResumeChannel},   {"suspend", &client.OnSuspendChannel},
        {"restore", &client.OnRestoreChannel}, {"broken", &client.OnBrokenChannel},
        {"critical", &client.OnCriticalError},
    };
    for (const auto& [name, event] : events) {
      *event = [this, n = std::string(name)] { this->events.push_back(n); };
    }
  }
  ~CsmClientTest() override { loop.Stop(); }

  // Runs posted tasks until `n` events have come, waiting on the channel thread (bounded).
  void WaitEvents(std::size_t n) {
    for (int i = 0; i < 500 && events.size() < n; ++i) {
      loop.WaitAndRunPending(std::chrono::milliseconds(10));
    }
  }

  // Opens the channel on the scripted line, and the CSM opens the session.
  void OpenSession() {
    WriteText(ini, "[CSM]\r\nEnable=1\r\nComPort=COM3\r\n[Ports]\r\nCOM3=/dev/fake\r\n");
    client.Start();
    WaitEvents(2);
    line->Feed({0x05});
    EXPECT_EQ(line->WaitWritten(1), Hex("04"));
    line->Feed(Hex("03 00 FF FF 02"));
    EXPECT_EQ(line->WaitWritten(2), Hex("04 06"));
  }

  TempDir dir;
  std::string ini = dir / "rodirazid.ini";
  ManualClock clock;
  ManualLoop loop{clock};
  std::shared_ptr<FakeCsmDevice::Shared> line = std::make_shared<FakeCsmDevice::Shared>();
  CsmQueue queue{loop, clock, dir / "rodirazid.que", dir / "error.txt"};
  CsmClient client{loop, clock, ini, ini, [this] { return std::make_unique<FakeCsmDevice>(line); }};
  std::vector<std::string> events;
};

TEST_F(CsmClientTest, StartCreatesTheSettingsAndStaysClosed) {
  client.Start();
  EXPECT_EQ(ReadText(ini), "[CSM]\r\nEnable=0\r\nComPort=COM1\r\n\r\n");
  loop.RunPending();
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(client.Channel().Opened());
  client.SendCommand(1, 0);  // closed: nothing happens
}

TEST_F(CsmClientTest, MissingSectionIsAddedAndOtherSectionsKept) {
  WriteText(ini, "[main]\r\nFirstNumber=26\r\n");
  client.Start();
  const std::string text = ReadText(ini);
  EXPECT_NE(text.find("FirstNumber=26"), std::string::npos);
  EXPECT_NE(text.find("[CSM]"), std::string::npos);
  EXPECT_NE(text.find("Enable=0"), std::string::npos);
  EXPECT_NE(text.find("ComPort=COM1"), std::string::npos);
}

// The settings of a file that cannot be read whole are taken as far as they go; the file is
// not repaired (that would lose what follows the damage) and Start raises nothing.
TEST_F(CsmClientTest, DamagedSettingsFileIsNeverRepaired) {
  const std::string text(
      "; a\0b\r\n[main]\r\nFirstNumber=26\r\n[CSM]\r\nEnable=1\r\nComPort=COM3\r\n", 62);
  WriteText(ini, text);
  client.Start();
  EXPECT_EQ(ReadText(ini), text);
  EXPECT_TRUE(client.Channel().Enable);
  EXPECT_EQ(client.Channel().ComPort, "COM3");
  WriteText(ini, "[main]\r\nFirstNumber=26\r\nbroken\x01line\r\n");
  client.Start();
  EXPECT_THROW(client.Stop(), std::system_error);  // closes, but saves nothing
  EXPECT_EQ(ReadText(ini), "[main]\r\nFirstNumber=26\r\nbroken\x01line\r\n");
  EXPECT_FALSE(client.Channel().Opened());
  loop.RunPending();
}

TEST_F(CsmClientTest, StopWithoutSettingsFileWritesTheCurrentValues) {
  client.Channel().Enable = true;
  client.Channel().ComPort = "COM12";
  client.Stop();
  EXPECT_EQ(ReadText(ini), "[CSM]\r\nEnable=1\r\nComPort=COM12\r\n\r\n");
}

TEST_F(CsmClientTest, UnwritableSettingsRaiseFromStart) {
  CsmClient broken(loop, clock, dir / "missing/rodirazid.ini", ini);
  EXPECT_THROW(broken.Start(), std::system_error);
}

TEST_F(CsmClientTest, PortThatDoesNotOpenIsReportedOnce) {
  WriteText(ini, "[CSM]\r\nEnable=1\r\nComPort=COM12\r\n");
  line->failOpen = true;
  EXPECT_NO_THROW(client.Start());
  loop.RunPending();
  EXPECT_EQ(events, (std::vector<std::string>{"not-open"}));
  EXPECT_EQ(line->openedPath, "/dev/ttyS11");
}

TEST_F(CsmClientTest, CommandTable) {
  const DateTime at = EncodeDateTime({2024, 5, 17, 13, 45, 30, 0});
  const auto time = CsmClient::BuildCommand(1, 0, at);
  ASSERT_TRUE(time);
  EXPECT_EQ(time->MessageType, 0xE9);
  EXPECT_EQ(std::vector<std::uint8_t>(time->Data.begin(), time->Data.begin() + time->DataLength),
            Hex("1E 2D 0D 11 05 18"));
  struct Case {
    std::uint8_t op, arg, type;
    int data;  // -1: none
  };
  const Case cases[] = {{0, 0, 0xE0, -1},    {2, 0, 0xE2, -1},    {3, 0, 0x90, -1},
                        {4, 0, 0x91, -1},    {5, 1, 0xE4, 0x13},  {5, 0x20, 0xE4, 0x03},
                        {6, 0, 0xE4, 0x02},  {9, 0, 0xE5, 0x03},  {12, 0, 0xE5, 0x0C},
                        {13, 0, 0xE6, 0x08}, {15, 0, 0xE3, 0x01}, {16, 0, 0xE3, 0x00},
                        {17, 0, 0xE3, 0x08}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    const auto m = CsmClient::BuildCommand(c.op, c.arg, at);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->MessageType, c.type);
    EXPECT_EQ(m->DataLength, c.data < 0 ? 0 : 1);
    if (c.data >= 0) {
      EXPECT_EQ(m->Data[0], c.data);
    }
  }
  EXPECT_FALSE(CsmClient::BuildCommand(18, 0, at));
  EXPECT_FALSE(CsmClient::BuildCommand(255, 0, at));
}

// The channel thread against a scripted line: notifications arrive in order on the main
// thread, the protocol timer runs on the main loop, and Close ends it all.
TEST_F(CsmClientTest, ChannelThreadRunsTheSession) {
  WriteText(ini, "[CSM]\r\nEnable=1\r\nComPort=COM3\r\n[Ports]\r\nCOM3=/dev/fake\r\n");
  client.Start();
  WaitEvents(2);
  EXPECT_EQ(events, (std::vector<std::string>{"resume", "open"}));
  EXPECT_EQ(line->openedPath, "/dev/fake");
  EXPECT_EQ(line->settings.baud, 9600u);
  EXPECT_EQ(line->settings.stopBits, StopBits::kTwo);
  EXPECT_FALSE(line->settings.dtrOn);
  EXPECT_EQ(line->settings.rts, RtsMode::kOff);

  line->Feed({0x05});
  EXPECT_EQ(line->WaitWritten(1), Hex("04"));
  line->Feed(Hex("03 00 FF FF 02"));
  EXPECT_EQ(line->WaitWritten(2), Hex("04 06"));
  WaitEvents(3);
  EXPECT_EQ(events.back(), "restore");
  EXPECT_TRUE(client.Channel().Protocol().sessionUp);

  // A queued command goes out at the next idle slice.
  client.SendCommand(2, 0);
  EXPECT_EQ(line->WaitWritten(3), Hex("04 06 05"));
  line->Feed({0x04});
  EXPECT_EQ(line->WaitWritten(8), Hex("04 06 05 03 00 E2 FF 1F"));
  line->Feed({0x06});
  // Acknowledged: the message leaves the out queue, and the next frame takes the next number.
  ASSERT_TRUE(testing::WaitFor([&] { return client.Channel().Protocol().txSeq == 1; },
                               std::chrono::seconds(5)));
  EXPECT_EQ(client.Channel().OutQueue()->Count(), 0);

  // Quiet line: the supervision on the main loop breaks the session.
  loop.RunPending();
  loop.Advance(2999);
  EXPECT_EQ(events.back(), "restore");
  loop.Advance(1);
  EXPECT_EQ(events.back(), "broken");
  EXPECT_FALSE(client.Channel().Protocol().sessionUp);

  client.Stop();
  loop.RunPending();
  EXPECT_EQ(events.back(), "suspend");
  EXPECT_EQ(client.Channel().OutQueue(), nullptr);
  client.SendCommand(2, 0);
  loop.Advance(10000);
  EXPECT_EQ(loop.ActiveTimerCount(), 0u);
}

// The CSM is told a message was received only once it is on disk; a message that cannot be
// stored is refused, and the CSM's repeat of it is taken once storing works again.
TEST_F(CsmClientTest, ADataFrameIsAckedOnlyOnceItsMessageIsOnDisk) {
  OpenSession();

  std::atomic<bool> failing{true};
  queue.Journal().SetFaultHook([&](DiskStep op) {
    return failing && op == DiskStep::kSync ? std::make_error_code(std::errc::io_error)
                                            : std::error_code{};
  });
  TChannelEvent m;
  m.MessageType = 1;
  m.DataLength = 10;
  m.Data[1] = 0x0E;
  const auto frame = BuildCsmFrame(1, m);
  line->Feed({0x05});
  EXPECT_EQ(line->WaitWritten(3), Hex("04 06 04"));
  line->Feed(frame);
  EXPECT_EQ(line->WaitWritten(4), Hex("04 06 04 15")) << "not stored: NAK";
  EXPECT_EQ(queue.Count(), 0);

  failing = false;
  line->Feed({0x05});
  EXPECT_EQ(line->WaitWritten(5), Hex("04 06 04 15 04"));
  line->Feed(frame);
  EXPECT_EQ(line->WaitWritten(6), Hex("04 06 04 15 04 06"));
  EXPECT_EQ(queue.Count(), 1);
  EXPECT_EQ(testing::ReadBytes(dir / "rodirazid.que").size(), TChannelEvent::kSize);
  client.Stop();
  loop.RunPending();
}

// Storing a message syncs the disk; the channel thread does not hold its lock meanwhile, so
// the main thread's protocol timer and a look at the protocol never wait for the disk. An
// expiry that came during the store is stale once the frame is answered. The answers to data
// frames are counted.
TEST_F(CsmClientTest, TheMainThreadNeverWaitsWhileAMessageIsStored) {
  DriverCounters counters;
  client.Channel().SetCounters(&counters);
  OpenSession();

  // The disk's sync holds the channel thread until the test lets it go (or 5 s pass).
  std::mutex m;
  std::condition_variable cv;
  bool inSync = false, release = false, timedOut = false;
  std::atomic<bool> failing{false};
  queue.Journal().SetFaultHook([&](DiskStep op) {
    if (op != DiskStep::kSync) return std::error_code{};
    if (failing) return std::make_error_code(std::errc::io_error);
    std::unique_lock lock(m);
    inSync = true;
    cv.notify_all();
    timedOut = !cv.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
    return std::error_code{};
  });
  TChannelEvent message;
  message.MessageType = 1;
  message.DataLength = 10;
  line->Feed({0x05});
  EXPECT_EQ(line->WaitWritten(3), Hex("04 06 04"));
  loop.RunPending();  // the answer timer is set on the main loop
  line->Feed(BuildCsmFrame(1, message));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inSync; }));
  }
  loop.Advance(1000);  // the answer timer runs out on the main thread meanwhile
  EXPECT_EQ(client.Channel().Protocol().state, 0);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(line->WaitWritten(4), Hex("04 06 04 06")) << "stored, then ACKed; no NAK";
  {
    std::lock_guard lock(m);
    EXPECT_FALSE(timedOut) << "the main thread waited for the disk";
  }
  EXPECT_EQ(queue.Count(), 1);

  failing = true;
  line->Feed({0x05});
  EXPECT_EQ(line->WaitWritten(5), Hex("04 06 04 06 04"));
  line->Feed(BuildCsmFrame(2, message));
  EXPECT_EQ(line->WaitWritten(6), Hex("04 06 04 06 04 15"));
  EXPECT_EQ(counters.csmAcked.load(), 1u);
  EXPECT_EQ(counters.csmNaked.load(), 1u);
  client.Stop();
  loop.RunPending();
}

// The channel thread stores while the main thread takes batches and notes them in the
// queue file: every message comes once, in order, and the file ends empty.
TEST_F(CsmClientTest, PushesFromTheChannelThreadWhileBatchesAreTaken) {
  std::vector<int> got, batch;
  queue.SetOnChannelEvent(
      [&](const TChannelEvent& e) { batch.push_back(e.Data[0] | e.Data[1] << 8); });
  queue.SetOnBatchEnd([&](CsmQueue::BatchDone done) {
    got.insert(got.end(), batch.begin(), batch.end());
    batch.clear();
    done();
    return true;
  });
  queue.SetDelivering(true);
  constexpr int kCount = 600;
  std::thread pusher([&] {
    for (int i = 0; i < kCount; ++i) {
      TChannelEvent m;
      m.MessageType = 2;
      m.Data[0] = static_cast<std::uint8_t>(i);
      m.Data[1] = static_cast<std::uint8_t>(i >> 8);
      ASSERT_TRUE(queue.Push(m));
    }
  });
  for (int i = 0; i < 20'000 && got.size() < kCount; ++i) {
    loop.WaitAndRunPending(std::chrono::milliseconds(1));
    loop.Advance(1);
  }
  pusher.join();
  loop.Advance(200);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(testing::ReadBytes(dir / "rodirazid.que").size(), 0u);
}

// Bytes counted as waiting that no read returns must not hold the thread.
TEST_F(CsmClientTest, WaitingBytesThatNeverComeDoNotHangTheThread) {
  WriteText(ini, "[CSM]\r\nEnable=1\r\nComPort=COM3\r\n");
  line->LieAboutWaiting();
  client.Start();
  EXPECT_TRUE(line->WaitFor([&] { return line->reads >= 3; }));
  client.Channel().HandleInput(5);  // returns
  client.Stop();
  loop.RunPending();
  EXPECT_EQ(events.back(), "suspend");
}

}  // namespace
}  // namespace rodirazid
