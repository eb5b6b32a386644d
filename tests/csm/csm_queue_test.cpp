#include "csm/csm_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "core/byte_io.h"
#include "csm/csm_event_translator.h"
#include "platform/files.h"
#include "platform/manual_loop.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using testing::ReadBytes;
using testing::ReadText;
using testing::TempDir;

constexpr const char* kLine14 =
    "\xEE\xF8\xE8\xE1\xEA\xE0 \xB9"
    "14\r\n";
constexpr const char* kLine15 =
    "\xEE\xF8\xE8\xE1\xEA\xE0 \xB9"
    "15\r\n";
constexpr const char* kLine21 =
    "\xEE\xF8\xE8\xE1\xEA\xE0 \xB9"
    "21\r\n";

// Data[0] and Data[1] number the message (0..65535), so a test can tell every one apart.
TChannelEvent Message(std::uint8_t type, std::uint16_t n) {
  TChannelEvent e;
  e.MessageType = type;
  e.DataLength = 10;
  e.Data[0] = static_cast<std::uint8_t>(n);
  e.Data[1] = static_cast<std::uint8_t>(n >> 8);
  // A valid date, so decoding never depends on the clock.
  e.Data[7] = 17, e.Data[8] = 5, e.Data[9] = 24;
  return e;
}

std::vector<std::uint8_t> Pack(const std::vector<TChannelEvent>& records) {
  std::vector<std::uint8_t> bytes;
  for (const auto& r : records) {
    const auto p = r.Pack();
    bytes.insert(bytes.end(), p.begin(), p.end());
  }
  return bytes;
}

void WriteRecords(const std::string& path, const std::vector<TChannelEvent>& records,
                  std::size_t extraBytes = 0) {
  auto bytes = Pack(records);
  bytes.insert(bytes.end(), extraBytes, 0xAA);
  ASSERT_FALSE(WriteFileDurably(path, bytes, true));
}

// The message numbers held in a queue file, in order.
std::vector<int> Numbers(const std::string& path) {
  const auto bytes = ReadBytes(path);
  std::vector<int> out;
  for (std::size_t at = 0; at + TChannelEvent::kSize <= bytes.size(); at += TChannelEvent::kSize)
    out.push_back(bytes[at + 2] | bytes[at + 3] << 8);
  return out;
}

std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

class CsmQueueTest : public ::testing::Test {
 protected:
  std::unique_ptr<CsmQueue> Make(const std::string& path = {}) {
    auto q = std::make_unique<CsmQueue>(loop, clock, path.empty() ? que : path, dir / "error.txt");
    q->SetOnObjectEvent([this](const TObjectEvent& e) {
      if (throwNext) {
        throwNext = false;
        throw std::runtime_error("handler failed");
      }
      if (costMs != 0) clock.Advance(costMs);
      batch.push_back(e.LeadByte | (e.ObjectNumber & 0xFF) << 8);
    });
    q->SetOnChannelEvent(
        [this](const TChannelEvent& e) { batch.push_back(e.Data[0] | e.Data[1] << 8); });
    q->SetOnBatchEnd([this](CsmQueue::BatchDone done) {
      ++batches;
      sizes.push_back(batch.size());
      if (!admit) {
        batch.clear();
        return false;
      }
      delivered.insert(delivered.end(), batch.begin(), batch.end());
      batch.clear();
      // The taker says when the records are safe: at once, or when the test says so.
      if (holdDone) {
        heldDone.push_back(std::move(done));
      } else {
        done();
      }
      return true;
    });
    q->SetErrorReporter([this](const std::string& s) { reports.push_back(s); });
    return q;
  }

  // Delivers until nothing waits (bounded).
  void Drain(CsmQueue& q) {
    for (int i = 0; i < 100'000 && q.Count() > 0; ++i) loop.Advance(1);
  }

  TempDir dir;
  std::string que = dir / "rodirazid.que";
  std::string marker = que + ".consumed";
  ManualClock clock;
  ManualLoop loop{clock};
  std::vector<int> batch;      // what the handlers saw since the last batch end
  std::vector<int> delivered;  // what was admitted
  int batches = 0;
  std::vector<std::size_t> sizes;  // of every batch
  bool admit = true;
  bool holdDone = false;
  std::vector<CsmQueue::BatchDone> heldDone;
  bool throwNext = false;
  std::uint32_t costMs = 0;  // virtual time each object event takes
  std::vector<std::string> reports;
};

TEST_F(CsmQueueTest, ReloadedRecordsComeFirstAndTheFileEmptiesWhenAllAreTaken) {
  WriteRecords(que, {Message(2, 1), Message(2, 2)});
  auto q = Make();
  EXPECT_EQ(Numbers(que), (std::vector<int>{1, 2})) << "kept until its records are taken";
  EXPECT_EQ(q->Count(), 2);
  EXPECT_TRUE(q->Push(Message(2, 3)));
  loop.Advance(1000);
  EXPECT_TRUE(delivered.empty()) << "nothing is delivered before delivery is switched on";
  EXPECT_FALSE(q->TimerArmed());

  q->SetDelivering(true);
  loop.Advance(99);
  EXPECT_TRUE(delivered.empty());
  loop.Advance(1);
  EXPECT_EQ(delivered, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(batches, 1) << "one batch, one hand-over";
  EXPECT_EQ(ReadBytes(que).size(), 0u);
  EXPECT_FALSE(FileExists(marker));
  EXPECT_FALSE(q->TimerArmed()) << "the timer stops once the queue is empty";
  EXPECT_TRUE(reports.empty());
}

TEST_F(CsmQueueTest, APushIsOnDiskBeforeItReturnsAndArmsTheTimerOnTheMainThread) {
  auto q = Make();
  q->SetDelivering(true);
  bool stored = false;
  std::thread([&] { stored = q->Push(Message(2, 7)); }).join();
  EXPECT_TRUE(stored);
  EXPECT_EQ(Numbers(que), (std::vector<int>{7}));
  EXPECT_FALSE(q->TimerArmed()) << "armed only by the posted task";
  loop.RunPending();
  EXPECT_TRUE(q->TimerArmed());
  q->SetInterval(0);  // ignored
  EXPECT_EQ(q->Interval(), 100);
  loop.Advance(100);
  EXPECT_EQ(delivered, (std::vector<int>{7}));
  EXPECT_EQ(loop.ActiveTimerCount(), 0u);
}

TEST_F(CsmQueueTest, AMessageThatCannotBeStoredIsRefusedAndReportedOnce) {
  auto q = Make();
  std::error_code fail = std::make_error_code(std::errc::no_space_on_device);
  q->Journal().SetFaultHook(
      [&](DiskStep op) { return op == DiskStep::kSync ? fail : std::error_code{}; });
  EXPECT_FALSE(q->Push(Message(2, 1)));
  EXPECT_FALSE(q->Push(Message(2, 2)));
  EXPECT_EQ(q->Count(), 0);
  EXPECT_EQ(ReadBytes(que).size(), 0u) << "a record that was not synced is cut off again";
  fail = {};
  EXPECT_TRUE(q->Push(Message(2, 3)));
  loop.RunPending();
  EXPECT_EQ(ReadText(dir / "error.txt"), kLine21);
  ASSERT_EQ(reports.size(), 2u) << "once when it starts, once when it ends";
  EXPECT_NE(reports[0].find("не сохранено"), std::string::npos);
  EXPECT_EQ(Numbers(que), (std::vector<int>{3}));
}

TEST_F(CsmQueueTest, ABatchTheOutboxDidNotTakeStaysAndIsTriedAgain) {
  auto q = Make();
  q->SetDelivering(true);
  q->Push(Message(2, 1));
  q->Push(Message(2, 2));
  admit = false;
  loop.Advance(100);
  EXPECT_EQ(batches, 1);
  EXPECT_EQ(q->Count(), 2);
  EXPECT_EQ(Numbers(que), (std::vector<int>{1, 2}));
  q->Push(Message(2, 3));
  loop.Advance(CsmQueue::kRetryMs - 1);
  EXPECT_EQ(batches, 1) << "not tried again at once";
  admit = true;
  loop.Advance(1);
  EXPECT_EQ(delivered, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ReadBytes(que).size(), 0u);
}

// A taken batch is never delivered again: its messages wait in the queue file, in whatever
// order their records become safe, and leave it only then. An orderly end keeps them.
TEST_F(CsmQueueTest, ATakenBatchStaysInTheQueueFileUntilItsRecordsAreSafe) {
  auto q = Make();
  q->SetDelivering(true);
  holdDone = true;
  q->Push(Message(2, 1));
  q->Push(Message(2, 2));
  loop.Advance(100);
  q->Push(Message(2, 3));
  for (int i = 0; i < 30; ++i) loop.Advance(CsmQueue::kRetryMs);
  EXPECT_EQ(delivered, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(batches, 2) << "each message delivered once, however long its records wait";
  EXPECT_EQ(q->Count(), 0);
  EXPECT_EQ(Numbers(que), (std::vector<int>{1, 2, 3}));
  ASSERT_EQ(heldDone.size(), 2u);

  // The later batch is safe first: a restart would give only the earlier one.
  heldDone[1]();
  {
    TempDir copy;
    std::filesystem::copy_file(que, copy / "rodirazid.que");
    std::filesystem::copy_file(marker, copy / "rodirazid.que.consumed");
    CsmQueue again(loop, clock, copy / "rodirazid.que", copy / "error.txt");
    EXPECT_EQ(again.Count(), 2);
  }
  heldDone[0]();
  EXPECT_EQ(ReadBytes(que).size(), 0u);

  q->Push(Message(2, 4));
  loop.Advance(100);
  ASSERT_EQ(heldDone.size(), 3u);
  q.reset();  // the orderly end while message 4's records are not safe
  EXPECT_EQ(Numbers(que), (std::vector<int>{4}));
  heldDone[2]();  // after the end: nothing happens
  EXPECT_EQ(Numbers(que), (std::vector<int>{4}));
  EXPECT_TRUE(reports.empty());
}

// A type-1 object event naming `object` (one record: code 020Ah).
TChannelEvent ObjectEvent(std::uint16_t object) {
  TChannelEvent e = Message(1, 0);
  e.Data[1] = static_cast<std::uint8_t>(object);
  e.Data[2] = static_cast<std::uint8_t>(object >> 8);
  e.Data[3] = 0x0A;
  return e;
}

// The CSM path as the program wires it: queue, translator and outbox with its writer thread,
// on a disk that refuses at will, and a link that pulls records as the server link does.
// Counts the copies of each record (by its object) admitted and sent. The spool directory
// is `dir`/spool.
struct CsmPath {
  CsmPath(ManualLoop& loop, ManualClock& clock, const std::string& dir)
      : outbox(clock, dir + "/spool/", dir + "/error.txt",
               [this](DiskStep) {
                 return refuse ? std::make_error_code(std::errc::no_space_on_device)
                               : std::error_code{};
               }),
        queue(loop, clock, dir + "/rodirazid.que", dir + "/error.txt"),
        translator(state, view, outbox, client) {
    state.StartDir = dir;
    state.FirstNumber = 19;
    outbox.SetAdmittedObserver([this](std::uint32_t, std::span<const std::uint8_t> bytes) {
      std::lock_guard lock(mutex);
      ++admitted[Object(bytes)];
    });
    queue.SetOnObjectEvent([this](const TObjectEvent& e) { translator.CollectObjectEvent(e); });
    queue.SetOnBatchEnd(
        [this](CsmQueue::BatchDone done) { return translator.Flush(std::move(done)); });
    queue.SetDelivering(true);
  }

  // One turn of the link: every record due goes out, and the server acknowledges it.
  void Pull(std::uint32_t tick) {
    while (auto f = outbox.NextToSend(tick)) {
      ++sent[Object(f->bytes)];
      outbox.Settle(f->id, true);
    }
  }
  std::map<int, int> Admitted() {
    std::lock_guard lock(mutex);
    return admitted;
  }
  static int Object(std::span<const std::uint8_t> bytes) { return GetI32(bytes, 0) - 190000; }

  DriverState state;
  testing::FakeView view;
  struct : CsmCommandSink {
    void SendCommand(std::uint8_t, std::uint8_t) override {}
  } client;
  std::atomic<bool> refuse{false};
  std::mutex mutex;
  std::map<int, int> admitted;  // under mutex: the admitting thread
  std::map<int, int> sent;
  // The outbox goes last: its writer may call the queue back until the queue's Close.
  RecordOutbox outbox;
  CsmQueue queue;
  CsmEventTranslator translator;
};

std::map<int, int> Copies(int from, int to, int copies = 1) {
  std::map<int, int> m;
  for (int i = from; i <= to; ++i) m[i] = copies;
  return m;
}

// A full or read-only spool during an outage of the server: each record is admitted once and
// held in memory, its message waits in the queue file untranslated thereafter, and when the
// server comes back each record goes once and, acknowledged, lets its message go although
// the disk still refuses.
TEST_F(CsmQueueTest, ARefusingSpoolTakesEachCsmRecordOnce) {
  std::filesystem::create_directory(dir / "spool");
  CsmPath path(loop, clock, dir.path());
  path.refuse = true;
  for (std::uint16_t n = 1; n <= 50; ++n) ASSERT_TRUE(path.queue.Push(ObjectEvent(n)));
  for (int i = 0; i < 30; ++i) loop.Advance(CsmQueue::kRetryMs);  // 30 retry periods
  EXPECT_EQ(path.Admitted(), Copies(1, 50));
  EXPECT_EQ(path.state.counters.csmRecords.load(), 50u);
  EXPECT_EQ(path.outbox.Held(), 50u);
  EXPECT_EQ(path.queue.Count(), 0);
  EXPECT_EQ(path.queue.Journal().Waiting(), 50u) << "every message kept until it is safe";

  path.Pull(clock.TickMs());
  EXPECT_EQ(path.sent, Copies(1, 50));
  ASSERT_TRUE(path.outbox.WaitUntilWritten(10000));
  EXPECT_EQ(path.queue.Journal().Waiting(), 0u);
  EXPECT_EQ(ReadBytes(que).size(), 0u);
  for (int i = 0; i < 10; ++i) loop.Advance(CsmQueue::kRetryMs);
  path.Pull(clock.TickMs());
  EXPECT_EQ(path.sent, Copies(1, 50));
  EXPECT_EQ(path.Admitted(), Copies(1, 50));
  EXPECT_TRUE(ListFiles(dir / "spool/", ".dd8").empty());
}

// A crash while records are held in memory: the next start gives their messages again from
// the queue file (at most twice at the server), and the records that were on disk once.
TEST_F(CsmQueueTest, ARestartInTheMiddleGivesEachMessageAtMostTwice) {
  const std::string first = dir / "first", second = dir / "second";
  std::filesystem::create_directories(first + "/spool");
  std::filesystem::create_directories(second);
  std::map<int, int> atServer;
  {
    CsmPath path(loop, clock, first);
    // Messages 1 to 10: on disk and out of the queue file; the connection then breaks, so
    // they wait for the server's acknowledgement.
    for (std::uint16_t n = 1; n <= 10; ++n) ASSERT_TRUE(path.queue.Push(ObjectEvent(n)));
    loop.Advance(CsmQueue::kDefaultInterval);
    ASSERT_TRUE(path.outbox.WaitUntilWritten(10000));
    ASSERT_EQ(path.queue.Journal().Waiting(), 0u);
    path.outbox.OnLinkUp();
    // Messages 11 to 20 while the disk refuses: held in memory; the server takes 11 to 14.
    path.refuse = true;
    for (std::uint16_t n = 11; n <= 20; ++n) ASSERT_TRUE(path.queue.Push(ObjectEvent(n)));
    for (int i = 0; i < 5; ++i) loop.Advance(CsmQueue::kRetryMs);
    for (int k = 0; k < 4; ++k) {
      auto f = path.outbox.NextToSend(clock.TickMs());
      ASSERT_TRUE(f);
      ++atServer[CsmPath::Object(f->bytes)];
      path.outbox.Settle(f->id, true);
    }
    // The program dies: the files as they are at this instant.
    for (const char* name : {"rodirazid.que", "rodirazid.que.consumed"}) {
      if (FileExists(first + "/" + name))
        std::filesystem::copy_file(first + "/" + name, second + "/" + name);
    }
    std::filesystem::copy(first + "/spool", second + "/spool");
  }
  EXPECT_EQ(ListFiles(second + "/spool/", ".dd8").size(), 10u);
  {
    CsmPath path(loop, clock, second);
    ASSERT_TRUE(path.outbox.WaitForScan(10000));
    loop.Advance(CsmQueue::kDefaultInterval);
    path.Pull(clock.TickMs());
    ASSERT_TRUE(path.outbox.WaitUntilWritten(10000));
    EXPECT_EQ(path.queue.Journal().Waiting(), 0u);
    for (const auto& [object, n] : path.sent) atServer[object] += n;
  }
  std::map<int, int> expected = Copies(1, 20);
  for (int n = 11; n <= 14; ++n) expected[n] = 2;  // acknowledged, not yet safe in the spool
  EXPECT_EQ(atServer, expected);
}

TEST_F(CsmQueueTest, AFailingHandlerLeavesItsMessageAtTheHead) {
  auto q = Make();
  q->SetDelivering(true);
  q->Push(Message(1, 1));
  q->Push(Message(1, 2));
  throwNext = true;
  loop.Advance(100);
  EXPECT_TRUE(delivered.empty());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("handler failed"), std::string::npos);
  EXPECT_EQ(q->Count(), 2);
  loop.Advance(100);
  EXPECT_EQ(delivered, (std::vector<int>{1, 2}));
}

TEST_F(CsmQueueTest, PartRecordIsKeptAsideWithEveryWholeRecord) {
  WriteRecords(que, {Message(1, 9)}, 33);
  ASSERT_EQ(ReadBytes(que).size(), 100u);
  auto q = Make();
  EXPECT_EQ(q->Count(), 1);
  EXPECT_EQ(Numbers(que), (std::vector<int>{9})) << "the whole record stays in custody";
  EXPECT_EQ(ReadBytes(que).size(), 67u);
  EXPECT_EQ(ReadBytes(que + ".bad").size(), 100u) << "the original bytes are kept";
  EXPECT_EQ(ReadText(dir / "error.txt"), kLine14);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(q->Push(Message(2, 10)));
  EXPECT_EQ(Numbers(que), (std::vector<int>{9, 10}));
}

TEST_F(CsmQueueTest, AQueueFileThatIsNotARegularFileIsSetAsideWithoutReadingIt) {
  struct Case {
    const char* name;
    std::function<int(const char*)> make;
  };
  const Case cases[] = {
      {"directory", [](const char* p) { return mkdir(p, 0755); }},
      {"fifo", [](const char* p) { return mkfifo(p, 0644); }},
      {"device", [](const char* p) { return mknod(p, S_IFCHR | 0644, makedev(1, 3)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string path = d / "rodirazid.que";
    if (c.make(path.c_str()) != 0) {
      std::printf("skipped %s: cannot make one here (%s)\n", c.name, std::strerror(errno));
      continue;
    }
    CsmQueue q(loop, clock, path, d / "error.txt");  // a blocking open would hang here
    std::vector<std::string> lines;
    q.SetErrorReporter([&](const std::string& s) { lines.push_back(s); });
    EXPECT_EQ(q.Count(), 0);
    EXPECT_EQ(ReadText(d / "error.txt"), kLine14);
    ASSERT_EQ(lines.size(), 1u);
    struct stat st {};
    EXPECT_EQ(lstat((path + ".bad").c_str(), &st), 0);
    EXPECT_TRUE(q.Push(Message(2, 1))) << "a fresh queue file takes its place";
    EXPECT_TRUE(q.Close() == std::error_code{});
    EXPECT_EQ(Numbers(path), (std::vector<int>{1}));
  }
}

TEST_F(CsmQueueTest, EmptyFileIsReadAndKept) {
  WriteRecords(que, {});
  auto q = Make();
  EXPECT_EQ(q->Count(), 0);
  EXPECT_TRUE(FileExists(que));
  EXPECT_FALSE(FileExists(dir / "error.txt"));
}

TEST_F(CsmQueueTest, AnOrderlyEndLeavesAPlainFileOfEveryUndeliveredRecordInOrder) {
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
    loop.Advance(100);
  }
  EXPECT_EQ(delivered, (std::vector<int>{1, 2}));
  EXPECT_EQ(ReadBytes(que).size(), 0u) << "an empty queue leaves an empty file";
}

TEST_F(CsmQueueTest, AQueueFileThatCannotBeCreatedRefusesMessages) {
  CsmQueue q(loop, clock, dir / "missing/rodirazid.que", dir / "error.txt");
  EXPECT_FALSE(q.Push(Message(1, 1))) << "nothing is ACKed that is not on disk";
  EXPECT_EQ(q.Count(), 0);
  EXPECT_NE(ReadText(dir / "error.txt").find(kLine21), std::string::npos);
}

TEST_F(CsmQueueTest, ABacklogOfAHundredThousandDrainsInBatchesAndStopsQuickly) {
  std::vector<TChannelEvent> many;
  for (int i = 0; i < 100'000; ++i) many.push_back(Message(2, static_cast<std::uint16_t>(i)));
  WriteRecords(que, many);
  {
    auto q = Make();
    EXPECT_EQ(q->Count(), 100'000);
    q->SetDelivering(true);
    loop.Advance(100);
    loop.Advance(1);
    EXPECT_EQ(batches, 2);
    EXPECT_EQ(q->Count(), 100'000 - 2 * static_cast<int>(CsmQueue::kBatchMessages));
  }  // the orderly end with the rest waiting
  const auto rest = Numbers(que);
  ASSERT_EQ(rest.size(), 100'000u - 2 * CsmQueue::kBatchMessages);
  EXPECT_EQ(rest.front(), 2 * static_cast<int>(CsmQueue::kBatchMessages));
  EXPECT_EQ(rest.back(), 99'999 & 0xFFFF);
  EXPECT_FALSE(FileExists(marker));

  auto q = Make();
  q->SetDelivering(true);
  loop.Advance(100);
  Drain(*q);
  EXPECT_EQ(delivered.size(), 100'000u);
  EXPECT_LE(batches, 2 + static_cast<int>(100'000 / CsmQueue::kBatchMessages) + 1);
  EXPECT_EQ(ReadBytes(que).size(), 0u);
}

TEST_F(CsmQueueTest, ANewAlarmWaitsAtMostAboutOneSecondBehindABacklog) {
  std::vector<TChannelEvent> backlog;
  for (int i = 0; i < 3000; ++i) backlog.push_back(Message(1, static_cast<std::uint16_t>(i)));
  WriteRecords(que, backlog);
  costMs = 1;  // each object event takes 1 ms to translate: the backlog takes 3 s
  auto q = Make();
  q->SetDelivering(true);
  loop.Advance(100);
  const std::uint32_t pushedAt = clock.TickMs();
  q->Push(Message(1, 0xBEEF));  // object number 0xBE, lead byte 0xEF: number 0xBEEF
  std::uint32_t deliveredAt = 0;
  for (int i = 0; i < 1000 && deliveredAt == 0; ++i) {
    loop.Advance(1);
    for (int n : delivered)
      if (n == 0xBEEF) deliveredAt = clock.TickMs();
  }
  ASSERT_NE(deliveredAt, 0u);
  // The batch under way when its wait ran out, then the batch it leads (handed over at its end).
  EXPECT_LE(deliveredAt - pushedAt, CsmQueue::kMaxBehindMs + 2 * CsmQueue::kBatchMessages + 2);
  EXPECT_LT(delivered.size(), 3001u) << "it overtook the rest of the backlog";
  // Each batch that takes longer than the budget halves the next, so the main loop is never
  // held for long even when every message is slow.
  EXPECT_EQ(sizes.front(), CsmQueue::kBatchMessages);
  EXPECT_LE(sizes.back(), CsmQueue::kTurnBudgetMs);
  EXPECT_GT(q->Count(), 0);

  // The message that overtook is not given again after a crash, and nothing else is lost.
  TempDir copy;
  std::filesystem::copy_file(que, copy / "rodirazid.que");
  std::filesystem::copy_file(marker, copy / "rodirazid.que.consumed");
  std::vector<int> expected;
  for (int i = static_cast<int>(delivered.size()) - 1; i < 3000; ++i) expected.push_back(i);
  {
    CsmQueue again(loop, clock, copy / "rodirazid.que", copy / "error.txt");
    EXPECT_EQ(again.Count(), q->Count());
  }
  EXPECT_EQ(Numbers(copy / "rodirazid.que"), expected);

  Drain(*q);
  EXPECT_EQ(delivered.size(), 3001u);
}

// While the hold is on (the link is behind with records already made), a backlog stays in the
// queue, in order, and a new message goes at once instead of after kMaxBehindMs; new messages
// with no backlog before them are never held. Releasing the hold drains the rest.
TEST_F(CsmQueueTest, AHeldBacklogWaitsWhileNewMessagesGoAtOnce) {
  std::vector<TChannelEvent> backlog;
  for (int i = 0; i < 600; ++i) backlog.push_back(Message(1, static_cast<std::uint16_t>(i)));
  WriteRecords(que, backlog);
  bool hold = false;
  auto q = Make();
  q->SetBacklogHold([&] { return hold; });
  q->SetDelivering(true);
  loop.Advance(CsmQueue::kDefaultInterval);  // the first batch
  const std::size_t before = delivered.size();
  ASSERT_GT(before, 0u);
  ASSERT_LT(before, 600u);

  hold = true;
  loop.Advance(500);
  EXPECT_EQ(delivered.size(), before) << "the held backlog went on";
  q->Push(Message(1, 0xBEEF));
  loop.Advance(CsmQueue::kHoldPollMs + 1);
  ASSERT_EQ(delivered.size(), before + 1);
  EXPECT_EQ(delivered.back(), 0xBEEF);

  hold = false;
  Drain(*q);
  ASSERT_EQ(delivered.size(), 601u);
  std::vector<int> backlogOrder;
  for (int n : delivered)
    if (n != 0xBEEF) backlogOrder.push_back(n);
  std::vector<int> expected(600);
  for (int i = 0; i < 600; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(backlogOrder, expected);

  // Nothing older waits: new messages go although the hold is on.
  hold = true;
  q->Push(Message(1, 0x1234));
  loop.Advance(CsmQueue::kDefaultInterval + 1);
  EXPECT_EQ(delivered.back(), 0x1234);
  EXPECT_EQ(q->Count(), 0);
  EXPECT_FALSE(q->TimerArmed());
}

// A crash leaves the queue file and the side file as they are at that instant. Whatever
// the instant, the next start gives every message not yet taken, and at most the ones
// taken since the last note again.
TEST_F(CsmQueueTest, ARestartAfterACrashAtAnyPointLosesNothing) {
  struct Case {
    const char* name;
    int take;  // messages taken (admitted) before the crash, from the head
    std::function<void(CsmJournal&)> before;  // sets faults up before the taking
    std::function<void()> damage;             // changes the files after the crash
    std::vector<int> expected;                // what the next start gives
  };
  auto failOn = [](DiskStep which) {
    return [which](CsmJournal& j) {
      j.SetFaultHook([which](DiskStep op) {
        return op == which ? std::make_error_code(std::errc::io_error) : std::error_code{};
      });
    };
  };
  const std::string m = marker;
  const std::string f = que;
  const Case cases[] = {
      {"nothing taken", 0, {}, {}, Range(0, 6)},
      {"three taken", 3, {}, {}, Range(3, 6)},
      {"all taken", 6, {}, {}, {}},
      {"the note of the taking failed", 3, failOn(DiskStep::kPlace), {}, Range(0, 6)},
      {"the emptying failed", 6, failOn(DiskStep::kTruncate), {}, Range(0, 6)},
      {"torn note",
       3,
       {},
       [m] {
         auto b = ReadBytes(m);
         b.back() ^= 0xFF;
         ASSERT_FALSE(WriteFileDurably(m, b, true));
       },
       Range(0, 6)},
      {"note from another file",
       3,
       {},
       [f] { ASSERT_FALSE(WriteFileDurably(f, Pack({Message(2, 40)}), true)); },
       {40}},
      {"torn last append",
       3,
       {},
       [f] {
         auto b = ReadBytes(f);
         b.insert(b.end(), 20, 0x55);
         ASSERT_FALSE(WriteFileDurably(f, b, true));
       },
       Range(3, 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string path = d / "rodirazid.que";
    std::vector<int> got;
    {
      CsmQueue q(loop, clock, path, d / "error.txt");
      int left = c.take;
      q.SetOnChannelEvent([&](const TChannelEvent&) {
        if (left-- <= 0) throw std::runtime_error("crash");
      });
      for (int i = 0; i < 6; ++i) ASSERT_TRUE(q.Push(Message(2, static_cast<std::uint16_t>(i))));
      if (c.before) c.before(q.Journal());
      q.SetDelivering(true);
      loop.Advance(100);
      // The crash: the files as they are now, without the orderly end.
      std::filesystem::copy_file(path, que, std::filesystem::copy_options::overwrite_existing);
      std::filesystem::remove(marker);
      if (FileExists(path + ".consumed")) std::filesystem::copy_file(path + ".consumed", marker);
      q.SetDelivering(false);
    }
    if (c.damage) c.damage();
    {
      auto q = Make();
      EXPECT_EQ(q->Count(), static_cast<int>(c.expected.size()));
    }
    EXPECT_EQ(Numbers(que), c.expected);
    EXPECT_FALSE(FileExists(marker)) << "a start leaves a plain file";
    std::filesystem::remove(que);
  }
}

TEST_F(CsmQueueTest, TheTakenHeadIsCompactedAway) {
  const int n = static_cast<int>(CsmJournal::kCompactAtRecords) + 100;
  std::vector<TChannelEvent> records;
  for (int i = 0; i < n; ++i) records.push_back(Message(2, static_cast<std::uint16_t>(i)));
  WriteRecords(que, records);
  auto q = Make();
  int left = static_cast<int>(CsmJournal::kCompactAtRecords);
  q->SetOnChannelEvent([&](const TChannelEvent& e) {
    if (left-- <= 0) throw std::runtime_error("stop here");
    batch.push_back(e.Data[0] | e.Data[1] << 8);
  });
  q->SetDelivering(true);
  loop.Advance(100);
  for (int i = 0; i < 100 && left > 0; ++i) loop.Advance(1);
  ASSERT_EQ(q->Count(), 100);
  EXPECT_EQ(Numbers(que), Range(n - 100, n)) << "the file holds only what waits";
  EXPECT_FALSE(FileExists(marker));
  EXPECT_TRUE(q->Push(Message(2, 60000)));
  q->SetOnChannelEvent(
      [&](const TChannelEvent& e) { batch.push_back(e.Data[0] | e.Data[1] << 8); });
  loop.Advance(100);
  Drain(*q);
  EXPECT_EQ(delivered.size(), static_cast<std::size_t>(n) + 1);
  EXPECT_EQ(delivered.back(), 60000);
  EXPECT_EQ(ReadBytes(que).size(), 0u);
}

// A compaction whose rename fails leaves the old file in place: whatever the side file says
// then (written afterwards, or not at all), a restart gives every message not taken.
TEST_F(CsmQueueTest, ACompactionThatFailsLosesNothing) {
  const int n = static_cast<int>(CsmJournal::kCompactAtRecords) + 4;
  std::vector<TChannelEvent> records;
  for (int i = 0; i < n; ++i) records.push_back(Message(2, static_cast<std::uint16_t>(i)));
  for (int failingRenames : {1, 2}) {
    SCOPED_TRACE(failingRenames);
    TempDir d;
    const std::string path = d / "rodirazid.que";
    WriteRecords(path, records);
    {
      CsmQueue q(loop, clock, path, d / "error.txt");
      int renames = 0;
      bool armed = false;  // from the batch whose note compacts
      q.Journal().SetFaultHook([&](DiskStep op) {
        return armed && op == DiskStep::kPlace && renames++ < failingRenames
                   ? std::make_error_code(std::errc::io_error)
                   : std::error_code{};
      });
      int left = static_cast<int>(CsmJournal::kCompactAtRecords);
      q.SetOnChannelEvent([&](const TChannelEvent&) {
        if (left-- <= 0) throw std::runtime_error("crash");
        armed = left == 0;
      });
      q.SetDelivering(true);
      loop.Advance(100);
      for (int i = 0; i < 100 && left > 0; ++i) loop.Advance(1);
      ASSERT_EQ(q.Count(), 4);
      ASSERT_GE(renames, failingRenames);
      std::filesystem::copy_file(path, que, std::filesystem::copy_options::overwrite_existing);
      std::filesystem::remove(marker);
      if (FileExists(path + ".consumed")) std::filesystem::copy_file(path + ".consumed", marker);
      q.SetDelivering(false);
    }
    { auto q = Make(); }
    const auto got = Numbers(que);
    EXPECT_EQ(got, failingRenames == 1 ? Range(n - 4, n) : Range(0, n));
  }
}

// On a real file system that fills up: messages are refused while nothing can be stored, and
// taken again once there is room.
TEST_F(CsmQueueTest, AFullFileSystemRefusesMessagesUntilThereIsRoomAgain) {
  const std::string mnt = dir / "small";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  {
    auto q = Make(mnt + "/rodirazid.que");
    // Fill every block that is left.
    const std::string filler = mnt + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::vector<char> block(4096, 'x');
    for (int i = 0; i < 64 && write(fd, block.data(), block.size()) > 0; ++i) {
    }
    close(fd);
    EXPECT_FALSE(q->Push(Message(2, 1))) << "nothing to store it in: NAK";
    EXPECT_EQ(ReadBytes(mnt + "/rodirazid.que").size(), 0u);
    ASSERT_EQ(unlink(filler.c_str()), 0);
    EXPECT_TRUE(q->Push(Message(2, 2)));
    loop.RunPending();
    EXPECT_EQ(ReadText(dir / "error.txt"), kLine21);
    EXPECT_EQ(reports.size(), 2u) << "once when it starts, once when it ends";
  }
  EXPECT_EQ(Numbers(mnt + "/rodirazid.que"), (std::vector<int>{2}));
}

}  // namespace
}  // namespace rodirazid
