// Whatever a queue file and its side file hold (files left by a crash, a disk error, another
// program): the CSM queue loads them at start, and every message still waiting is delivered
// and translated into CSM event records.
//
// The input: one flag byte; when bit 0 is set, a length byte n and n bytes of side file
// follow; the rest is the queue file. With bit 1 also set, the side file is sealed as the
// program writes it (its marker, count and checksum made right), so the fuzzer reaches the
// claims it makes: its count of handed-on records from the head (the first 8 bytes, taken
// modulo the number of records plus 2, so that a few claims reach past the end) and the
// records handed on further on (the next 8-byte pieces, likewise).
//
// Checked besides memory safety: the messages loaded are the whole records of the file, in
// order, less exactly those a valid side file claims (all of them when it is not valid); the
// queue file is then a plain file of just those and the side file is gone; a file with a
// broken-off record is kept aside byte for byte; every message is delivered once, in order,
// and each object event yields at most eight CSM records; at the end the file is empty.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/byte_io.h"
#include "core/driver_state.h"
#include "core/record_outbox.h"
#include "csm/csm_event_translator.h"
#include "csm/csm_queue.h"
#include "fuzz_support.h"
#include "platform/manual_loop.h"
#include "support/fakes.h"

using namespace rodirazid;

namespace {

constexpr std::size_t kRecord = TChannelEvent::kSize;

struct NoCommands : CsmCommandSink {
  void SendCommand(std::uint8_t, std::uint8_t) override {}
};

std::uint64_t U64(std::span<const std::uint8_t> in, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(in[at + i]) << (8 * i);
  return v;
}

// The side file as the program writes it: "RQC1", the head count (u64), the number of
// later handed-on records (u32), their positions (u64 each), an FNV-1a checksum of all that.
std::vector<std::uint8_t> SealedSideFile(std::uint64_t head,
                                         const std::vector<std::uint64_t>& ahead) {
  std::vector<std::uint8_t> out(20 + 8 * ahead.size());
  std::span<std::uint8_t> s(out);
  s[0] = 'R', s[1] = 'Q', s[2] = 'C', s[3] = '1';
  PutU64(s, 4, head);
  PutU32(s, 12, static_cast<std::uint32_t>(ahead.size()));
  for (std::size_t i = 0; i < ahead.size(); ++i) PutU64(s, 16 + 8 * i, ahead[i]);
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i + 4 < out.size(); ++i) h = (h ^ out[i]) * 16777619u;
  PutU32(s, out.size() - 4, h);
  return out;
}

// One outbox for the whole run, never written to: the translator's records go to a counter.
RecordOutbox& Outbox() {
  static RecordOutbox* outbox = [] {
    static ManualClock clock;
    return new RecordOutbox(clock, fuzz::ScratchDir() + "/unused-", "/dev/null");
  }();
  return *outbox;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  if (input.empty()) return 0;
  const std::uint8_t flags = input[0];
  input = input.subspan(1);
  std::span<const std::uint8_t> side;
  const bool hasSide = (flags & 1) != 0;
  if (hasSide && !input.empty()) {
    const std::size_t n = std::min<std::size_t>(input[0], input.size() - 1);
    side = input.subspan(1, n);
    input = input.subspan(1 + n);
  }
  const std::span<const std::uint8_t> queueBytes = input;
  const std::uint64_t count = queueBytes.size() / kRecord;

  fuzz::ClearScratch();
  const std::string dir = fuzz::ScratchDir();
  const std::string file = dir + "/rodirazid.que";
  const std::string sideFile = file + ".consumed";
  fuzz::WriteBytes(file, queueBytes);
  fuzz::WriteBytes(dir + "/rodirazid.ini",
                   std::span(reinterpret_cast<const std::uint8_t*>("[Modify]\r\n15-2=7\r\n"), 18));

  // What must be loaded: every whole record, less what a valid side file claims.
  std::set<std::uint64_t> claimed;
  if (hasSide && (flags & 2) != 0) {
    std::vector<std::uint8_t> padded(side.begin(), side.end());
    padded.resize(8 + (padded.size() < 8 ? 0 : (padded.size() - 8) / 8 * 8));
    const std::uint64_t head = U64(padded, 0) % (count + 2);
    std::vector<std::uint64_t> ahead;
    for (std::size_t at = 8; at + 8 <= padded.size(); at += 8)
      ahead.push_back(U64(padded, at) % (count + 2));
    const auto sealed = SealedSideFile(head, ahead);
    fuzz::WriteBytes(sideFile, sealed);
    bool valid = head <= count;
    for (std::uint64_t i : ahead) valid = valid && i >= head && i < count;
    if (valid) {
      for (std::uint64_t i = 0; i < head; ++i) claimed.insert(i);
      claimed.insert(ahead.begin(), ahead.end());
    }
  } else if (hasSide) {
    fuzz::WriteBytes(sideFile, side);  // its checksum holds only by a fluke
  }
  std::vector<TChannelEvent> expected;
  std::vector<std::uint8_t> expectedBytes;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (claimed.count(i) != 0) continue;
    const auto rec = queueBytes.subspan(i * kRecord, kRecord);
    expected.push_back(TChannelEvent::Unpack(rec.first<kRecord>()));
    expectedBytes.insert(expectedBytes.end(), rec.begin(), rec.end());
  }
  const bool brokenOff = queueBytes.size() % kRecord != 0;

  ManualClock clock;
  ManualLoop loop(clock);
  DriverState state;
  state.StartDir = dir;
  state.FirstNumber = 19;
  testing::FakeView view;
  NoCommands commands;
  CsmEventTranslator translator(state, view, Outbox(), commands);
  std::size_t records = 0;
  // Records taken are safe at once here: the queue hears of it within the batch.
  translator.SetAdmitter([&](std::span<const OutRecord> batch, RecordOutbox::DurableHandler done) {
    for (const OutRecord& r : batch) {
      fuzz::Require(r.typeCode == CsmRecordType && r.bytes.size() == TCsmEventRecord::kSize,
                    "only CSM records");
    }
    records += batch.size();
    if (done) done();
    return true;
  });
  {
    CsmQueue queue(loop, clock, file, "/dev/null");
    const std::uint64_t loaded = static_cast<std::uint64_t>(queue.Count());
    if (!hasSide || (flags & 2) != 0) {
      fuzz::Require(loaded == expected.size(), "exactly the records not handed on are loaded");
    } else {
      fuzz::Require(loaded <= count, "no more records than the file holds");
    }
    fuzz::Require(queue.Journal().Usable(), "the journal takes new messages");
    fuzz::Require(access(sideFile.c_str(), F_OK) != 0, "the side file is gone");
    const std::string now = fuzz::ReadBytes(file);
    if (loaded == expected.size()) {
      fuzz::Require(now == std::string(expectedBytes.begin(), expectedBytes.end()),
                    "the queue file holds just the records loaded");
    } else {
      fuzz::Require(now.size() == loaded * kRecord, "the queue file holds just what was loaded");
    }
    if (brokenOff) {
      fuzz::Require(
          fuzz::ReadBytes(file + ".bad") == std::string(queueBytes.begin(), queueBytes.end()),
          "a file with a broken-off record is kept aside as it was");
    }

    std::vector<TChannelEvent> delivered;
    std::size_t events = 0;
    queue.SetOnObjectEvent([&](const TObjectEvent& e) {
      ++events;
      translator.CollectObjectEvent(e);
    });
    queue.SetOnChannelEvent([&](const TChannelEvent& m) { delivered.push_back(m); });
    std::size_t objectEventsSoFar = 0;
    queue.SetOnBatchEnd([&](CsmQueue::BatchDone done) {
      const std::size_t before = records;
      const bool taken = translator.Flush(std::move(done));
      const std::size_t made = records - before;
      const std::size_t newEvents = events - objectEventsSoFar;
      objectEventsSoFar = events;
      // A per-bit event makes one record per set bit of its code (none for none).
      fuzz::Require(made <= 8 * newEvents, "at most eight records per event");
      return taken;
    });
    queue.SetDelivering(true);
    for (int i = 0; i < 10000 && queue.Count() > 0; ++i) queue.Tick();
    fuzz::Require(queue.Count() == 0, "every message is delivered");
    std::size_t objects = 0;
    for (const TChannelEvent& m : expected) objects += IsObjectEventType(m.MessageType) ? 1 : 0;
    if (loaded == expected.size()) {
      fuzz::Require(events == objects, "every object event once");
      std::vector<TChannelEvent> others;
      for (const TChannelEvent& m : expected)
        if (!IsObjectEventType(m.MessageType)) others.push_back(m);
      fuzz::Require(delivered == others, "every other message once, in order");
    }
    fuzz::Require(queue.Journal().Waiting() == 0, "nothing waits in the journal");
    fuzz::Require(!queue.Close(), "the queue closes");
  }
  fuzz::Require(fuzz::ReadBytes(file).empty(), "an empty file once everything went on");
  fuzz::Require(access(sideFile.c_str(), F_OK) != 0, "no side file at the end");
  return 0;
}
