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

namespace rodirazid {

inline constexpr std::size_t kStationMessageSize = 12;
inline constexpr const char* kCaptureLogName = "drvnerim.log";

// Decodes bytes 5 to 9 of a 12-byte station message into `out`: object, event code, item and
// extra number; EventTime := now, SourceKind := 6. Bytes 0 to 4, 10 and 11 are not examined.
void DecodeStationMessage(std::span<const std::uint8_t, kStationMessageSize> message,
                          std::int32_t firstNumber, DateTime now, TEventRecord& out);

// Handles every packet the station port delivers (main thread): appends the raw bytes to
// the capture log, then decodes each 12-byte station message in it into CurrentEvent, steps
// the activity glyph and hands the record on. A packet of 24, 36, ... bytes carries as many
// messages, in order (two messages that arrive within one packet timeout come together);
// packets of any other size are only captured.
class StationPacketHandler {
 public:
  StationPacketHandler(DriverState& state, const Clock& clock, RecordOutbox& outbox,
                       DriverView& view, std::string captureLogPath);

  void HandlePacket(std::span<const std::uint8_t> packet);

 private:
  void Capture(std::span<const std::uint8_t> packet);

  DriverState& state_;
  const Clock& clock_;
  RecordOutbox& outbox_;
  DriverView& view_;
  const std::string captureLogPath_;
  std::set<int> reportedCaptureErrors_;  // each kind of capture failure is reported once
};

}  // namespace rodirazid
