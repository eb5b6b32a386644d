#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "csm/csm_types.h"
#include "support/temp_dir.h"

namespace rodirazid::testing {

// A CSM message of `type` whose data bytes are given in hexadecimal ("00 0F 00 83").
inline TChannelEvent Message(std::uint8_t type, const std::string& data = "") {
  TChannelEvent e;
  e.MessageType = type;
  const auto bytes = Hex(data);
  e.DataLength = static_cast<std::uint8_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), e.Data.begin());
  return e;
}

}  // namespace rodirazid::testing
