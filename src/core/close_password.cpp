/*
 * Draws one close password from a 64-bit Mersenne Twister; the same seed gives the same password.
 */
#include "core/close_password.h"

#include <random>

namespace rodirazid {

std::string DrawClosePassword(std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::uniform_int_distribution<int> draw(0, 89998);
  return std::to_string(10000 + draw(generator));
}

}  // namespace rodirazid
