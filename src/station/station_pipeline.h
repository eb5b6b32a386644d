#pragma once

#include <memory>
#include <string>

#include "core/driver_state.h"
#include "core/driver_view.h"
#include "core/record_outbox.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/serial_device.h"
#include "station/packet_port.h"
#include "station/station_decoder.h"

namespace rodirazid {

// The way of a station alarm through the program, as one object: the serial device, the
// packet port that cuts its bytes into packets, and the handler that captures each packet,
// cuts it into messages and hands their records to the outbox. The port's own status lines
// (its device went away, or came back) reach the window and mark the figures changed. The
// port stays closed until the operator's controls (StationPortControl) open it.
//
// Main thread only.
class StationPipeline {
 public:
  // `settings` holds [Ports]; `captureLog` is the capture log of every packet.
  StationPipeline(const Clock& clock, MainLoop& loop, DriverView& view, DriverState& state,
                  RecordOutbox& outbox, const std::string& settings, const std::string& captureLog,
                  const std::string& errorLog);
  StationPipeline(const StationPipeline&) = delete;
  StationPipeline& operator=(const StationPipeline&) = delete;

  PacketSerialPort& Port() { return port_; }

 private:
  TermiosSerialDevice device_;
  PacketSerialPort port_;
  StationPacketHandler handler_;
};

}  // namespace rodirazid
