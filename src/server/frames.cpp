/*
 * Encodes and decodes the server link's frames and carries one transmission over a Connection.
 * BuildFrame lays out the 18-byte header and payload, BuildPrefix the 21-byte prefix ahead of it,
 * and WriteTransmission sends both in one Write. ReceiveReply reads the prefix, checks its mark
 * and announced length, then reads that many frame bytes in pieces under a time limit; ParseReply
 * splits such a frame into command, sequence and payload. The payload builders produce the
 * handshake's fixed byte layouts, the version one from the text the build supplies.
 */
#include "server/frames.h"

#include <charconv>

#include "core/byte_io.h"
#include "core/event_record.h"
#include "platform/cp1251.h"

#ifndef RODIRAZID_VERSION_TEXT
#error "RODIRAZID_VERSION_TEXT must come from the build"
#endif

namespace rodirazid {
namespace {

// A decimal integer with an optional sign, nothing else; 0 otherwise.
std::int32_t IntegerOrZero(std::string_view text) {
  // The '+' is dropped here because std::from_chars accepts a leading '-' but not a '+'.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "12" gives 12, while "12a", "" and an out-of-range value
  // all give 0.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

std::string HexByte(std::uint8_t b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // High nibble, then low: 0x3A gives "0x3A", 7 gives "0x07".
  return std::string("0x") + kDigits[b >> 4] + kDigits[b & 0xF];
}

}  // namespace

std::string_view CommandName(std::int32_t command) {
  switch (command) {
    case cmdPoll:
      return "cmdPoll";
    case cmdHello:
      return "cmdHello";
    case cmdServerReady:
      return "cmdServerReady";
    case cmdServerQuery:
      return "cmdServerQuery";
    case cmdAccessDenied:
      return "cmdAccessDenied";
    case cmdReconnectOrder:
      return "cmdReconnectOrder";
    case cmdDisconnect:
      return "cmdDisconnect";
    case cmdQueryAnswer:
      return "cmdQueryAnswer";
    case cmdPortState:
      return "cmdPortState";
    case cmdDriverVersion:
      return "cmdDriverVersion";
    case cmdObjectBase:
      return "cmdObjectBase";
    case cmdReplayAccepted:
      return "cmdReplayAccepted";
    case static_cast<std::int32_t>(StationRecordType):
      return "StationRecordType";
    case static_cast<std::int32_t>(CsmRecordType):
      return "CsmRecordType";
    default:
      return {};
  }
}

FrameBytes BuildFrame(std::int32_t command, std::span<const std::uint8_t> payload,
                      std::int64_t sequence) {
  // Offsets: 0 start mark, 1 command, 5 payload length, 9 the eight-byte sequence, 17 end mark,
  // then the payload from 18.
  FrameBytes frame(kHeaderSize + payload.size());
  PutU8(frame, 0, 0xFF);
  PutI32(frame, 1, command);
  PutI32(frame, 5, static_cast<std::int32_t>(payload.size()));
  PutI64(frame, 9, sequence);
  PutU8(frame, 17, 0xFE);
  std::copy(payload.begin(), payload.end(), frame.begin() + kHeaderSize);
  return frame;
}

std::array<std::uint8_t, kPrefixSize> BuildPrefix(std::int32_t frameLength) {
  std::array<std::uint8_t, kPrefixSize> prefix{};
  PutU8(prefix, 0, 0xFF);
  // The length sits at offsets 5 and 17; every other byte stays zero from the initialiser.
  PutI32(prefix, 5, frameLength);
  PutI32(prefix, 17, frameLength);
  return prefix;
}

PrefixInfo ParsePrefix(std::span<const std::uint8_t, kPrefixSize> prefix) {
  PrefixInfo info;
  // Only the mark and the length at offset 5 are read; the copy at offset 17 is not compared.
  info.accepted = prefix[0] == 0xFF || prefix[0] == 0xF0;
  info.frameLength = GetI32(prefix, 5);
  return info;
}

std::optional<Reply> ParseReply(std::span<const std::uint8_t> frame) {
  if (frame.size() < kHeaderSize || frame[0] != 0xFF || frame[17] != 0xFE) return std::nullopt;
  Reply reply;
  reply.command = GetI32(frame, 1);
  reply.payloadLength = GetI32(frame, 5);
  reply.sequence = GetI64(frame, 9);
  // Every byte after the header becomes the payload, whatever length the header states, unless
  // that length is 0.
  if (reply.payloadLength != 0) reply.payload.assign(frame.begin() + kHeaderSize, frame.end());
  return reply;
}

std::array<std::int16_t, 4> ParseVersionText(std::string_view s) {
  std::array<std::int16_t, 4> numbers{};
  if (s.find('.') == std::string_view::npos) return numbers;
  for (int i = 0; i < 3; ++i) {
    const auto dot = s.find('.');
    if (dot == std::string_view::npos) continue;  // the number is 0, nothing is removed
    // The cast keeps the low 16 bits: 70000 becomes 4464.
    numbers[i] = static_cast<std::int16_t>(IntegerOrZero(s.substr(0, dot)));
    s.remove_prefix(dot + 1);
  }
  numbers[3] = static_cast<std::int16_t>(IntegerOrZero(s));
  return numbers;
}

std::string_view DriverVersionText() { return RODIRAZID_VERSION_TEXT; }

std::vector<std::uint8_t> HelloPayload() { return {0x21, 0x00}; }

std::vector<std::uint8_t> PortStatePayload(std::string_view chosenPort, bool stationPortOpen) {
  std::vector<std::uint8_t> payload(8, 0);
  const std::string name = Utf8ToCp1251(chosenPort);
  // The encoded name is cut to 6 bytes; "COM3" with the station port open gives
  // {4,'C','O','M','3',0,0,1}.
  const std::size_t n = std::min<std::size_t>(name.size(), 6);
  payload[0] = static_cast<std::uint8_t>(n);
  std::copy_n(name.begin(), n, payload.begin() + 1);
  payload[7] = stationPortOpen ? 1 : 0;
  return payload;
}

std::vector<std::uint8_t> ObjectBasePayload(std::int32_t firstNumber) {
  // Only the low byte travels: 300 gives 44.
  return {static_cast<std::uint8_t>(firstNumber & 0xFF)};
}

std::vector<std::uint8_t> DriverVersionPayload(std::string_view versionText) {
  const auto numbers = ParseVersionText(versionText);
  std::vector<std::uint8_t> payload(8);
  for (std::size_t i = 0; i < 4; ++i)
    PutU16(payload, 2 * i, static_cast<std::uint16_t>(numbers[i]));
  return payload;
}

TcpResult WriteTransmission(Connection& connection, std::span<const std::uint8_t> frame) {
  const auto prefix = BuildPrefix(static_cast<std::int32_t>(frame.size()));
  std::vector<std::uint8_t> block(kPrefixSize + frame.size());
  std::copy(prefix.begin(), prefix.end(), block.begin());
  std::copy(frame.begin(), frame.end(), block.begin() + kPrefixSize);
  // One Write carries prefix and frame together instead of two separate writes.
  return connection.Write(block);
}

ReadOutcome ReceiveReply(Connection& connection, const Clock& clock,
                         std::vector<std::uint8_t>& frame, ReadReport* report) {
  frame.clear();
  ReadReport local;
  ReadReport& r = report != nullptr ? *report : local;
  // The report is reset so nothing from an earlier call shows; `local` takes the writes when no
  // report was asked for.
  r = {};
  std::array<std::uint8_t, kPrefixSize> prefix{};
  const TcpResult prefixRead = connection.Read(prefix, r.prefixBytes);
  if (prefixRead != TcpResult::kOk) {
    r.failure = r.prefixBytes == 0 ? "no reply: " + connection.LastError()
                                   : std::to_string(r.prefixBytes) + " of 21 prefix bytes, then " +
                                         connection.LastError();
    return ReadOutcome::kFailed;
  }
  const PrefixInfo info = ParsePrefix(prefix);
  // The mark is checked before the length, so a wrong mark gives kRejected even when the length
  // looks plausible.
  if (!info.accepted) {
    r.failure = "a reply whose prefix starts with " + HexByte(prefix[0]);
    return ReadOutcome::kRejected;
  }
  if (info.frameLength == 0) {
    r.failure = "a reply of frame length 0";
    return ReadOutcome::kFailed;
  }
  // Checked before the allocation below, so an absurd length never reaches it.
  if (info.frameLength < 0 || info.frameLength > kMaxFrameLength) {
    r.failure = "a reply announcing " + std::to_string(info.frameLength) + " frame bytes";
    return ReadOutcome::kUnexpected;
  }

  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(info.frameLength));
  // The elapsed time is an unsigned difference of TickMs values, which stays right when the
  // counter wraps.
  const std::uint32_t start = clock.TickMs();
  std::size_t have = 0;
  while (have < buffer.size()) {
    // A 120000-byte frame is read as 50000, 50000 and 20000 bytes.
    const std::size_t piece = std::min(kFrameReadPiece, buffer.size() - have);
    std::size_t arrived = 0;
    const TcpResult read = connection.Read(std::span(buffer).subspan(have, piece), arrived);
    have += arrived;
    if (read == TcpResult::kOk) continue;
    // A wait that ran out keeps its bytes and reading goes on, within the limit; a connection
    // that failed or closed brings nothing more.
    if (read != TcpResult::kTimeout || clock.TickMs() - start >= kFrameRestLimitMs) {
      // `have` includes what the failing piece brought, so the text tells how far the frame got.
      r.failure = std::to_string(have) + " of " + std::to_string(buffer.size()) +
                  " frame bytes, then " + connection.LastError();
      return ReadOutcome::kFailed;
    }
  }
  // `frame` is assigned only here, so every failure leaves it empty.
  frame = std::move(buffer);
  return ReadOutcome::kOk;
}

}  // namespace rodirazid
