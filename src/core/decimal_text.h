#pragma once

#include <string_view>

namespace rodirazid {

// True for a non-blank text made of the digits 0 to 9 only: an empty or blank text is false,
// and so is a text with a blank or any other character anywhere.
bool IsDecimalText(std::string_view text);

}  // namespace rodirazid
