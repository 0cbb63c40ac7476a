#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "exec/operators/expand_exec.h"

namespace kw::exec {

// What an expansion's destinations are read from when its rows are not built: the adjacency,
// the destination rows and their label mask.
struct Reach {
  AdjacencyLists adjacency;
  const IndexedRows* nodes = nullptr;
  const std::vector<uint8_t>* dst_ok = nullptr;  // null: every destination carries the labels
  bool both = false;
  // Row p of the node table holds id p + 1, no label is tested and no self-loop is listed
  // twice: each list entry is one row, found by its id.
  bool plain = false;

  // Calls `visit(node_row)` for each row the expansion of `source` produces, in its order: a
  // self-loop listed twice in both directions is taken once, a destination without the labels
  // not at all. Without `nodes` (an expansion that reads no destination rows) every entry is a
  // row, visited with its neighbour's id.
  template <typename Visit>
  Status each_destination(uint64_t source, Visit&& visit) const {
    const auto list = adjacency.list_of(source);
    std::vector<uint64_t> loops;
    for (const auto& [edge, neighbour] : list) {
      if (both && neighbour == source) {
        if (std::find(loops.begin(), loops.end(), edge) != loops.end()) continue;
        loops.push_back(edge);
      }
      if (nodes == nullptr) {
        visit(neighbour);
        continue;
      }
      const auto row = nodes->row_of(neighbour);
      if (!row) {
        return fail(KwError::execution("Expand reached unknown destination node_id " +
                                       std::to_string(neighbour)));
      }
      if (dst_ok != nullptr && (*dst_ok)[*row] == 0) continue;
      visit(*row);
    }
    return {};
  }
};

}  // namespace kw::exec
