#include "station/station_pipeline.h"

namespace rodirazid {

StationPipeline::StationPipeline(const Clock& clock, MainLoop& loop, DriverView& view,
                                 DriverState& state, RecordOutbox& outbox,
                                 const std::string& settings, const std::string& captureLog,
                                 const std::string& errorLog)
    : port_(device_, clock, loop, settings),
      handler_(state, clock, outbox, view, captureLog, errorLog) {
  port_.SetOnReceivePacket([this](std::span<const std::uint8_t> packet, PacketEnd end) {
    handler_.HandlePacket(packet, end);
  });
  port_.SetOnLineQuiet([this] { handler_.HandleLineQuiet(); });
  // The port's own lines tell that its device went away or came back: its state changed.
  port_.SetOnStatus([&view, &state](const std::string& line) {
    view.ShowStatus(line);
    state.counters.Changed();
  });
}

}  // namespace rodirazid
