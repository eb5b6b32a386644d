// Custody of CSM messages: what storing a message before its ACK adds to the ACK, how fast a
// backlog of 100 000 messages drains, how long an orderly stop takes with them waiting, and
// how long a new alarm waits behind that backlog. Prints its figures; not run by ctest.
//
// The queue file lives in a directory under the current directory (the program keeps it
// next to itself), so the syncs are those of the disk the program runs from. The outbox is
// stood in for by a sink that writes each batch to a file and syncs it: one sync per batch,
// as a durable outbox needs at least. The queue file is noted at once for each batch the
// sink synced (in the program the outbox's writer thread does that).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "csm/csm_event_translator.h"
#include "csm/csm_queue.h"
#include "platform/files.h"
#include "platform/manual_loop.h"

namespace {

using namespace rodirazid;
using Steady = std::chrono::steady_clock;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TChannelEvent TypeOne(std::uint16_t n) {
  TChannelEvent m;
  m.MessageType = 1;
  const std::uint8_t data[] = {0x00, 0x0E, 0x00, 0x83, 0x4A, 0x1E, 0x0D, 0x11, 0x05, 0x18};
  m.DataLength = sizeof data;
  std::copy(std::begin(data), std::end(data), m.Data.begin());
  m.Data[1] = static_cast<std::uint8_t>(n);
  m.Data[2] = static_cast<std::uint8_t>(n >> 8);
  return m;
}

class NullView : public DriverView {
 public:
  void DrawActivityGlyph(std::uint8_t, std::int32_t) override {}
  void DrawServerGlyph(bool, std::int32_t) override {}
  void ShowStatus(const std::string&) override {}
};
class NullClient : public CsmCommandSink {
 public:
  void SendCommand(std::uint8_t, std::uint8_t) override {}
};

// Appends every batch to one file and syncs it.
class SyncingSink {
 public:
  explicit SyncingSink(const std::string& path)
      : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
  ~SyncingSink() { close(fd_); }
  bool Admit(std::span<const OutRecord> records) {
    std::vector<std::uint8_t> bytes;
    for (const auto& r : records) bytes.insert(bytes.end(), r.bytes.begin(), r.bytes.end());
    if (write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return false;
    records_ += records.size();
    ++batches_;
    return fdatasync(fd_) == 0;
  }
  std::size_t records_ = 0, batches_ = 0;

 private:
  int fd_;
};

void WriteBacklog(const std::string& path, int count) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(count) * TChannelEvent::kSize);
  for (int i = 0; i < count; ++i) {
    const auto p = TypeOne(static_cast<std::uint16_t>(i)).Pack();
    bytes.insert(bytes.end(), p.begin(), p.end());
  }
  (void)WriteFileDurably(path, bytes, true);
}

void AckDelay(const std::string& dir) {
  ManualClock clock;
  ManualLoop loop(clock);
  CsmQueue q(loop, clock, dir + "/ack.que", dir + "/error.txt");
  std::vector<double> ms;
  for (int i = 0; i < 500; ++i) {
    const auto t0 = Steady::now();
    q.Push(TypeOne(static_cast<std::uint16_t>(i)));
    ms.push_back(Ms(Steady::now() - t0));
  }
  std::sort(ms.begin(), ms.end());
  std::printf(
      "ACK delay added by storing a message (500 pushes): p50 %.2f ms, p99 %.2f ms, "
      "max %.2f ms (the CSM waits 1000 ms for it)\n",
      ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
}

void Backlog(const std::string& dir) {
  constexpr int kCount = 100'000;
  const std::string que = dir + "/backlog.que";
  WriteBacklog(que, kCount);
  SystemClock systemClock;
  ManualClock virtualClock;
  ManualLoop loop(virtualClock);  // timers on virtual time; waiting measured on the real clock
  DriverState state;
  state.StartDir = dir;
  state.FirstNumber = 19;
  NullView view;
  NullClient client;
  RecordOutbox unused(systemClock, dir + "/", dir + "/error.txt");
  CsmEventTranslator translator(state, view, unused, client);
  SyncingSink sink(dir + "/admitted.bin");
  // The sink's records are safe once it returns: the queue hears of it at once.
  translator.SetAdmitter([&](std::span<const OutRecord> r, RecordOutbox::DurableHandler done) {
    if (!sink.Admit(r)) return false;
    if (done) done();
    return true;
  });

  auto t0 = Steady::now();
  auto q = std::make_unique<CsmQueue>(loop, systemClock, que, dir + "/error.txt");
  const double loadMs = Ms(Steady::now() - t0);
  t0 = Steady::now();
  (void)q->Close();
  std::printf(
      "Backlog of %d messages: start (load) %.1f ms; orderly stop with all waiting "
      "%.1f ms\n",
      kCount, loadMs, Ms(Steady::now() - t0));

  q = std::make_unique<CsmQueue>(loop, systemClock, que, dir + "/error.txt");
  q->SetOnObjectEvent([&](const TObjectEvent& e) { translator.CollectObjectEvent(e); });
  q->SetOnBatchEnd([&](CsmQueue::BatchDone done) { return translator.Flush(std::move(done)); });
  q->SetDelivering(true);
  loop.Advance(100);
  // A new alarm arrives once the drain is under way.
  for (int i = 0; i < 20; ++i) loop.Advance(1);
  const auto newAt = Steady::now();
  q->Push(TypeOne(0xFFFE));
  double newWait = -1;
  double worstTurn = 0;
  t0 = Steady::now();
  for (int i = 0; i < 10'000 && q->Count() > kCount / 2; ++i) {
    const auto turn = Steady::now();
    loop.Advance(1);
    worstTurn = std::max(worstTurn, Ms(Steady::now() - turn));
    if (newWait < 0 && q->Journal().Overtaken() > 0) newWait = Ms(Steady::now() - newAt);
  }
  const double halfMs = Ms(Steady::now() - t0);
  const std::size_t halfRecords = sink.records_;
  t0 = Steady::now();
  (void)q->Close();
  const double stopHalf = Ms(Steady::now() - t0);
  q = std::make_unique<CsmQueue>(loop, systemClock, que, dir + "/error.txt");
  q->SetOnObjectEvent([&](const TObjectEvent& e) { translator.CollectObjectEvent(e); });
  q->SetOnBatchEnd([&](CsmQueue::BatchDone done) { return translator.Flush(std::move(done)); });
  q->SetDelivering(true);
  loop.Advance(100);
  t0 = Steady::now();
  for (int i = 0; i < 10'000 && q->Count() > 0; ++i) {
    const auto turn = Steady::now();
    loop.Advance(1);
    worstTurn = std::max(worstTurn, Ms(Steady::now() - turn));
  }
  const double restMs = Ms(Steady::now() - t0);
  const double rate = (kCount + 1) / ((halfMs + restMs) / 1000.0);
  std::printf(
      "Drain: %d messages (%zu records) in %.0f ms = %.0f messages/s, %zu batches (one "
      "sync each); longest main-loop turn %.1f ms\n",
      kCount + 1, sink.records_, halfMs + restMs, rate, sink.batches_, worstTurn);
  std::printf(
      "Orderly stop half-way (%zu records admitted, the rest rewritten as a plain "
      "file): %.1f ms\n",
      halfRecords, stopHalf);
  if (newWait >= 0)
    std::printf("A new alarm behind the backlog was handed on after %.0f ms\n", newWait);
  else
    std::printf("A new alarm behind the backlog: the backlog drained before it overtook\n");
  (void)q->Close();
}

}  // namespace

int main() {
  const auto dir = std::filesystem::current_path() / ("custody-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  AckDelay(dir.string());
  Backlog(dir.string());
  std::filesystem::remove_all(dir);
  return 0;
}
