#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>

#include "core/driver_state.h"
#include "core/driver_view.h"
#include "core/event_record.h"
#include "core/record_outbox.h"
#include "platform/clock.h"
#include "station/station_stream.h"

namespace rodirazid {

inline constexpr const char* kCaptureLogName = "drvnerim.log";

// Decodes bytes 5 to 9 of a 12-byte station message into `out`: object, event code, item and
// extra number; EventTime := now, SourceKind := 6. Bytes 0 to 4, 10 and 11 are not examined.
void DecodeStationMessage(std::span<const std::uint8_t, kStationMessageSize> message,
                          std::int32_t firstNumber, DateTime now, TEventRecord& out);

// Handles every packet the station port delivers (main thread): appends the raw bytes to
// the capture log, then feeds them to the message stream. Each message the stream settles is
// decoded into CurrentEvent, steps the activity glyph, and its record goes to the outbox; the
// records settled together go as one batch, in order. Bytes the stream gives up as damaged
// (a run whose message boundaries are unknown, or the oldest part of an unbroken run whose
// boundaries are not confirmed, beyond the memory bound) make no record: each time, they are
// reported once, as a warning status line with the bytes in hexadecimal and as error-log
// line 17; the capture log holds them anyway.
class StationPacketHandler {
 public:
  // `errorLogPath` empty: no error-log line for damaged bytes.
  StationPacketHandler(DriverState& state, const Clock& clock, RecordOutbox& outbox,
                       DriverView& view, std::string captureLogPath, std::string errorLogPath = {});

  // One packet, and how the line stood when the port cut it.
  void HandlePacket(std::span<const std::uint8_t> packet, PacketEnd end = PacketEnd::kPause);
  // The line has gone quiet or closed: the run of bytes since the last quiet line settles.
  void HandleLineQuiet();

 private:
  void Capture(std::span<const std::uint8_t> packet);
  void Take(StationMessageStream::Output settled);
  void ReportDamaged(const StationMessageStream::Output& settled);

  DriverState& state_;
  const Clock& clock_;
  RecordOutbox& outbox_;
  DriverView& view_;
  const std::string captureLogPath_;
  const std::string errorLogPath_;
  StationMessageStream stream_;
  std::set<int> reportedCaptureErrors_;  // each kind of capture failure is reported once
};

}  // namespace rodirazid
