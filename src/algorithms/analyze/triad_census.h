// The sixteen directed triad types over every unordered triple of selected nodes.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "algorithms/analyze/analyze_uuid_graph.h"

namespace kw::algorithms {

inline constexpr std::array<std::string_view, 16> kTriadTypes = {
    "003", "012", "102", "021D", "021U", "021C", "111D", "111U",
    "030T", "030C", "201", "120D", "120U", "120C", "210", "300"};

using TriadCounts = std::array<uint64_t, 16>;

AlgoResult<TriadCounts> compute_triad_census(std::span<const UuidBytes> nodes,
                                             std::span<const UuidTriple> edges,
                                             const AlgorithmExecutionContext& context);

// n (n - 1) (n - 2) / 6, dividing before multiplying.
AlgoResult<uint64_t> choose_three(uint64_t n);

}  // namespace kw::algorithms
