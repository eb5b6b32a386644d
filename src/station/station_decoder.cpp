#include "station/station_decoder.h"

#include <cstdio>
#include <vector>

#include "core/decimal_text.h"
#include "core/error_log.h"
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
                                           std::string captureLogPath, std::string errorLogPath)
    : state_(state),
      clock_(clock),
      outbox_(outbox),
      view_(view),
      captureLogPath_(std::move(captureLogPath)),
      errorLogPath_(std::move(errorLogPath)) {}

void StationPacketHandler::HandlePacket(std::span<const std::uint8_t> packet, PacketEnd end) {
  Capture(packet);
  Take(stream_.Feed(packet, end));
}

void StationPacketHandler::HandleLineQuiet() { Take(stream_.LineQuiet()); }

void StationPacketHandler::Take(StationMessageStream::Output settled) {
  if (!settled.damaged.empty()) ReportDamaged(settled);
  if (settled.messages.empty()) return;
  std::vector<OutRecord> records;
  records.reserve(settled.messages.size());
  for (const StationMessage& m : settled.messages) {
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

void StationPacketHandler::ReportDamaged(const StationMessageStream::Output& settled) {
  const std::vector<std::uint8_t>& bytes = settled.damaged;
  // A long run is shown by its head and its tail; the capture log has every byte.
  constexpr std::size_t kShownWhole = 48, kShownHead = 36, kShownTail = 12;
  std::string hex;
  auto append = [&hex](std::uint8_t b) {
    if (!hex.empty()) hex += ' ';
    hex += HexPair(b);
  };
  if (bytes.size() <= kShownWhole) {
    for (std::uint8_t b : bytes) append(b);
  } else {
    for (std::size_t i = 0; i < kShownHead; ++i) append(bytes[i]);
    hex += " …";
    for (std::size_t i = bytes.size() - kShownTail; i < bytes.size(); ++i) append(bytes[i]);
  }
  const std::string count = std::to_string(bytes.size());
  std::string text = settled.beyondBound
                         ? "Станция: поток без пауз, границы сообщений не подтверждены, "
                         : "Станция: границы сообщений неизвестны, ";
  text += "байты не обработаны (байтов: " + count + "): " + hex + ". Они есть в журнале приёма.";
  if (settled.decodedInDoubt > 0) {
    text += " Сообщений того же потока без пауз, обработанных раньше: " +
            std::to_string(settled.decodedInDoubt) + "; их границы могли быть сдвинуты.";
  }
  const std::string reason =
      settled.beyondBound
          ? count + " bytes beyond the " + std::to_string(StationMessageStream::kMostHeldBytes) +
                "-byte bound of an unbroken run whose message boundaries are not confirmed"
          : count +
                " bytes of a run that is not a whole number of 12-byte messages; the "
                "message boundaries are unknown";
  view_.ShowStatusLine(text, StatusLevel::kWarning, reason);
  if (!errorLogPath_.empty()) (void)WriteErrorLog(errorLogPath_, kErrorStationBytesDamaged);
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
