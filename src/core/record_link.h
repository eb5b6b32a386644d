#pragma once

#include <cstdint>
#include <span>

namespace rodirazid {

// What the driver needs of the server link: its up flag, and the frames it sends of its own
// (the port state). Records never go this way: they go through the outbox.
class RecordLink {
 public:
  virtual ~RecordLink() = default;
  // The link counts as connected. Any thread.
  virtual bool ServerLinkUp() const = 0;
  // Turns a command and a payload into one frame and appends it to the send queue.
  // False when the queue was full and the frame was discarded. Any thread.
  virtual bool QueueFrame(std::int32_t command, std::span<const std::uint8_t> payload) = 0;
};

}  // namespace rodirazid
