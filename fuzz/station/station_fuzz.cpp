// Whatever the station receiver's line delivers: packets of any size and content, each ending
// at a pause of the line or cut while bytes kept coming, with the line going quiet after some
// of them, go through the station packet handler (capture, the message stream, decoding,
// records to the outbox).
//
// The input is a run of steps: one byte, whose low 6 bits give the packet's length less one
// (1 to 64 bytes), whose bit 6 says the line paused before the cut (PacketEnd::kPause) and
// whose top bit says the line goes quiet after it, then the packet's bytes. Packets come
// 40 ms apart; the line goes quiet once more at the end of the input.
//
// Checked besides memory safety, for every run of bytes between two quiet lines:
//  - its records are its messages counted every 12 bytes from its first byte, in order, and
//    nothing else: never a record from another cut;
//  - a packet cut while bytes kept coming makes no record, however long the run has gone on,
//    except where more than the bound is held and the run's count is known: it began after a
//    run that ended whole (or the first), or a pause on a whole count confirmed it, and no
//    pause fell off the count since; the oldest messages then go as counted, and of any other
//    run the oldest whole messages are given up and reported instead;
//  - a pause where the run's bytes held are whole decodes them all, unless a pause of the
//    run fell off the count before; nothing is ever held beyond the bound;
//  - at a quiet line, a whole run gives all it still holds, unless it began right after a
//    damaged run and paused off its count before anything confirmed it; otherwise every byte
//    still held is given up, with one status line that counts them and the messages of the
//    run decoded at the bound;
//  - every byte of a run is decoded once or reported once.
// Besides: one glyph step and one counted record per record, and the capture log holds every
// byte as it came. One outbox serves the whole run (it has a thread of its own); this target
// takes the records out of it as the server link would, after each input.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

class CountingView final : public DriverView {
 public:
  std::size_t glyphSteps = 0;
  std::vector<std::string> statusLines;
  void DrawActivityGlyph(std::uint8_t, std::int32_t) override { ++glyphSteps; }
  void DrawServerGlyph(bool, std::int32_t) override {}
  void ShowStatus(const std::string& text) override { statusLines.push_back(text); }
};

// The outbox's folder of its own, apart from the files each input clears.
std::string OutboxDir() {
  const std::string dir = fuzz::ScratchDir() + "/outbox";
  mkdir(dir.c_str(), 0755);
  return dir + "/";
}

struct Run {
  ManualClock clock;
  RecordOutbox outbox{clock, OutboxDir(), "/dev/null"};
  Run() { fuzz::Require(outbox.WaitForScan(10000), "the scan ends"); }

  // Takes every record out of the outbox, as the server link does, and acknowledges it.
  std::vector<TEventRecord> Take() {
    std::vector<TEventRecord> records;
    while (auto frame = outbox.NextToSend(clock.TickMs())) {
      fuzz::Require(frame->typeCode == StationRecordType, "a station record");
      fuzz::Require(frame->bytes.size() == TEventRecord::kSize, "a whole record");
      records.push_back(TEventRecord::Unpack(
          std::span<const std::uint8_t>(frame->bytes).first<TEventRecord::kSize>()));
      outbox.Settle(frame->id, true);
    }
    return records;
  }
};

Run& TheRun() {
  static Run* run = new Run;  // lives as long as the process: its thread must not end early
  return *run;
}

bool SameMessage(const TEventRecord& a, const TEventRecord& b) {
  return a.ObjectNumber == b.ObjectNumber && a.EventCode.Text() == b.EventCode.Text() &&
         a.ItemNumber == b.ItemNumber && a.ExtraNumber == b.ExtraNumber &&
         a.SourceKind == b.SourceKind;
}

// What the model knows of the run of bytes since the last quiet line.
struct RunModel {
  std::vector<std::uint8_t> bytes;  // every byte of the run
  std::size_t settled = 0;          // bytes decoded or given up so far, from the start
  bool afterDamaged = false;        // the run began right after a damaged run
  bool confirmed = false;           // a pause on a whole count decoded
  bool pausedOff = false;           // a pause fell off the count
  std::size_t decodedAtBound = 0;   // messages decoded at the bound since last confirmed
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint32_t kPacketGapMs = 40;
  constexpr std::size_t kBound = StationMessageStream::kMostHeldBytes;
  Run& run = TheRun();
  DriverState state;
  state.FirstNumber = 19;
  CountingView view;
  const std::string capture = fuzz::ScratchDir() + "/drvnerim.log";
  fuzz::ClearScratch();

  std::vector<std::uint8_t> captured;
  std::vector<TEventRecord> expected;  // the messages decoded, as the model says
  std::size_t reports = 0;
  {
    StationPacketHandler handler(state, run.clock, run.outbox, view, capture);
    RunModel model;
    std::size_t recordsSeen = 0;

    // Records the handler has made since the last look; each is the run's next message where
    // it was settled, counted from the run's first byte.
    auto made = [&] {
      const std::size_t n = state.counters.stationRecords - recordsSeen;
      recordsSeen = state.counters.stationRecords;
      return n;
    };
    auto decoded = [&](std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) {
        TEventRecord want;
        DecodeStationMessage(std::span<const std::uint8_t, kStationMessageSize>(
                                 model.bytes.data() + model.settled, kStationMessageSize),
                             state.FirstNumber, 0, want);
        expected.push_back(want);
        model.settled += kStationMessageSize;
      }
    };
    // A status line must have come for `bytes` given up now.
    auto reported = [&](std::size_t bytes, const char* kind, std::size_t inDoubt) {
      fuzz::Require(view.statusLines.size() == ++reports, "one status line for bytes given up");
      const std::string& line = view.statusLines.back();
      fuzz::Require(line.find("(байтов: " + std::to_string(bytes) + ")") != std::string::npos,
                    "every byte given up is reported, with its count");
      fuzz::Require(line.find(kind) != std::string::npos, "the line says why");
      const std::size_t told = line.find("обработанных раньше");
      if (inDoubt == 0) {
        fuzz::Require(told == std::string::npos, "no messages decoded at the bound, none told of");
      } else {
        fuzz::Require(line.find("обработанных раньше: " + std::to_string(inDoubt) + ";") == told,
                      "the report tells how many messages went on at the bound");
      }
      model.settled += bytes;
    };

    // The line has gone quiet: the run settles.
    auto settle = [&] {
      handler.HandleLineQuiet();
      const std::size_t held = model.bytes.size() - model.settled;
      const bool shifted = model.afterDamaged && !model.confirmed && model.pausedOff;
      const bool whole = held % kStationMessageSize == 0 && !shifted;
      const std::size_t n = made();
      if (whole) {
        fuzz::Require(n * kStationMessageSize == held, "a whole run gives every message");
        fuzz::Require(view.statusLines.size() == reports, "a whole run is not reported");
        decoded(n);
      } else {
        fuzz::Require(n == 0, "a damaged run makes no record at its end");
        if (held > 0) reported(held, "неизвестны", model.decodedAtBound);
      }
      fuzz::Require(view.statusLines.size() == reports, "nothing else is reported");
      model = RunModel{};
      model.afterDamaged = !whole;
    };

    std::span<const std::uint8_t> input(data, size);
    while (!input.empty()) {
      const std::uint8_t op = input[0];
      input = input.subspan(1);
      const std::size_t length = std::min<std::size_t>((op & 0x3F) + 1u, input.size());
      if (length == 0) break;  // the port never delivers an empty packet
      const auto packet = input.first(length);
      input = input.subspan(length);
      const PacketEnd end = (op & 0x40) != 0 ? PacketEnd::kPause : PacketEnd::kCut;
      captured.insert(captured.end(), packet.begin(), packet.end());

      handler.HandlePacket(packet, end);
      model.bytes.insert(model.bytes.end(), packet.begin(), packet.end());
      const std::size_t held = model.bytes.size() - model.settled;
      const std::size_t n = made();
      const bool whole = held % kStationMessageSize == 0;
      if (end == PacketEnd::kPause && whole && !model.pausedOff) {
        fuzz::Require(n * kStationMessageSize == held, "a pause on a whole count decodes all");
        fuzz::Require(view.statusLines.size() == reports, "a pause on a whole count reports none");
        decoded(n);
        model.confirmed = true;
        model.decodedAtBound = 0;
      } else {
        if (end == PacketEnd::kPause && !whole) model.pausedOff = true;
        const bool known = (!model.afterDamaged || model.confirmed) && !model.pausedOff;
        if (held <= kBound) {
          fuzz::Require(n == 0, "nothing is decoded for having waited");
        } else if (known) {
          fuzz::Require(n > 0 && held - n * kStationMessageSize <= kBound &&
                            held - (n - 1) * kStationMessageSize > kBound,
                        "beyond the bound, the oldest messages of a known run go as counted");
          decoded(n);
          model.decodedAtBound += n;
        } else {
          fuzz::Require(n == 0, "a run whose count is in doubt makes no record at the bound");
          const std::size_t excess = held - kBound;
          reported((excess + kStationMessageSize - 1) / kStationMessageSize * kStationMessageSize,
                   "поток без пауз", 0);
        }
        fuzz::Require(view.statusLines.size() == reports, "nothing else is reported");
      }
      fuzz::Require(model.bytes.size() - model.settled <= kBound, "nothing held beyond the bound");
      run.clock.Advance(kPacketGapMs);
      if ((op & 0x80) != 0) settle();
    }
    settle();  // the line closes at the end
  }
  // The outbox thread's share of the work ends within the input, so that what it frees
  // counts there and libFuzzer's leak check stays quiet.
  const std::vector<TEventRecord> records = run.Take();
  fuzz::Require(run.outbox.WaitUntilWritten(10000), "the outbox settles");
  fuzz::Require(records.size() == expected.size(), "every record made reaches the link once");
  for (std::size_t i = 0; i < records.size(); ++i) {
    fuzz::Require(SameMessage(records[i], expected[i]),
                  "each record is its run's next message, counted from the run's first byte");
  }
  fuzz::Require(view.glyphSteps == records.size(), "one glyph step per record");
  fuzz::Require(state.counters.stationRecords == records.size(), "one counted record per record");
  fuzz::Require(fuzz::ReadBytes(capture) == std::string(captured.begin(), captured.end()),
                "the capture log holds every byte as it came");
  fuzz::Require(run.outbox.Waiting() == 0, "the outbox keeps nothing that was delivered");
  return 0;
}
