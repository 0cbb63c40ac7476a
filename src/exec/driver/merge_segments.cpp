/*
 * Cuts a batch of row keys greedily in one pass, starting a new part at the first key the current
 * part already holds.
 */
#include "exec/driver/merge_segments.h"

#include <set>

namespace kw::exec::driver {

std::vector<std::pair<int64_t, int64_t>> parts_without_repeated_keys(
    const std::vector<std::string>& keys) {
  std::vector<std::pair<int64_t, int64_t>> parts;
  std::set<std::string> seen;
  int64_t begin = 0;
  for (size_t row = 0; row < keys.size(); ++row) {
    if (seen.insert(keys[row]).second) continue;
    parts.emplace_back(begin, static_cast<int64_t>(row));
    begin = static_cast<int64_t>(row);
    // The repeated key opens the new part: A, B, A, A gives [0, 2), [2, 3), [3, 4).
    seen = {keys[row]};
  }
  parts.emplace_back(begin, static_cast<int64_t>(keys.size()));
  return parts;
}

}  // namespace kw::exec::driver
