// The prize-collecting Steiner tree: every subset of the candidate edges evaluated, the best
// minimising edge weight plus the prizes of the nodes left out.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "algorithms/paths/flow_projection.h"
#include "algorithms/paths/steiner_minimum.h"

namespace kw::algorithms {

// A number as a property holds it, or the reason it is none.
struct NumericNull {};
struct NotNumeric {};
using NumericValue = std::variant<double, int64_t, uint64_t, NumericNull, NotNumeric>;

// Integers become the nearest double; the result must be finite and not negative. Failures
// name `label`: "{label} is null", "{label} is not numeric", "{label} must be finite and
// nonnegative".
AlgoResult<double> convert_numeric_value(const NumericValue& value, std::string_view label);

struct PrizeEntry {
  NumericValue prize = 0.0;
  UuidBytes node_uuid{};
};

// Ascending by edge UUID; empty when the terminal alone is best.
AlgoResult<std::vector<SteinerEdge>> prize_steiner_tree(const std::vector<UuidBytes>& node_uuids,
                                                        const std::vector<PrizeEntry>& prizes,
                                                        const std::vector<FlowEdge>& edges,
                                                        const std::vector<UuidBytes>& terminals,
                                                        bool directed,
                                                        const AlgorithmExecutionContext& context);

}  // namespace kw::algorithms
