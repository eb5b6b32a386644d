#include "station/station_stream.h"

#include <algorithm>

namespace rodirazid {

StationMessageStream::Output StationMessageStream::Feed(std::span<const std::uint8_t> bytes,
                                                        PacketEnd end) {
  Output out;
  held_.insert(held_.end(), bytes.begin(), bytes.end());

  if (end == PacketEnd::kPause) {
    if (!Whole()) {
      if (count_ == Count::kKnown) count_ = Count::kInDoubt;
      if (count_ == Count::kUnproven) count_ = Count::kShifted;
    } else if (count_ == Count::kKnown || count_ == Count::kUnproven) {
      // The sender stopped where the count says a message ends: the count is confirmed, and
      // so are the messages decoded at the bound before.
      Decode(held_.size() / kStationMessageSize, out);
      count_ = Count::kKnown;
      decodedAtBound_ = 0;
      return out;
    }
  }

  if (held_.size() > kMostHeldBytes) {
    // The oldest whole messages make room; cut on the count, so that what stays is counted
    // as before.
    const std::size_t excess = held_.size() - kMostHeldBytes;
    const std::size_t count = (excess + kStationMessageSize - 1) / kStationMessageSize;
    if (count_ == Count::kKnown) {
      Decode(count, out);
      decodedAtBound_ += count;
    } else {
      GiveUp(count * kStationMessageSize, out);
      out.beyondBound = true;
    }
  }
  return out;
}

StationMessageStream::Output StationMessageStream::LineQuiet() {
  Output out;
  if (Whole() && count_ != Count::kShifted) {
    Decode(held_.size() / kStationMessageSize, out);
    count_ = Count::kKnown;
  } else {
    GiveUp(held_.size(), out);
    out.decodedInDoubt = decodedAtBound_;
    count_ = Count::kUnproven;
  }
  decodedAtBound_ = 0;
  return out;
}

void StationMessageStream::Decode(std::size_t count, Output& out) {
  const std::size_t size = count * kStationMessageSize;
  out.messages.reserve(out.messages.size() + count);
  for (std::size_t at = 0; at < size; at += kStationMessageSize) {
    StationMessage m;
    std::copy_n(held_.begin() + static_cast<std::ptrdiff_t>(at), kStationMessageSize, m.begin());
    out.messages.push_back(m);
  }
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(size));
}

void StationMessageStream::GiveUp(std::size_t size, Output& out) {
  out.damaged.assign(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(size));
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(size));
}

}  // namespace rodirazid
