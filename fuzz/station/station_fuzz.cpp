// Whatever the station receiver's line delivers: packets of any size and content, with the
// line going quiet between some of them, go through the station packet handler (capture,
// the message stream, decoding, records to the outbox).
//
// The input is a run of steps: one byte, whose low 7 bits give the packet's length less one
// (1 to 128 bytes) and whose top bit says the line goes quiet after it, then the packet's
// bytes.
//
// Checked besides memory safety: the stream cuts a message every 12 bytes from the first byte
// after a quiet line, and every such message reaches the link once, in order, decoded as the
// decoder does it alone; bytes left over when the line goes quiet are reported, with their
// count, and cost nothing else. One outbox serves the whole run (it has a thread of its own);
// the link checks each record as it comes and keeps nothing, so nothing grows with the run.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/driver_state.h"
#include "core/driver_view.h"
#include "core/event_record.h"
#include "core/record_outbox.h"
#include "fuzz_support.h"
#include "platform/clock.h"
#include "station/station_decoder.h"

using namespace rodirazid;

namespace {

// Compares every frame with the record expected next; called on whatever thread hands over.
class CheckingLink final : public RecordLink {
 public:
  bool ServerLinkUp() const override { return true; }
  bool QueueFrame(std::int32_t command, std::span<const std::uint8_t> payload) override {
    std::lock_guard lock(mutex_);
    fuzz::Require(static_cast<std::uint32_t>(command) == StationRecordType, "a station record");
    fuzz::Require(next_ < expected_.size(), "no record beyond the messages sent");
    const auto& want = expected_[next_++];
    fuzz::Require(std::equal(payload.begin(), payload.end(), want.begin(), want.end()),
                  "each message decoded, in order");
    return true;
  }
  void Expect(std::vector<std::array<std::uint8_t, TEventRecord::kSize>> records) {
    std::lock_guard lock(mutex_);
    expected_ = std::move(records);
    next_ = 0;
  }
  std::size_t Received() const {
    std::lock_guard lock(mutex_);
    return next_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::array<std::uint8_t, TEventRecord::kSize>> expected_;
  std::size_t next_ = 0;
};

class CountingView final : public DriverView {
 public:
  std::size_t glyphSteps = 0;
  std::size_t statusLines = 0;
  std::string lastStatus;
  void DrawActivityGlyph(std::uint8_t, std::int32_t) override { ++glyphSteps; }
  void DrawServerGlyph(bool, std::int32_t) override {}
  void ShowStatus(const std::string& text) override {
    ++statusLines;
    lastStatus = text;
  }
};

// The outbox's folder of its own, apart from the files each input clears.
std::string OutboxDir() {
  const std::string dir = fuzz::ScratchDir() + "/outbox";
  mkdir(dir.c_str(), 0755);
  return dir + "/";
}

struct Run {
  ManualClock clock;
  CheckingLink link;
  RecordOutbox outbox{clock, OutboxDir(), "/dev/null"};
  Run() {
    outbox.SetLink(&link);
    fuzz::Require(outbox.WaitForScan(10000), "the scan ends");
  }
};

Run& TheRun() {
  static Run* run = new Run;  // lives as long as the process: its thread must not end early
  return *run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Run& run = TheRun();
  DriverState state;
  state.FirstNumber = 19;
  CountingView view;
  const std::string capture = fuzz::ScratchDir() + "/drvnerim.log";
  fuzz::ClearScratch();

  // The model: cut 12-byte messages from the stream, starting afresh after each quiet line.
  struct Step {
    std::span<const std::uint8_t> packet;
    bool quiet;
    std::size_t heldAfter = 0;  // bytes of an incomplete message after the packet
  };
  std::vector<Step> steps;
  std::vector<std::array<std::uint8_t, TEventRecord::kSize>> expected;
  std::vector<std::size_t> leftAtQuiet;  // bytes given up at each quiet line, 0 for none
  std::vector<std::uint8_t> captured;
  StationMessage partial{};
  std::size_t held = 0;
  const DateTime now = run.clock.Now();
  std::span<const std::uint8_t> input(data, size);
  while (!input.empty()) {
    const std::uint8_t op = input[0];
    input = input.subspan(1);
    const std::size_t length = std::min<std::size_t>((op & 0x7F) + 1u, input.size());
    if (length == 0) break;  // the port never delivers an empty packet
    Step step{input.first(length), (op & 0x80) != 0};
    input = input.subspan(length);
    captured.insert(captured.end(), step.packet.begin(), step.packet.end());
    for (std::uint8_t b : step.packet) {
      partial[held++] = b;
      if (held < kStationMessageSize) continue;
      TEventRecord r;
      DecodeStationMessage(partial, state.FirstNumber, now, r);
      expected.push_back(r.Pack());
      held = 0;
    }
    step.heldAfter = held;
    steps.push_back(step);
    if (step.quiet) {
      leftAtQuiet.push_back(held);
      held = 0;
    }
  }
  run.link.Expect(expected);

  {
    StationPacketHandler handler(state, run.clock, run.outbox, view, capture);
    std::size_t quietLines = 0;
    std::size_t reported = 0;
    // The stream alone, fed alike: what it holds between packets is the model's, under 12.
    StationMessageStream stream;
    for (const Step& step : steps) {
      handler.HandlePacket(step.packet);
      (void)stream.Feed(step.packet);
      fuzz::Require(stream.Pending() == step.heldAfter && stream.Pending() < kStationMessageSize,
                    "the stream holds only the incomplete message");
      if (!step.quiet) continue;
      handler.HandleLineQuiet();
      fuzz::Require(stream.CloseOff().size() == step.heldAfter && stream.Pending() == 0,
                    "a quiet line gives up the incomplete message");
      const std::size_t left = leftAtQuiet[quietLines++];
      if (left != 0) {
        ++reported;
        fuzz::Require(
            view.lastStatus.find("(байтов: " + std::to_string(left) + ")") != std::string::npos,
            "the bytes given up are reported with their count");
      }
      fuzz::Require(view.statusLines == reported, "a quiet line reports only bytes given up");
    }
  }
  // The outbox thread's share of the work ends within the input, so that what it frees
  // counts there and libFuzzer's leak check stays quiet.
  fuzz::Require(run.outbox.WaitUntilWritten(10000), "the outbox settles");
  fuzz::Require(run.link.Received() == expected.size(), "every whole message reaches the link");
  fuzz::Require(view.glyphSteps == expected.size(), "one glyph step per message");
  fuzz::Require(state.counters.stationRecords == expected.size(), "one record per message");
  fuzz::Require(fuzz::ReadBytes(capture) == std::string(captured.begin(), captured.end()),
                "the capture log holds every byte as it came");
  fuzz::Require(run.outbox.Waiting() == 0, "the outbox keeps nothing that was delivered");
  return 0;
}
