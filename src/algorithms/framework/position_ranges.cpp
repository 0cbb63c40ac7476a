/*
 * Splits [0, count) into fixed ranges and hands each to `body`, inline when `runs_alone` holds and
 * through `parallel_for` otherwise. Inline, the first failure returns at once; in parallel,
 * failures are kept per range and looked through afterwards.
 */
#include "algorithms/framework/position_ranges.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "relational/parallel.h"

namespace kw::algorithms {

AlgoStatus for_position_ranges(const AlgorithmExecutionContext& context, uint64_t count,
                               uint64_t range,
                               const std::function<AlgoStatus(uint64_t, uint64_t)>& body) {
  if (count == 0) return {};
  // A zero range would divide by zero below.
  range = std::max<uint64_t>(range, 1);
  // Rounds up: 20000 items at 8192 give 3 ranges, the last [16384, 20000).
  const uint64_t ranges = (count + range - 1) / range;
  if (runs_alone(context, count, range)) {
    for (uint64_t r = 0; r < ranges; ++r) {
      KW_TRY(body(r * range, std::min(count, (r + 1) * range)));
    }
    return {};
  }
  // One slot per range, so concurrent bodies never write the same element and need no lock.
  std::vector<std::optional<AlgorithmError>> failures(ranges);
  const auto run = relational::parallel_for(
      static_cast<size_t>(ranges), context.threads(), [&](size_t r) -> relational::RelStatus {
        auto st = body(r * range, std::min(count, (r + 1) * range));
        if (st) return {};
        failures[r] = std::move(st).error();
        // Stops further ranges; the failure itself is read from its slot.
        return relational::rel_fail(relational::EngineError::internal("range failed"));
      });
  for (auto& failure : failures) {
    if (failure) return std::unexpected(std::move(*failure));
  }
  (void)run;
  return {};
}

}  // namespace kw::algorithms
