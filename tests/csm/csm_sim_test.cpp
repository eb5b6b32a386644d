// The whole CSM link against the simulator on a pseudo-terminal, on a real clock and loop.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "csm/csm_client.h"
#include "csm/csm_event_translator.h"
#include "platform/poll_loop.h"
#include "support/child_process.h"
#include "support/fakes.h"
#include "support/pulling_link.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using testing::FakeView;
using testing::PullingLink;
using testing::TempDir;
using testing::WriteText;

// The simulator as a child process whose output the test reads.
class Simulator {
 public:
  // Puts CSM_SIM_PATH in front of the given arguments, so the child runs the simulator with
  // exactly the options the test passes.
  explicit Simulator(std::vector<std::string> args) : child_(WithPath(std::move(args))) {}

  int fd() const { return child_.Output(); }
  // Takes whatever the simulator has printed so far.
  const std::string& Drain() {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd(), buf, sizeof buf)) > 0) output_.append(buf, static_cast<std::size_t>(n));
    return output_;
  }
  // The pseudo-terminal's path from the first line, waiting at most 10 s.
  std::string PtyPath() {
    std::string path;
    testing::WaitFor(
        [&] {
          const auto& out = Drain();
          const auto end = out.find('\n');
          // Waits until the buffered output starts with "pty: " and its first line ends in a
          // newline, so a partly written path is never taken.
          if (out.rfind("pty: ", 0) != 0 || end == std::string::npos) return false;
          // Skips the five-character prefix, so "pty: /dev/pts/3\n" yields "/dev/pts/3".
          path = out.substr(5, end - 5);
          return true;
        },
        std::chrono::seconds(10));
    // Stays empty if the condition never held within the wait, which the test's ASSERT_FALSE on
    // the result catches.
    return path;
  }

 private:
  static std::vector<std::string> WithPath(std::vector<std::string> args) {
    args.insert(args.begin(), CSM_SIM_PATH);
    return args;
  }

  testing::Child child_;
  std::string output_;
};

TEST(CsmSimulator, SessionObjectEventsAndTimeSyncOverAPseudoTerminal) {
  Simulator sim({"--silence", "300", "--quit-after", "60", "--event",
                 "1:object=15,code=0x0A,qualifier=0x0A,date=2024-05-17,time=13:30", "--event",
                 "5:object=16,code=0x27,date=2024-05-17,time=13:30:42", "--event",
                 "11:object=17,code=0x02A5,lead=5,extra=0x1234,date=2024-05-17,time=13:45:30",
                 "--raw", "2:0E00"});
  const std::string pty = sim.PtyPath();
  ASSERT_FALSE(pty.empty()) << sim.Drain();

  TempDir dir;
  // Maps port COM9 to the simulator's terminal, and csm.ini below selects COM9, so the client
  // opens the pseudo-terminal through the same ini files a real setup uses.
  WriteText(dir / "rodirazid.ini", "[Ports]\r\nCOM9=" + pty + "\r\n");
  WriteText(dir / "csm.ini", "[CSM]\r\nEnable=1\r\nComPort=COM9\r\n");

  PollLoop loop;
  SystemClock clock;
  DriverState state;
  state.StartDir = dir.path();
  // This prefix shows up in the expected object numbers: simulator object 15 becomes 190015, that
  // is 19 * 10000 + 15.
  state.FirstNumber = 19;
  FakeView view;
  RecordOutbox outbox(clock, dir.path() + "/", dir / "error.txt");
  PullingLink link(outbox, clock);
  auto queue = std::make_unique<CsmQueue>(loop, clock, dir / "csm.que", dir / "error.txt");
  auto client = std::make_unique<CsmClient>(loop, clock, dir / "csm.ini", dir / "rodirazid.ini");
  CsmEventTranslator translator(state, view, outbox, *client);
  queue->SetOnObjectEvent([&](const TObjectEvent& e) { translator.CollectObjectEvent(e); });
  queue->SetOnBatchEnd([&](CsmQueue::BatchDone done) { return translator.Flush(std::move(done)); });
  int channelEvents = 0;
  queue->SetOnChannelEvent([&](const TChannelEvent&) { ++channelEvents; });
  client->OnOpenChannel = [&] { translator.OnOpenChannel(); };
  client->OnRestoreChannel = [&] { translator.OnRestoreChannel(); };
  client->OnResumeChannel = [&] { translator.OnResumeChannel(); };
  int keepAlives = 0;
  client->OnSilenceCode = [&] { ++keepAlives; };
  client->OnBrokenChannel = [&] { translator.OnBrokenChannel(); };
  client->SetQueue(queue.get());
  // Drains the simulator whenever it prints, so the stop condition below can find "time sync" in
  // the accumulated output.
  const auto watch = loop.WatchReadable(sim.fd(), [&] { sim.Drain(); });

  queue->SetDelivering(true);
  client->Start();
  // Runs until three records were pulled, at least one channel event and one silence code arrived,
  // and the simulator reported a time sync; it gives up after 20 s.
  const bool done = loop.RunUntil(
      [&] {
        return link.Pulled().size() >= 3 && channelEvents >= 1 && keepAlives >= 1 &&
               sim.Drain().find("time sync") != std::string::npos;
      },
      std::chrono::seconds(20));
  // Removes the watch before the asserts, so no drain callback fires once the loop is no longer
  // run.
  loop.Unwatch(watch);
  ASSERT_TRUE(done) << sim.Drain();

  EXPECT_EQ(state.CsmLinkState, kCsmLinkRestored);
  const auto frames = link.Pulled();
  ASSERT_EQ(frames.size(), 3u);
  struct Expected {
    std::int32_t object;
    const char* code;
    int number, detail;
  };
  const Expected expected[] = {
      {190015, "0000", 11, 0}, {190016, "0014", 20, 0}, {190017, "0280", 0, 37}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].command, static_cast<std::int32_t>(CsmRecordType));
    ASSERT_EQ(frames[i].payload.size(), TCsmEventRecord::kSize);
    const auto r = TCsmEventRecord::Unpack(
        std::span<const std::uint8_t, TCsmEventRecord::kSize>(frames[i].payload.data(), 29));
    EXPECT_EQ(r.ObjectNumber, expected[i].object);
    EXPECT_EQ(r.EventCode.Text(), expected[i].code);
    EXPECT_EQ(r.CodeNumber, expected[i].number);
    EXPECT_EQ(r.CodeDetail, expected[i].detail);
    EXPECT_NEAR(
        r.EventTime,
        EncodeDateTime({2024, 5, 17, 13, i == 2 ? 45 : 30, i == 0 ? 0 : (i == 1 ? 42 : 30), 0}),
        1e-6);
  }
  // The time sync went out with the driver's clock, and the simulator printed it decoded.
  EXPECT_NE(sim.Drain().find("type E9 (time sync 20"), std::string::npos);

  // The client is reset before the queue because it was given the queue's raw pointer through
  // SetQueue.
  client->Stop();
  client.reset();
  queue.reset();
}

}  // namespace
}  // namespace rodirazid
