// GraphSAGE network: mean-aggregator layers trained on random-walk pairs with Adam, then one
// full-neighbourhood pass for the embeddings.
#pragma once

#include <vector>

#include "algorithms/embeddings/embedding_table.h"
#include "algorithms/embeddings/graphsage_graph.h"

namespace kw::algorithms {

struct GraphSageLayer {
  std::vector<double> values;
  uint64_t rows = 0;
  uint64_t cols = 0;
};

// Forward values are memoised per (tree node, depth) within one tree: they are pure functions
// of the tree and the weights, so the cache changes no value; `forward_cache` false recomputes
// them along every path.
struct GraphSageSettings {
  bool forward_cache = true;
};

GraphSageResult<std::vector<double>> normalize_graphsage_vector(std::vector<double> v);

GraphSageResult<std::vector<EmbeddingRow>> run_graphsage(const GraphSageGraph& graph,
                                                         const GraphSageOptions& options,
                                                         const EmbeddingBudget& budget,
                                                         GraphSageSettings settings = {});

GraphSageResult<std::vector<EmbeddingRow>> infer_graphsage_embeddings(
    const GraphSageGraph& graph, const std::vector<GraphSageLayer>& weights,
    const EmbeddingBudget& budget);

}  // namespace kw::algorithms
