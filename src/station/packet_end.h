#pragma once

#include <cstdint>

namespace rodirazid {

// How the line stood when the packet port cut a packet. kPause: no byte had come for a while
// before the cut (half the packet timeout), so the packet ends where the sender stopped, and a
// message boundary may lie there. kCut: bytes were still coming, or nothing is known (a full
// packet, bytes read at once at a stop or when a device went away), so the cut may fall inside
// a message.
enum class PacketEnd : std::uint8_t { kPause, kCut };

}  // namespace rodirazid
