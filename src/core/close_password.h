#pragma once

#include <cstdint>
#include <string>

namespace rodirazid {

// The close password: the decimal text of 10000 plus a number drawn uniformly from the
// 89999 values 0 to 89998, so five digits from 10000 to 99998. One draw per start, from a
// generator seeded with `seed` (the program seeds it from the clock).
std::string DrawClosePassword(std::uint64_t seed);

}  // namespace rodirazid
