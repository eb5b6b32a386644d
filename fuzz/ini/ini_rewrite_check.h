#pragma once

// The property every write of a settings file keeps, shared by the INI fuzz target and the
// unit test that runs the same check over the fuzz corpus.
#include <algorithm>
#include <string_view>

namespace rodirazid {

// Null when `after` is `before` with one write applied and every other byte kept as it was:
// either the bytes of one value changed within its line (no line end taken or added), or
// text was put in at one place and nothing taken away, that text ending at most three lines
// (a line end for a last line that had none, a section header, the key). Otherwise what is
// wrong.
inline const char* IniRewriteFault(std::string_view before, std::string_view after) {
  const std::size_t limit = std::min(before.size(), after.size());
  std::size_t prefix = 0;
  while (prefix < limit && before[prefix] == after[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < limit - prefix &&
         before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix]) {
    ++suffix;
  }
  const std::string_view removed = before.substr(prefix, before.size() - prefix - suffix);
  const std::string_view added = after.substr(prefix, after.size() - prefix - suffix);
  const auto lineEnds = [](std::string_view s) { return std::count(s.begin(), s.end(), '\n'); };
  if (lineEnds(removed) == 0 && lineEnds(added) == 0) return nullptr;
  if (!removed.empty()) return "bytes beyond one value were taken away";
  if (lineEnds(added) > 3) return "more than two lines were put in";
  return nullptr;
}

}  // namespace rodirazid
