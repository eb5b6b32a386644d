#include "csm/csm_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "platform/files.h"
#include "platform/manual_loop.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using testing::ReadBytes;
using testing::ReadText;
using testing::TempDir;

TChannelEvent Message(std::uint8_t type, std::uint8_t first) {
  TChannelEvent e;
  e.MessageType = type;
  e.DataLength = 10;
  e.Data[0] = first;
  // A valid date, so decoding never depends on the clock.
  e.Data[7] = 17, e.Data[8] = 5, e.Data[9] = 24;
  return e;
}

void WriteRecords(const std::string& path, const std::vector<TChannelEvent>& records,
                  std::size_t extraBytes = 0) {
  std::vector<std::uint8_t> bytes;
  for (const auto& r : records) {
    const auto p = r.Pack();
    bytes.insert(bytes.end(), p.begin(), p.end());
  }
  bytes.insert(bytes.end(), extraBytes, 0xAA);
  ASSERT_FALSE(WriteFileDurably(path, bytes, true));
}

class CsmQueueTest : public ::testing::Test {
 protected:
  std::unique_ptr<TCSM_Queue> Make() {
    auto q = std::make_unique<TCSM_Queue>(loop, clock, que, dir / "error.txt");
    q->SetOnObjectEvent([this](const TObjectEvent& e) {
      if (throwNext) {
        throwNext = false;
        throw std::runtime_error("handler failed");
      }
      delivered.push_back("object " + std::to_string(e.LeadByte));
    });
    q->SetOnChannelEvent([this](const TChannelEvent& e) {
      delivered.push_back("channel " + std::to_string(e.Data[0]));
    });
    q->SetErrorReporter([this](const std::string& s) { reports.push_back(s); });
    return q;
  }

  TempDir dir;
  std::string que = dir / "rodirazid.que";
  ManualClock clock;
  ManualLoop loop{clock};
  std::vector<std::string> delivered;
  std::vector<std::string> reports;
  bool throwNext = false;
};

TEST_F(CsmQueueTest, ReloadedRecordsComeFirstOnePerInterval) {
  WriteRecords(que, {Message(1, 1), Message(2, 2)});
  ASSERT_EQ(ReadBytes(que).size(), 134u);
  auto q = Make();
  EXPECT_FALSE(FileExists(que));
  EXPECT_EQ(q->Count(), 2);
  q->Push(Message(5, 3));
  loop.Advance(1000);
  EXPECT_TRUE(delivered.empty()) << "nothing is delivered before delivery is switched on";
  EXPECT_FALSE(q->TimerArmed());

  q->SetDelivering(true);
  loop.Advance(99);
  EXPECT_TRUE(delivered.empty());
  loop.Advance(1);
  EXPECT_EQ(delivered, (std::vector<std::string>{"object 1"}));
  loop.Advance(100);
  loop.Advance(100);
  EXPECT_EQ(delivered, (std::vector<std::string>{"object 1", "channel 2", "object 3"}));
  EXPECT_FALSE(q->TimerArmed()) << "the timer stops once the queue is empty";
  EXPECT_TRUE(reports.empty());
}

TEST_F(CsmQueueTest, APushArmsTheTimerOnTheMainThread) {
  auto q = Make();
  q->SetDelivering(true);
  EXPECT_FALSE(q->TimerArmed());
  std::thread([&] { q->Push(Message(1, 7)); }).join();
  EXPECT_FALSE(q->TimerArmed()) << "armed only by the posted task";
  loop.RunPending();
  EXPECT_TRUE(q->TimerArmed());
  q->SetInterval(0);  // ignored
  EXPECT_EQ(q->Interval(), 100);
  loop.Advance(100);
  EXPECT_EQ(delivered, (std::vector<std::string>{"object 7"}));
  EXPECT_EQ(loop.ActiveTimerCount(), 0u);
}

TEST_F(CsmQueueTest, AFailingHandlerLeavesTheRecordAtTheHead) {
  auto q = Make();
  q->SetDelivering(true);
  q->Push(Message(1, 1));
  q->Push(Message(1, 2));
  throwNext = true;
  loop.Advance(100);
  EXPECT_TRUE(delivered.empty());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("handler failed"), std::string::npos);
  loop.Advance(100);
  loop.Advance(100);
  EXPECT_EQ(delivered, (std::vector<std::string>{"object 1", "object 2"}));
}

TEST_F(CsmQueueTest, PartRecordIsKeptAsideWithEveryWholeRecord) {
  WriteRecords(que, {Message(1, 9)}, 33);
  ASSERT_EQ(ReadBytes(que).size(), 100u);
  auto q = Make();
  EXPECT_EQ(q->Count(), 1);
  EXPECT_FALSE(FileExists(que));
  EXPECT_EQ(ReadBytes(que + ".bad").size(), 100u) << "the original bytes are kept";
  EXPECT_EQ(ReadText(dir / "error.txt"),
            "\xEE\xF8\xE8\xE1\xEA\xE0 \xB9"
            "14\r\n");
  ASSERT_EQ(reports.size(), 1u);
}

TEST_F(CsmQueueTest, UnreadableFileDoesNotStopTheStart) {
  ASSERT_EQ(mkdir(que.c_str(), 0755), 0);  // reading a directory fails
  auto q = Make();
  EXPECT_EQ(q->Count(), 0);
  EXPECT_TRUE(FileExists(dir / "error.txt"));
  struct stat st {};
  EXPECT_EQ(stat((que + ".bad").c_str(), &st), 0);
  EXPECT_TRUE(q->Close() == std::error_code{}) << "the queue file can be written again";
}

TEST_F(CsmQueueTest, EmptyFileIsReadAndDeleted) {
  WriteRecords(que, {});
  auto q = Make();
  EXPECT_EQ(q->Count(), 0);
  EXPECT_FALSE(FileExists(que));
  EXPECT_FALSE(FileExists(dir / "error.txt"));
}

TEST_F(CsmQueueTest, ShutdownWritesEveryUndeliveredRecordInOrder) {
  {
    auto q = Make();
    q->Push(Message(1, 1));
    q->Push(Message(5, 2));
    loop.Advance(500);  // delivery is off: records accumulate
  }
  const auto bytes = ReadBytes(que);
  ASSERT_EQ(bytes.size(), 134u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[67], 5);
  EXPECT_FALSE(FileExists(que + ".part"));
  {
    auto q = Make();
    EXPECT_EQ(q->Count(), 2);
    q->SetDelivering(true);
    loop.Advance(200);
  }
  EXPECT_EQ(delivered, (std::vector<std::string>{"object 1", "object 2"}));
  EXPECT_EQ(ReadBytes(que).size(), 0u) << "an empty queue leaves an empty file";
}

TEST_F(CsmQueueTest, FailedShutdownWriteIsLogged) {
  TCSM_Queue q(loop, clock, dir / "missing/rodirazid.que", dir / "error.txt");
  q.Push(Message(1, 1));
  EXPECT_TRUE(q.Close());
  EXPECT_EQ(ReadText(dir / "error.txt"),
            "\xEE\xF8\xE8\xE1\xEA\xE0 \xB9"
            "15\r\n");
}

}  // namespace
}  // namespace rodirazid
