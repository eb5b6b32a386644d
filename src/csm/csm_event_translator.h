#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/driver_state.h"
#include "core/driver_view.h"
#include "core/event_record.h"
#include "core/record_outbox.h"
#include "csm/csm_types.h"

namespace rodirazid {

// A CSM event record: 29 bytes, packed, little-endian; sent and spooled exactly like this.
//   0 ObjectNumber int32 | 4 LeadByte | 5 ExtraWord u16 | 7 MessageObject u16 | 9 LowIndex
//  10 EventCode (length byte, 4 characters) | 15 MidIndex | 16 TailLow | 17 TailHigh
//  18 EventTime double | 26 CodeDetail | 27 CodeNumber u16
struct TCsmEventRecord {
  static constexpr std::size_t kSize = 29;

  std::int32_t ObjectNumber = 0;
  std::uint8_t LeadByte = 0;
  std::uint16_t ExtraWord = 0;
  std::uint16_t MessageObject = 0;
  std::uint8_t LowIndex = 0;
  EventCodeText EventCode;
  std::uint8_t MidIndex = 0;
  std::uint8_t TailLow = 0;
  std::uint8_t TailHigh = 0;
  DateTime EventTime = 0.0;
  std::uint8_t CodeDetail = 0;
  std::uint16_t CodeNumber = 0;

  std::array<std::uint8_t, kSize> Pack() const;
  static TCsmEventRecord Unpack(std::span<const std::uint8_t, kSize> bytes);
  bool operator==(const TCsmEventRecord&) const = default;
};

// True when n is 1..8 and bit n - 1 of mask is set.
bool BitIsSet(std::uint8_t mask, int n);

// How one event code reads in a record: its text, number and detail, and whether the event
// stands for one record per set bit of the detail.
struct CsmCodeTranslation {
  std::string text;  // four characters
  std::uint16_t number = 0;
  std::uint8_t detail = 0;
  bool perBit = false;
};
CsmCodeTranslation TranslateCsmCode(std::uint16_t code);

// What the translator needs of the CSM client: queueing an outgoing command.
class CsmCommandSink {
 public:
  virtual ~CsmCommandSink() = default;
  virtual void SendCommand(std::uint8_t op, std::uint8_t arg) = 0;
};

// The driver's reactions to the CSM components, all on the main thread: the channel events
// keep CsmLinkState and the activity glyph up to date and answer a restored session with the
// time sync command; object events become CSM event records, which are handed to the outbox
// as one whole batch per object event or per delivery batch (AdmitWhole). The object
// numbers of per-bit events can be replaced through section [Modify] of
// StartDir + "/rodirazid.ini" (key "<object>-<bit>", value the replacing number), read afresh
// for every set bit.
class CsmEventTranslator {
 public:
  CsmEventTranslator(DriverState& state, DriverView& view, RecordOutbox& outbox,
                     CsmCommandSink& client);

  void OnOpenChannel();
  void OnBrokenChannel();
  void OnRestoreChannel();
  void OnResumeChannel();
  void OnSuspendChannel();
  // Translates one object event and hands its records to the outbox at once; true when the
  // outbox took them.
  bool OnObjectEvent(const TObjectEvent& event);

  // For a batch of messages: Collect translates one object event and keeps its records;
  // Flush hands everything kept to the outbox as one whole batch and forgets it, whether
  // taken or not. True when the outbox took the batch: `durable` is then called once, on the
  // outbox's writer thread, when its records are safe (also for a batch without records).
  // False when the outbox had no room: nothing was taken, and the messages are translated
  // again at their next delivery. The records of one event stay in bit order, and events in
  // the order collected. The CSM record count grows only by records taken.
  void CollectObjectEvent(const TObjectEvent& event);
  bool Flush(RecordOutbox::DurableHandler durable = {});

  // Where Flush hands records; the outbox's AdmitWhole unless replaced (tests).
  using Admitter =
      std::function<bool(std::span<const OutRecord>, RecordOutbox::DurableHandler durable)>;
  void SetAdmitter(Admitter admit) { admit_ = std::move(admit); }

 private:
  void Redraw();
  void Keep(const TCsmEventRecord& r);

  DriverState& state_;
  DriverView& view_;
  RecordOutbox& outbox_;
  CsmCommandSink& client_;
  Admitter admit_;
  std::vector<OutRecord> pending_;
};

}  // namespace rodirazid
