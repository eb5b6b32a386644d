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
//  - a run that is a whole number of messages gives all of them and no report;
//  - a run that is not gives, besides the messages that went on at a pause where the run was
//    whole, only messages held for 120 ms (four packets after that pause), and one status line
//    with the count of every byte not decoded and of the messages decoded for being held;
//  - a packet that ends at a pause where the run is whole leaves nothing held, and nothing is
//    ever held beyond the bound.
// Besides: one glyph step and one counted record per record, and the capture log holds every
// byte as it came. One outbox serves the whole run (it has a thread of its own); the link
// keeps the records of one input only.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// Takes the records the outbox has for the link, as the server link's thread does, and keeps
// them for the input at hand.
class KeepingLink final {
 public:
  KeepingLink(RecordOutbox& outbox, const Clock& clock) : outbox_(outbox), clock_(clock) {}
  // Every exchange due now, each delivered.
  void Pull() {
    while (std::optional<OutFrame> f = outbox_.NextToSend(clock_.TickMs())) {
      fuzz::Require(f->typeCode == StationRecordType, "a station record");
      fuzz::Require(f->bytes.size() == TEventRecord::kSize, "a whole record");
      records_.push_back(TEventRecord::Unpack(
          std::span<const std::uint8_t>(f->bytes).first<TEventRecord::kSize>()));
      outbox_.Settle(f->id, true);
    }
  }
  std::vector<TEventRecord> Take() {
    Pull();
    return std::move(records_);
  }

 private:
  RecordOutbox& outbox_;
  const Clock& clock_;
  std::vector<TEventRecord> records_;
};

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
  KeepingLink link{outbox, clock};
  Run() { fuzz::Require(outbox.WaitForScan(10000), "the scan ends"); }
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

// What the model expects of one run between quiet lines.
struct RunModel {
  std::vector<std::uint8_t> bytes;
  std::size_t wholeAtPause = 0;  // bytes up to the last packet that ended at a pause, whole
  std::size_t packetsSince = 0;  // packets since then
  bool heldLong = false;         // a message may have gone on for being held 120 ms
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint32_t kPacketGapMs = 40;
  Run& run = TheRun();
  DriverState state;
  state.FirstNumber = 19;
  CountingView view;
  const std::string capture = fuzz::ScratchDir() + "/drvnerim.log";
  fuzz::ClearScratch();
  (void)run.link.Take();

  std::vector<std::uint8_t> captured;
  std::vector<TEventRecord> expected;  // each run's messages, as far as it made records
  std::size_t recordsSeen = 0;
  std::size_t reports = 0;
  {
    StationPacketHandler handler(state, run.clock, run.outbox, view, capture);
    // The stream alone, fed alike, for what it holds.
    StationMessageStream stream;
    RunModel model;

    // The line has gone quiet: the run settles. The records it made are counted as the handler
    // makes them; their contents are checked once the outbox has handed them on.
    auto settle = [&] {
      handler.HandleLineQuiet();
      (void)stream.LineQuiet();
      fuzz::Require(stream.Held() == 0, "nothing held after a quiet line");
      const std::size_t made = state.counters.stationRecords - recordsSeen;
      const std::size_t whole = model.bytes.size() / kStationMessageSize;
      const bool isWhole = model.bytes.size() % kStationMessageSize == 0;
      fuzz::Require(made <= whole, "no record beyond the run's messages");
      for (std::size_t i = 0; i < made; ++i) {
        TEventRecord want;
        DecodeStationMessage(std::span<const std::uint8_t, kStationMessageSize>(
                                 model.bytes.data() + i * kStationMessageSize, kStationMessageSize),
                             state.FirstNumber, 0, want);
        expected.push_back(want);
      }
      const std::size_t atPause = model.wholeAtPause / kStationMessageSize;
      if (isWhole) {
        fuzz::Require(made == whole, "a whole run gives every message");
      } else if (!model.heldLong) {
        fuzz::Require(made == atPause,
                      "a damaged run gives only what went on at a pause where it was whole");
      } else {
        fuzz::Require(made >= atPause, "what went on at a pause stays");
      }
      if (!isWhole) {
        ++reports;
        const std::string& line = view.statusLines.back();
        const std::size_t left = model.bytes.size() - made * kStationMessageSize;
        fuzz::Require(line.find("(байтов: " + std::to_string(left) + ")") != std::string::npos,
                      "every byte not decoded is reported, with its count");
        const std::size_t early = made - atPause;
        const std::size_t told = line.find("обработанных раньше");
        if (early == 0) {
          fuzz::Require(told == std::string::npos, "no messages held long, none told of");
        } else {
          fuzz::Require(
              told != std::string::npos &&
                  line.find("обработанных раньше: " + std::to_string(early) + ";") == told,
              "the report tells how many messages went on for being held");
        }
      }
      fuzz::Require(view.statusLines.size() == reports, "one status line per damaged run");
      recordsSeen += made;
      model = RunModel{};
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
      run.link.Pull();  // the link keeps up: most records go before the writer gets them
      (void)stream.Feed(packet, end, run.clock.TickMs());
      model.bytes.insert(model.bytes.end(), packet.begin(), packet.end());
      if (end == PacketEnd::kPause && model.bytes.size() % kStationMessageSize == 0) {
        model.wholeAtPause = model.bytes.size();
        model.packetsSince = 0;
        fuzz::Require(stream.Held() == 0, "a pause where the run is whole leaves nothing held");
      } else if (++model.packetsSince >= 4) {
        model.heldLong = true;
      }
      fuzz::Require(stream.Held() <= StationMessageStream::kMostHeldBytes,
                    "the stream holds no more than its bound");
      run.clock.Advance(kPacketGapMs);
      if ((op & 0x80) != 0) settle();
    }
    settle();  // the line closes at the end
  }
  const std::vector<TEventRecord> records = run.link.Take();
  // The outbox thread's share of the work ends within the input, so that what it frees
  // counts there and libFuzzer's leak check stays quiet.
  fuzz::Require(run.outbox.WaitUntilWritten(10000), "the outbox settles");
  fuzz::Require(records.size() == expected.size(), "every record made reaches the link once");
  for (std::size_t i = 0; i < records.size(); ++i) {
    fuzz::Require(SameMessage(records[i], expected[i]),
                  "each record is its run's next message, counted from the run's first byte");
  }
  fuzz::Require(view.glyphSteps == recordsSeen, "one glyph step per record");
  fuzz::Require(state.counters.stationRecords == recordsSeen, "one counted record per record");
  fuzz::Require(fuzz::ReadBytes(capture) == std::string(captured.begin(), captured.end()),
                "the capture log holds every byte as it came");
  fuzz::Require(run.outbox.Waiting() == 0, "the outbox keeps nothing that was delivered");
  return 0;
}
