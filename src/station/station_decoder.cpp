#include "station/station_decoder.h"

#include <cstdio>
#include <vector>

#include "core/decimal_text.h"
#include "platform/files.h"

namespace rodirazid {
namespace {

// The two-character upper-case hexadecimal text of a byte, high digit first.
std::string HexPair(std::uint8_t b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[b >> 4], kDigits[b & 0x0F]};
}

int DecimalValue(std::string_view digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

void DecodeStationMessage(std::span<const std::uint8_t, kStationMessageSize> m,
                          std::int32_t firstNumber, DateTime now, TEventRecord& out) {
  // Object: the first three digits of b5 b6.
  const std::string object = (HexPair(m[5]) + HexPair(m[6])).substr(0, 3);
  out.ObjectNumber =
      ObjectNumberFrom(firstNumber, IsDecimalText(object) ? DecimalValue(object) : 0);

  // Event code: the low digit of b6 and the high digit of b7, letters kept as they are.
  const std::string code = (HexPair(m[6]) + HexPair(m[7])).substr(1, 2);
  out.EventCode = EventCodeText::From(code);

  // Item: the last three digits of b7 b8, kept modulo 256.
  const std::string item = (HexPair(m[7]) + HexPair(m[8])).substr(1, 3);
  out.ItemNumber = static_cast<std::uint8_t>(IsDecimalText(item) ? DecimalValue(item) % 256 : 0);

  // Extra: b9 in hexadecimal without a leading zero, when that reads as a decimal number.
  char extra[4];
  std::snprintf(extra, sizeof extra, "%X", m[9]);
  out.ExtraNumber = static_cast<std::uint8_t>(IsDecimalText(extra) ? DecimalValue(extra) : 0);

  out.EventTime = now;
  out.SourceKind = kStationSourceKind;
}

StationPacketHandler::StationPacketHandler(DriverState& state, const Clock& clock,
                                           RecordOutbox& outbox, DriverView& view,
                                           std::string captureLogPath)
    : state_(state),
      clock_(clock),
      outbox_(outbox),
      view_(view),
      captureLogPath_(std::move(captureLogPath)) {}

void StationPacketHandler::HandlePacket(std::span<const std::uint8_t> packet) {
  Capture(packet);

  const std::vector<StationMessage> messages = stream_.Feed(packet);
  if (messages.empty()) return;
  std::vector<OutRecord> records;
  records.reserve(messages.size());
  for (const StationMessage& m : messages) {
    state_.LastStationPacketTime = clock_.Now();
    state_.StationGlyphStep = NextActivityStep(state_.StationGlyphStep);
    view_.DrawActivityGlyph(state_.CsmLinkState, state_.StationGlyphStep);
    DecodeStationMessage(m, state_.FirstNumber, clock_.Now(), state_.CurrentEvent);
    const auto record = state_.CurrentEvent.Pack();
    ++state_.counters.stationRecords;
    state_.counters.lastStationMessage = state_.LastStationPacketTime;
    records.push_back({StationRecordType, {record.begin(), record.end()}});
  }
  state_.counters.Changed();
  // Failures to keep a record are reported by the outbox itself.
  (void)outbox_.Admit(records);
}

void StationPacketHandler::HandleLineQuiet() {
  const std::vector<std::uint8_t> rest = stream_.CloseOff();
  if (rest.empty()) return;
  std::string hex;
  for (std::uint8_t b : rest) {
    if (!hex.empty()) hex += ' ';
    hex += HexPair(b);
  }
  view_.ShowStatus("Станция: байты без целого сообщения не обработаны (байтов: " +
                   std::to_string(rest.size()) + "): " + hex + ". Они есть в журнале приёма.");
}

void StationPacketHandler::Capture(std::span<const std::uint8_t> packet) {
  const std::error_code ec = AppendToFile(captureLogPath_, packet);
  if (!ec) return;
  // The capture is a copy for people; the alarm itself still goes on to the server. Tell
  // the operator once per kind of failure, not once per packet.
  if (reportedCaptureErrors_.insert(ec.value()).second) {
    view_.ShowStatus("Не удаётся записать журнал приёма \"" + captureLogPath_ +
                     "\": " + ec.message() + ". Сообщения станции обрабатываются дальше.");
  }
}

}  // namespace rodirazid
