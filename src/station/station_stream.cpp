#include "station/station_stream.h"

#include <algorithm>

namespace rodirazid {

StationMessageStream::Output StationMessageStream::Feed(std::span<const std::uint8_t> bytes,
                                                        PacketEnd end, std::uint32_t tickMs) {
  Output out;
  if (!bytes.empty()) {
    held_.insert(held_.end(), bytes.begin(), bytes.end());
    arrivals_.push_back({held_.size(), tickMs});
  }

  if (end == PacketEnd::kPause && held_.size() % kStationMessageSize == 0) {
    // The run has come out whole: so had it where earlier messages were decoded.
    Decode(held_.size() / kStationMessageSize, out);
    decodedEarly_ = 0;
    return out;
  }

  // Held too long, or too much: the oldest whole messages go on as counted from the run's
  // start.
  std::size_t old = 0;
  for (const Arrival& a : arrivals_) {
    if (static_cast<std::uint32_t>(tickMs - a.tick) < kLongestHoldMs) break;
    old = a.end;
  }
  std::size_t count = old / kStationMessageSize;
  if (held_.size() > kMostHeldBytes) {
    const std::size_t excess = held_.size() - kMostHeldBytes;
    count = std::max(count, (excess + kStationMessageSize - 1) / kStationMessageSize);
  }
  if (count > 0) Decode(count, out);
  decodedEarly_ += count;
  return out;
}

StationMessageStream::Output StationMessageStream::LineQuiet() {
  Output out;
  if (held_.size() % kStationMessageSize == 0) {
    Decode(held_.size() / kStationMessageSize, out);
  } else {
    out.damaged = std::move(held_);
    out.decodedInDoubt = decodedEarly_;
    held_.clear();
    arrivals_.clear();
  }
  decodedEarly_ = 0;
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
  // Packets wholly decoded leave the list; the others now reach that much less far.
  while (!arrivals_.empty() && arrivals_.front().end <= size) arrivals_.pop_front();
  for (Arrival& a : arrivals_) a.end -= size;
}

}  // namespace rodirazid
