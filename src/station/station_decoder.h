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
// the capture log, then feeds them to the message stream. Each whole 12-byte message the
// packet completes (with bytes left over from earlier packets) is decoded into CurrentEvent,
// steps the activity glyph, and its record goes to the outbox; the records of one packet go
// as one batch, in order. The bytes of a message left incomplete when the line goes quiet are
// shown in a status line (the capture log holds them anyway).
class StationPacketHandler {
 public:
  StationPacketHandler(DriverState& state, const Clock& clock, RecordOutbox& outbox,
                       DriverView& view, std::string captureLogPath);

  void HandlePacket(std::span<const std::uint8_t> packet);
  // The line has gone quiet or closed: an incomplete message is given up and reported.
  void HandleLineQuiet();

 private:
  void Capture(std::span<const std::uint8_t> packet);

  DriverState& state_;
  const Clock& clock_;
  RecordOutbox& outbox_;
  DriverView& view_;
  const std::string captureLogPath_;
  StationMessageStream stream_;
  std::set<int> reportedCaptureErrors_;  // each kind of capture failure is reported once
};

}  // namespace rodirazid
