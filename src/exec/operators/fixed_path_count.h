#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "exec/adjacency/adjacency_csr.h"

namespace kw::exec {

// Whether a path may stand on a node at a given position; null admits every node.
using NodeAdmits = std::function<Result<bool>(uint64_t)>;

// The longest chain counted by path counts rather than by walking the paths.
inline constexpr size_t kCountedHops = 3;

// The paths of exactly `hops` (at most kCountedHops) steps over `lists` in `direction` from each
// of `sources` (a source listed twice counts twice) whose node after i steps `admits[i - 1]`,
// counted by propagating per-node path counts one step at a time, never one path at a time.
// `trails`: no relationship twice in a path, by taking out the walks that repeat one. In both
// directions a self-loop is one step, as the expansions take it.
Result<uint64_t> count_fixed_paths(const AdjacencyLists& lists, uint8_t direction, size_t hops,
                                   const std::vector<uint64_t>& sources,
                                   const std::array<const NodeAdmits*, kCountedHops>& admits,
                                   bool trails, size_t threads);

}  // namespace kw::exec
