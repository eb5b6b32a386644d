// Whatever a spool file holds (a half-written file, one from another program, a damaged
// disk): the outbox finds it at start, reads it on the link thread and either sends it or
// sets it aside. The same bytes are also left as a ".dd8.part", what a crash in the middle
// of a write leaves, which the start-up scan recovers or removes.
//
// Checked besides memory safety: the file's bytes are a record exactly when the classifier
// says so, and a record read back is the file's bytes; a record is sent once, with its type
// code and bytes as on disk, and deleted only on its acknowledgement; a file that is no record
// is never sent, keeps its bytes under a ".bad" name and leaves nothing waiting; a part file
// becomes a spool file only when it holds a record.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/record_outbox.h"
#include "core/spool.h"
#include "fuzz_support.h"
#include "platform/clock.h"

using namespace rodirazid;

namespace {

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string file(reinterpret_cast<const char*>(data), size);

  // The pure reading of a file's bytes.
  const SpoolFileContent content = ClassifySpoolFile(bytes);
  const bool isRecord = content.kind == SpoolFileKind::kRecord;
  fuzz::Require((content.kind == SpoolFileKind::kTooShort) == (size < 4), "short means under 4");
  if (isRecord) {
    fuzz::Require(content.record.data() == data + 4 && content.record.size() == size - 4,
                  "the record is the file after its type code");
    fuzz::Require(IsRecordOfType(content.typeCode, content.record.size()), "a known record");
    const auto again = SpoolFileBytes(content.typeCode, content.record);
    fuzz::Require(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()),
                  "a record written back gives the same file");
  }

  // The same bytes as a spool file and as a write a crash cut off, found by the start-up
  // scan of a fresh outbox. Each input gets its own outbox: its thread and scan are the path
  // under test, and cost well under a millisecond here.
  fuzz::ClearScratch();
  const std::string dir = fuzz::ScratchDir() + "/";
  const std::string spool = dir + "1CDC89D2.dd8";
  const std::string part = dir + "5265C00.dd8";
  fuzz::WriteBytes(spool, bytes);
  fuzz::WriteBytes(part + ".part", bytes);
  ManualClock clock;
  RecordOutbox outbox(clock, dir, "/dev/null");
  fuzz::Require(outbox.WaitForScan(10000), "the scan ends");
  fuzz::Require(!Exists(part + ".part"), "a part file is recovered or removed");
  fuzz::Require(Exists(part) == isRecord, "only a record is recovered from a part file");

  std::vector<OutFrame> sent;
  for (int i = 0; i < 4; ++i) {
    std::optional<OutFrame> f = outbox.NextToSend(0);
    if (!f) break;
    fuzz::Require(f->replay, "a file from disk needs its acknowledgement");
    fuzz::Require(
        f->typeCode == content.typeCode && std::equal(f->bytes.begin(), f->bytes.end(),
                                                      content.record.begin(), content.record.end()),
        "the record sent is the file's");
    // Not acknowledged: it stays on disk, goes again after the wait, and what is behind it
    // waits meanwhile.
    outbox.Settle(f->id, false);
    fuzz::Require(outbox.Waiting() == 2 - sent.size(), "an unacknowledged record stays");
    fuzz::Require(!outbox.NextToSend(RecordOutbox::kResendMs - 1), "the resend waits");
    std::optional<OutFrame> again = outbox.NextToSend(RecordOutbox::kResendMs);
    fuzz::Require(again && again->id == f->id, "the same record goes again");
    outbox.Settle(again->id, true);
    sent.push_back(std::move(*f));
  }
  fuzz::Require(sent.size() == (isRecord ? 2u : 0u), "each record once, nothing else");
  fuzz::Require(outbox.Waiting() == 0, "nothing left waiting");
  fuzz::Require(!Exists(spool) && !Exists(part), "acknowledged files are deleted");
  if (!isRecord) {
    fuzz::Require(Exists(spool + ".bad"), "a file that is no record is set aside");
    fuzz::Require(fuzz::ReadBytes(spool + ".bad") == file, "and keeps its bytes");
  }
  return 0;
}
