/*
 * Checks that the text is non-empty and holds only the ASCII digits 0 to 9.
 */
#include "core/decimal_text.h"

namespace rodirazid {

bool IsDecimalText(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace rodirazid
