// Gusfield's Gomory-Hu cut tree, one tree per connected component of an undirected graph.
#pragma once

#include <vector>

#include "algorithms/flow_min_cut.h"

namespace kw::algorithms {

struct GomoryHuRow {
  UuidBytes source_uuid{};  // the smaller UUID of the tree edge
  UuidBytes target_uuid{};
  double cut_value = 0.0;
};

// Rows by (source_uuid, target_uuid, cut_value); independent of the input order.
AlgoResult<std::vector<GomoryHuRow>> gomory_hu_forest(const std::vector<UuidBytes>& node_uuids,
                                                      const std::vector<FlowEdge>& flow_edges,
                                                      bool directed,
                                                      const AlgorithmExecutionContext& context);

}  // namespace kw::algorithms
