// Costs of the CSM link's main-thread and channel-thread work, and how many delivery-timer
// expiries an idle queue takes. Prints its figures; not run by ctest.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "csm/csm_event_translator.h"
#include "csm/csm_line_protocol.h"
#include "csm/csm_queue.h"
#include "platform/manual_loop.h"

namespace {

using namespace rodirazid;

TChannelEvent TypeOne() {
  TChannelEvent m;
  m.MessageType = 1;
  const std::uint8_t data[] = {0x00, 0x0E, 0x00, 0x83, 0x4A, 0x1E, 0x0D, 0x11, 0x05, 0x18};
  m.DataLength = sizeof data;
  std::copy(std::begin(data), std::end(data), m.Data.begin());
  return m;
}

std::string TempDirectory() {
  auto dir = std::filesystem::temp_directory_path() / ("csm-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return dir.string();
}

// One received exchange on the channel thread: ENQ, then a type-1 data frame.
void BM_ReceiveDataFrame(benchmark::State& s) {
  CsmLineProtocol p;
  std::int64_t accepted = 0;
  p.SetReceiver([&](const TChannelEvent&) {
    ++accepted;
    return true;
  });
  CsmOutput out;
  const std::uint8_t enq[] = {kEnq};
  p.OnBytes(enq, out);
  const std::uint8_t restore[] = {0x03, 0x00, 0xFF, 0xFF, 0x02};
  p.OnBytes(restore, out);
  std::vector<std::vector<std::uint8_t>> frames;
  for (int seq = 0; seq < 256; ++seq)
    frames.push_back(BuildCsmFrame(static_cast<std::uint8_t>(seq + 1), TypeOne()));
  std::size_t i = 0;
  for (auto _ : s) {
    p.OnBytes(enq, out);
    p.OnBytes(frames[i++ & 255], out);
    benchmark::DoNotOptimize(out.actions.data());
  }
  s.counters["accepted"] = static_cast<double>(accepted);
}
BENCHMARK(BM_ReceiveDataFrame);

// One record through the CSM queue: pushed, delivered by the timer, decoded.
void BM_QueueDeliver(benchmark::State& s) {
  const std::string dir = TempDirectory();
  ManualClock clock;
  ManualLoop loop(clock);
  CsmQueue q(loop, clock, dir + "/bench.que", dir + "/error.txt");
  std::int64_t delivered = 0;
  q.SetOnObjectEvent([&](const TObjectEvent&) { ++delivered; });
  q.SetDelivering(true);
  const TChannelEvent m = TypeOne();
  for (auto _ : s) {
    q.Push(m);
    loop.Advance(100);
  }
  s.counters["delivered"] = static_cast<double>(delivered);
  q.Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_QueueDeliver);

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

// Translation of one object event into records taken by a connected link, which the server
// acknowledges at once. `range(0)` is
// the event code: 000Ah makes one record; 01FFh makes six, reading [Modify] for each bit.
void BM_Translate(benchmark::State& s) {
  const std::string dir = TempDirectory();
  SystemClock clock;
  DriverState state;
  state.StartDir = dir;
  state.FirstNumber = 19;
  NullView view;
  NullClient client;
  RecordOutbox outbox(clock, dir + "/", dir + "/error.txt");
  CsmEventTranslator t(state, view, outbox, client);
  TObjectEvent e = DecodeObjectEvent(TypeOne(), clock.Now());
  e.CodeHigh = static_cast<std::uint8_t>(s.range(0) >> 8);
  e.CodeLow = static_cast<std::uint8_t>(s.range(0));
  for (auto _ : s) {
    t.OnObjectEvent(e);
    while (auto f = outbox.NextToSend(clock.TickMs())) outbox.Settle(f->id, true);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Translate)->Arg(0x000A)->Arg(0x01FF);

// Delivery-timer expiries in one idle minute, against a free-running 100 ms timer's 600.
void IdleMinute() {
  const std::string dir = TempDirectory();
  ManualClock clock;
  ManualLoop loop(clock);
  std::size_t expiries = 0;
  {
    CsmQueue q(loop, clock, dir + "/idle.que", dir + "/error.txt");
    q.SetOnObjectEvent([](const TObjectEvent&) {});
    q.SetDelivering(true);
    q.Push(TypeOne());  // one record at the start, then silence
    for (int ms = 0; ms < 60000; ms += 100) {
      loop.RunPending();  // a push arms the timer through a posted task
      expiries += q.TimerArmed() ? 1 : 0;
      loop.Advance(100);
    }
  }
  std::filesystem::remove_all(dir);
  std::printf(
      "CSM queue, one record then an idle minute: %zu delivery-timer expiries "
      "(a free-running 100 ms timer: 600)\n",
      expiries);
}

}  // namespace

int main(int argc, char** argv) {
  IdleMinute();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
