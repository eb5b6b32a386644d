#include "station/station_stream.h"

#include <algorithm>

namespace rodirazid {

std::vector<StationMessage> StationMessageStream::Feed(std::span<const std::uint8_t> bytes) {
  std::vector<StationMessage> messages;
  messages.reserve((held_ + bytes.size()) / kStationMessageSize);
  while (!bytes.empty()) {
    const std::size_t take = std::min(kStationMessageSize - held_, bytes.size());
    std::copy_n(bytes.begin(), take, partial_.begin() + static_cast<std::ptrdiff_t>(held_));
    held_ += take;
    bytes = bytes.subspan(take);
    if (held_ == kStationMessageSize) {
      messages.push_back(partial_);
      held_ = 0;
    }
  }
  return messages;
}

std::vector<std::uint8_t> StationMessageStream::CloseOff() {
  std::vector<std::uint8_t> rest(partial_.begin(),
                                 partial_.begin() + static_cast<std::ptrdiff_t>(held_));
  held_ = 0;
  return rest;
}

}  // namespace rodirazid
