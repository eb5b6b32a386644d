#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "server/connection.h"

namespace rodirazid {

// Command codes of the server link. Record frames carry the record's type code.
inline constexpr std::int32_t cmdPoll = 0x02000000;
inline constexpr std::int32_t cmdHello = 0x02000001;
inline constexpr std::int32_t cmdServerReady = 0x02000003;
inline constexpr std::int32_t cmdServerQuery = 0x02000004;
inline constexpr std::int32_t cmdAccessDenied = 0x02000005;
inline constexpr std::int32_t cmdReconnectOrder = 0x02FFFFFD;
inline constexpr std::int32_t cmdDisconnect = 0x02FFFFFE;
inline constexpr std::int32_t cmdQueryAnswer = 0x02FFFFFF;
inline constexpr std::int32_t cmdPortState = 0x02200062;
inline constexpr std::int32_t cmdDriverVersion = 0x02200063;
inline constexpr std::int32_t cmdObjectBase = 0x02200065;
inline constexpr std::int32_t cmdReplayAccepted = 0x03000039;

// The name of a command code ("cmdPoll", "StationRecordType"), empty for an unknown one.
std::string_view CommandName(std::int32_t command);

inline constexpr std::size_t kPrefixSize = 21;
inline constexpr std::size_t kHeaderSize = 18;
// Replies longer than this are refused rather than allocated: far above any real reply
// (a poll reply with 255 entries is under 5 KiB), far below what would hurt the machine.
inline constexpr std::int32_t kMaxFrameLength = 16 * 1024 * 1024;
// The rest of a frame is read in pieces of at most this many bytes.
inline constexpr std::size_t kFrameReadPiece = 50000;
// How long the rest of a frame may take once its prefix has arrived.
inline constexpr std::uint32_t kFrameRestLimitMs = 10000;

// A frame's bytes: the 18-byte header (0xFF, command, payload length, sequence, 0xFE), then
// the payload.
using FrameBytes = std::vector<std::uint8_t>;

FrameBytes BuildFrame(std::int32_t command, std::span<const std::uint8_t> payload,
                      std::int64_t sequence);
// The 21 bytes ahead of a frame: 0xFF, four zero bytes, the length, eight zero bytes and the
// length again.
std::array<std::uint8_t, kPrefixSize> BuildPrefix(std::int32_t frameLength);

struct PrefixInfo {
  bool accepted = false;  // the mark is 0xFF or 0xF0
  std::int32_t frameLength = 0;
};
PrefixInfo ParsePrefix(std::span<const std::uint8_t, kPrefixSize> prefix);

struct Reply {
  std::int32_t command = 0;
  std::int32_t payloadLength = 0;
  std::vector<std::uint8_t> payload;  // everything after the header, none when the length is 0
  std::int64_t sequence = 0;
};
// A valid reply holds at least 18 bytes, starts with 0xFF and has 0xFE at offset 17.
std::optional<Reply> ParseReply(std::span<const std::uint8_t> frame);

// Four numbers of a "major.minor.release.build" text, each cut to 16 bits.
std::array<std::int16_t, 4> ParseVersionText(std::string_view text);

// This build's version text, from the build system.
std::string_view DriverVersionText();

// Handshake payloads.
std::vector<std::uint8_t> HelloPayload();
// `chosenPort` is UTF-8 ("COM3"); it travels in Windows-1251, at most 6 characters.
std::vector<std::uint8_t> PortStatePayload(std::string_view chosenPort, bool stationPortOpen);
std::vector<std::uint8_t> ObjectBasePayload(std::int32_t firstNumber);
std::vector<std::uint8_t> DriverVersionPayload(std::string_view versionText);

// Writes the prefix and the frame as one block.
TcpResult WriteTransmission(Connection& connection, std::span<const std::uint8_t> frame);

enum class ReadOutcome {
  kOk,          // `frame` holds FrameLength bytes (which may still be no valid reply)
  kFailed,      // the prefix or the rest did not arrive, or FrameLength was 0
  kRejected,    // the prefix mark was wrong
  kUnexpected,  // FrameLength negative or above kMaxFrameLength: nothing was allocated
};

// What a read that did not bring a frame ran into.
struct ReadReport {
  std::size_t prefixBytes = 0;  // prefix bytes that arrived; 0: the stream was quiet
  std::string failure;          // in words, for a log ("no reply within 1000 ms"); empty on kOk
};

// Reads one transmission into `frame` (emptied first, left empty on any failure). The rest
// of a frame is read in pieces of at most 50000 bytes; a piece whose wait runs out keeps its
// bytes and reading goes on, for at most kFrameRestLimitMs after the prefix (measured on
// `clock`); a closed or failed connection ends it at once. `report`, when given, tells what
// happened.
ReadOutcome ReceiveReply(Connection& connection, const Clock& clock,
                         std::vector<std::uint8_t>& frame, ReadReport* report = nullptr);

}  // namespace rodirazid
