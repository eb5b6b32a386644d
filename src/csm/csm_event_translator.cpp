/*
 * Packs and unpacks the 29-byte CSM event record, maps a 16-bit event code to its range text,
 * number and detail, and turns object events into such records for the outbox. CollectObjectEvent
 * makes one record, or one per set bit for per-bit codes, and Keep packs each into pending_. Flush
 * swaps pending_ out and hands it to the admitter as one batch. The channel handlers set the link
 * state and redraw the activity glyph, and a restored session also queues the time sync command.
 */
#include "csm/csm_event_translator.h"

#include <cstdio>

#include "core/byte_io.h"
#include "core/settings.h"
#include "platform/ini.h"

namespace rodirazid {

// Offsets follow the layout in the header. EventCode fills bytes 10..14, so MidIndex starts at 15.
std::array<std::uint8_t, TCsmEventRecord::kSize> TCsmEventRecord::Pack() const {
  std::array<std::uint8_t, kSize> out{};
  PutI32(out, 0, ObjectNumber);
  PutU8(out, 4, LeadByte);
  PutU16(out, 5, ExtraWord);
  PutU16(out, 7, MessageObject);
  PutU8(out, 9, LowIndex);
  PutEventCode(out, 10, EventCode);
  PutU8(out, 15, MidIndex);
  PutU8(out, 16, TailLow);
  PutU8(out, 17, TailHigh);
  PutF64(out, 18, EventTime);
  PutU8(out, 26, CodeDetail);
  PutU16(out, 27, CodeNumber);
  return out;
}

// Reads the same offsets that Pack writes.
TCsmEventRecord TCsmEventRecord::Unpack(std::span<const std::uint8_t, kSize> in) {
  TCsmEventRecord r;
  r.ObjectNumber = GetI32(in, 0);
  r.LeadByte = GetU8(in, 4);
  r.ExtraWord = GetU16(in, 5);
  r.MessageObject = GetU16(in, 7);
  r.LowIndex = GetU8(in, 9);
  r.EventCode = GetEventCode(in, 10);
  r.MidIndex = GetU8(in, 15);
  r.TailLow = GetU8(in, 16);
  r.TailHigh = GetU8(in, 17);
  r.EventTime = GetF64(in, 18);
  r.CodeDetail = GetU8(in, 26);
  r.CodeNumber = GetU16(in, 27);
  return r;
}

// An n outside 1..8 gives false rather than shifting by a negative or oversized count.
bool BitIsSet(std::uint8_t mask, int n) { return n >= 1 && n <= 8 && (mask >> (n - 1)) & 1; }

// Example: 0x0016 falls in the range from 0x0014 counted from 1, giving text "0014" and number 2 +
// 1 = 3. Likewise 0x0085 gives "0080" and number 5, and 0x0105 is per-bit with detail 5.
CsmCodeTranslation TranslateCsmCode(std::uint16_t code) {
  struct Range {
    std::uint16_t first, last;
    const char* text;
    enum { kCountFrom1, kCountFrom0, kPerBit, kDetail } kind;
  };
  // The first group counts in ranges of 20 from 1, the second in ranges of 16 from 0; the
  // per-bit and detail groups carry a 6-bit value in the code.
  static constexpr Range kRanges[] = {
      {0x0000, 0x0013, "0000", Range::kCountFrom1}, {0x0014, 0x0027, "0014", Range::kCountFrom1},
      {0x0028, 0x003B, "0028", Range::kCountFrom1}, {0x003C, 0x004F, "003c", Range::kCountFrom1},
      {0x0050, 0x0063, "0050", Range::kCountFrom1}, {0x0064, 0x0077, "0064", Range::kCountFrom1},
      {0x0080, 0x008F, "0080", Range::kCountFrom0}, {0x0090, 0x009F, "0090", Range::kCountFrom0},
      {0x00A0, 0x00AF, "00a0", Range::kCountFrom0}, {0x00B0, 0x00BF, "00b0", Range::kCountFrom0},
      {0x00C0, 0x00CF, "00c0", Range::kCountFrom0}, {0x00D0, 0x00DF, "00d0", Range::kCountFrom0},
      {0x00E0, 0x00EF, "00e0", Range::kCountFrom0}, {0x00F0, 0x00FF, "00f0", Range::kCountFrom0},
      {0x0100, 0x013F, "0100", Range::kPerBit},     {0x0180, 0x01BF, "0180", Range::kPerBit},
      {0x01C0, 0x01FF, "01c0", Range::kPerBit},     {0x0200, 0x023F, "0200", Range::kDetail},
      {0x0280, 0x02BF, "0280", Range::kDetail},     {0x02C0, 0x02FF, "02c0", Range::kDetail},
  };
  // The ranges are searched in order and do not overlap. Codes in the gaps, such as 0x0078..0x007F
  // or 0x0140..0x017F, match none.
  for (const auto& r : kRanges) {
    if (code < r.first || code > r.last) continue;
    CsmCodeTranslation t;
    t.text = r.text;
    // The offset is at most 0x13 in the groups counted from 1, 0x0F in those counted from 0, and
    // 0x3F in the per-bit and detail groups, so the byte casts below keep it whole.
    const auto offset = static_cast<std::uint16_t>(code - r.first);
    switch (r.kind) {
      case Range::kCountFrom1:
        t.number = static_cast<std::uint16_t>(offset + 1);
        break;
      case Range::kCountFrom0:
        t.number = offset;
        break;
      case Range::kPerBit:
        t.perBit = true;
        t.detail = static_cast<std::uint8_t>(offset);
        break;
      case Range::kDetail:
        t.detail = static_cast<std::uint8_t>(offset);
        break;
    }
    return t;
  }
  // A code in no range reads as its four uppercase hex digits, with number and detail 0 and no
  // per-bit split. hex has room for the four digits and the terminator.
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04X", code);
  return {hex, 0, 0, false};
}

CsmEventTranslator::CsmEventTranslator(DriverState& state, DriverView& view, RecordOutbox& outbox,
                                       CsmCommandSink& client)
    : state_(state), view_(view), outbox_(outbox), client_(client) {
  // AdmitWhole is the default admitter; SetAdmitter replaces it.
  admit_ = [this](std::span<const OutRecord> records, RecordOutbox::DurableHandler durable) {
    return outbox_.AdmitWhole(records, std::move(durable));
  };
}

void CsmEventTranslator::Keep(const TCsmEventRecord& r) {
  const auto bytes = r.Pack();
  // Records are kept packed and tagged CsmRecordType, in the order they are made.
  pending_.push_back({CsmRecordType, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
}

bool CsmEventTranslator::Flush(RecordOutbox::DurableHandler durable) {
  std::vector<OutRecord> records;
  // pending_ is emptied before admission, so a refused batch is dropped here. It comes back only
  // when its messages are translated again.
  records.swap(pending_);
  if (!admit_(records, std::move(durable))) return false;
  // The CSM record count grows only by records taken. An empty batch still goes to the admitter,
  // so its durable handler is called, but it changes no count.
  if (!records.empty()) {
    state_.counters.csmRecords += records.size();
    state_.counters.Changed();
  }
  return true;
}

bool CsmEventTranslator::OnObjectEvent(const TObjectEvent& event) {
  // Flush also hands on any records collected earlier and not yet flushed, together with this
  // event's records.
  CollectObjectEvent(event);
  return Flush();
}

void CsmEventTranslator::Redraw() {
  view_.DrawActivityGlyph(state_.CsmLinkState, state_.StationGlyphStep);
}

void CsmEventTranslator::OnOpenChannel() {
  state_.CsmLinkState = kCsmLinkOpened;
  Redraw();
}

void CsmEventTranslator::OnBrokenChannel() {
  state_.CsmLinkState = kCsmLinkBroken;
  Redraw();
}

void CsmEventTranslator::OnRestoreChannel() {
  // Op 1 builds the time sync message from the client's clock.
  client_.SendCommand(1, 0);  // every new session starts with our time
  state_.CsmLinkState = kCsmLinkRestored;
  Redraw();
}

void CsmEventTranslator::OnResumeChannel() {
  state_.CsmLinkState = kCsmLinkRestored;
  Redraw();
}

// The glyph shows the new state at its next redraw.
void CsmEventTranslator::OnSuspendChannel() { state_.CsmLinkState = kCsmLinkSuspended; }

void CsmEventTranslator::CollectObjectEvent(const TObjectEvent& event) {
  const std::int32_t first = state_.FirstNumber;
  TCsmEventRecord r;
  // Object number 0xFFFF counts as object 0 for ObjectNumber, while MessageObject keeps the raw
  // value.
  r.ObjectNumber = ObjectNumberFrom(first, event.ObjectNumber == 0xFFFF ? 0 : event.ObjectNumber);
  r.LeadByte = event.LeadByte;
  r.ExtraWord = event.ExtraWord;
  r.MessageObject = event.ObjectNumber;
  r.LowIndex = event.LowIndex;
  r.MidIndex = event.MidIndex;
  r.TailLow = event.TailLow;
  r.TailHigh = event.TailHigh;
  r.EventTime = event.EventDate + event.EventTimeOfDay;
  const CsmCodeTranslation t = TranslateCsmCode(event.Code());
  r.EventCode = EventCodeText::From(t.text);
  r.CodeNumber = t.number;
  r.CodeDetail = t.detail;
  // Any code that is not per-bit gives exactly one record.
  if (!t.perBit) {
    Keep(r);
    return;
  }
  // Per-bit codes give one record per set bit of the detail, from bit 1 up, and a detail of 0
  // gives none. Example: detail 5 sets bits 1 and 3, so the keys "<object>-1" and "<object>-3" are
  // looked up.
  const std::uint8_t mask = t.detail;
  const std::string iniPath = state_.StartDir + "/" + kSettingsFileName;
  for (int n = 1; n <= 8; ++n) {
    if (!BitIsSet(mask, n)) continue;
    const std::int32_t replacement = ReadIniInteger(
        iniPath, "Modify", std::to_string(r.MessageObject) + "-" + std::to_string(n), -1);
    // The default -1 stands for an absent key: the record keeps the event's own object, with
    // 0xFFFF not mapped here, and the whole mask as its detail. A replacing number gets the bit
    // number as its detail instead. r is reused from bit to bit, but both fields are set afresh
    // each time.
    if (replacement == -1) {
      r.ObjectNumber = ObjectNumberFrom(first, r.MessageObject);
      r.CodeDetail = mask;
    } else {
      r.ObjectNumber = ObjectNumberFrom(first, replacement);
      r.CodeDetail = static_cast<std::uint8_t>(n);
    }
    Keep(r);
  }
}

}  // namespace rodirazid
