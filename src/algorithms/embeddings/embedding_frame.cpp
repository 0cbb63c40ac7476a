/*
 * Runs one embedding from a validated request to a finished table plus a description of the run.
 * Control goes from the graph limits to a fresh budget, then to the branch for the option type
 * held, then to table building and last to the description. One budget object is passed by
 * reference through the run and the table, so both draw on the same work counter. Type labels,
 * when given, reach the HashGNN run and the projection digest. Embedding errors are converted to
 * KwError as they leave each stage.
 */
#include "algorithms/embeddings/embedding_frame.h"

#include <cmath>
#include <set>

#include "algorithms/analyze/analyze_catalogue.h"
#include "algorithms/embeddings/embedding_substream.h"
#include "algorithms/embeddings/embedding_table.h"
#include "algorithms/embeddings/fastrp_embedding.h"
#include "algorithms/embeddings/graphsage_model.h"
#include "algorithms/embeddings/hashgnn_embedding.h"
#include "algorithms/embeddings/node2vec_training.h"

namespace kw::algorithms {

namespace {

KwError frame_algorithm_error(const AlgorithmError& error) { return map_algorithm_error(error); }

// Validates the feature matrix, estimates the size of the inputs, has the resources checked, and
// only then copies nodes and edges into the form that GraphSAGE takes.
Result<std::vector<EmbeddingRow>> run_graphsage_branch(const AlgorithmProjection& projection,
                                                       const GraphSageOptions& options,
                                                       const EmbeddingBudget& budget) {
  const uint64_t n = projection.nodes.size();
  const uint64_t e = projection.adjacency_entry_count();
  // An empty graph gives no rows, and leaving here keeps the read of features[0] below within
  // bounds.
  if (n == 0) return std::vector<EmbeddingRow>{};
  const auto invalid = [](const char* message) { return fail(KwError::validation(message)); };
  if (projection.features.size() != n) {
    return invalid("graphsage selected node has no resolved feature vector");
  }
  // The first row sets the width that the remaining rows must match.
  const uint64_t f = projection.features[0].size();
  if (f == 0) return invalid("graphsage requires a non-empty numeric feature vector");
  for (const auto& row : projection.features) {
    if (row.size() != f) return invalid("graphsage feature vectors have inconsistent shape");
    for (double v : row) {
      if (!std::isfinite(v)) return invalid("graphsage features must be finite");
    }
  }
  uint64_t nf = 0, bytes = 0, part = 0;
  // Sums 16·n + 80·e + 8·n·f bytes with overflow checks. The bound on nf keeps the unchecked
  // product 8 * nf within 64 bits. For n = 10, e = 20 and f = 4 the sum is 160 + 1600 + 320 =
  // 2080. The short-circuit order matters, as each step uses the value stored by an earlier one.
  if (e >= (uint64_t{1} << 59) || __builtin_mul_overflow(n, f, &nf) ||
      nf >= (uint64_t{1} << 61) || __builtin_mul_overflow(uint64_t{16}, n, &bytes) ||
      __builtin_mul_overflow(uint64_t{80}, e, &part) ||
      __builtin_add_overflow(bytes, part, &bytes) ||
      __builtin_add_overflow(bytes, 8 * nf, &bytes)) {
    return fail(EmbeddingError::resource_accounting_overflow().to_kw_error());
  }
  // This has to come before the copies below, so that a run over budget is refused before their
  // memory is taken.
  if (auto ok = precheck_graphsage_resources(n, e, f, bytes, options, budget); !ok) {
    return fail(ok.error().to_kw_error());
  }
  std::vector<GraphSageNode> nodes;
  nodes.reserve(n);
  for (uint64_t p = 0; p < n; ++p) {
    // Features and UUID are paired by position, so both arrays must follow the order of
    // projection.nodes.
    nodes.push_back({projection.features[p], projection.node_uuids[p]});
  }
  std::vector<GraphSageEdge> edges;
  std::set<UuidBytes> taken;
  for (uint64_t p = 0; p < n; ++p) {
    for (const auto& entry : projection.neighbours_at(p)) {
      // An edge may be listed under both of its endpoints; the edge UUID lets it in once. It keeps
      // the orientation of its first appearance, that is, from the lowest position that lists it.
      if (!taken.insert(entry.edge_uuid).second) continue;
      // The target is used as an index into node_uuids just below, so it must be a selected
      // position.
      if (entry.target >= n) {
        return fail(KwError::execution("graphsage selected neighbor has no UUID identity"));
      }
      edges.push_back({entry.edge_uuid, projection.node_uuids[p],
                       projection.node_uuids[entry.target]});
    }
  }
  auto graph = prepare_graphsage_graph(std::move(nodes), std::move(edges));
  if (!graph) return fail(graph.error().to_kw_error());
  auto rows = run_graphsage(*graph, options, budget);
  if (!rows) return fail(rows.error().to_kw_error());
  return std::move(*rows);
}

// Picks the algorithm by the option type held, not by a number. The Node2Vec and FastRP branches
// follow one sequence: estimate, check against the budget, run. A refused estimate therefore costs
// no training work.
Result<std::vector<EmbeddingRow>> run_body(const AlgorithmProjection& projection,
                                           const ValidatedEmbeddingRequest& request,
                                           const EmbeddingBudget& budget,
                                           const HashGnnTypeLabels* type_labels) {
  const ResourceShape shape{projection.nodes.size(), projection.adjacency_entry_count(), 16, 32,
                            0};
  if (const auto* o = std::get_if<Node2VecOptions>(&request.options)) {
    // The walk list and token counts are held whole before training: they are part of the
    // estimate, so a run that cannot hold them is refused before the first walk.
    const auto walk_bytes = node2vec_walk_bytes(shape.n, shape.m, *o);
    if (!walk_bytes) return fail(EmbeddingError::resource_accounting_overflow().to_kw_error());
    // The shared shape stays as it is; the walk storage is added to a copy that serves this
    // estimate.
    ResourceShape with_walks = shape;
    with_walks.extra = *walk_bytes;
    auto estimate =
        estimate_node2vec_resources(with_walks, o->dimensions, o->walks_per_node, o->walk_length,
                                    o->window_size, o->negative_samples, o->epochs);
    if (!estimate) return fail(estimate.error().to_kw_error());
    if (auto ok = budget.check(*estimate); !ok) return fail(ok.error().to_kw_error());
    auto rows = run_node2vec(projection, *o, budget);
    if (!rows) return fail(rows.error().to_kw_error());
    return std::move(*rows);
  }
  if (const auto* o = std::get_if<FastRpOptions>(&request.options)) {
    // The counts of iteration weights and feature properties enter the estimate, so longer lists
    // can cause a refusal on the same graph.
    auto estimate = estimate_fastrp_resources(shape, o->dimensions, o->iteration_weights.size(),
                                              o->feature_properties.size());
    if (!estimate) return fail(estimate.error().to_kw_error());
    if (auto ok = budget.check(*estimate); !ok) return fail(ok.error().to_kw_error());
    auto rows = run_fastrp(projection, *o, budget);
    if (!rows) return fail(rows.error().to_kw_error());
    return std::move(*rows);
  }
  if (const auto* o = std::get_if<GraphSageOptions>(&request.options)) {
    // GraphSAGE does its resource check inside its own branch, because the estimate needs the
    // feature width found there.
    return run_graphsage_branch(projection, *o, budget);
  }
  if (const auto* o = std::get_if<HashGnnOptions>(&request.options)) {
    // Labels are passed on as received, null included; the other branches do not use them.
    auto rows = run_hashgnn(projection, *o, budget, type_labels);
    if (!rows) return fail(rows.error().to_kw_error());
    return std::move(*rows);
  }
  return fail(KwError::execution("embedding options match no algorithm"));
}

}  // namespace

// Collects the settings, limits and versions that identify a run, together with the projection
// digest. It needs no result rows, and it fails when the digest cannot be computed.
Result<EmbeddingInvocation> describe_embedding_run(const AlgorithmProjection& projection,
                                                  const ValidatedEmbeddingRequest& request,
                                                  const EmbeddingInvocationTexts& invocation,
                                                  const AlgorithmLimits& limits,
                                                  uint64_t memory_limit, uint64_t work_limit,
                                                  const HashGnnTypeLabels* type_labels) {
  EmbeddingInvocation out;
  out.invocation = invocation;
  out.options = request.options;
  // The name is derived from the option alternative, as is the branch in run_body, so the
  // description names the algorithm that ran.
  out.algorithm = embedding_algorithm_name(embedding_options_algorithm(request.options));
  out.algorithm_version = request.algorithm_version;
  out.rng_version = std::string(kEmbeddingRngVersion);
  out.rng_derivation = std::string(kEmbeddingRngDerivation);
  out.seed = embedding_seed(request.options);
  // Builds the one-character string "1"; the first argument is the repeat count.
  out.algorithm_schema_version = std::string(1, '1');
  out.limits = {limits.max_nodes, limits.max_edges, limits.max_output_rows,
                limits.max_iterations, limits.max_state_space};
  out.memory_limit = memory_limit;
  out.work_limit = work_limit;
  KW_ASSIGN_OR_RETURN(out.projection_digest,
                      embedding_descriptor_projection_digest(projection, type_labels));
  return out;
}

// The steps go from cheap to costly: limit comparisons, the run, the table, then the digest. A
// failure at one step returns at once, so no partial result leaves this function.
Result<EmbeddingRunResult> execute_embedding(const AlgorithmProjection& projection,
                                             const ValidatedEmbeddingRequest& request,
                                             const EmbeddingInvocationTexts& invocation,
                                             const AlgorithmExecutionContext& context,
                                             uint64_t memory_limit, uint64_t work_limit,
                                             const HashGnnTypeLabels* type_labels) {
  const uint64_t n = projection.nodes.size();
  const uint64_t e = projection.adjacency_entry_count();
  const AlgorithmLimits& limits = context.limits();
  // The limits are inclusive: with max_nodes = 100, a graph of 100 nodes passes and one of 101 is
  // refused.
  if (n > limits.max_nodes) {
    return fail(frame_algorithm_error(AlgorithmError::node_limit_exceeded(n, limits.max_nodes)));
  }
  // The compared figure is the adjacency entry count, which can exceed the number of distinct
  // edges when an edge is listed under both endpoints.
  if (e > limits.max_edges) {
    return fail(frame_algorithm_error(AlgorithmError::edge_limit_exceeded(e, limits.max_edges)));
  }
  // The node count stands for the output row count, so an oversized result is refused before any
  // training.
  if (n > limits.max_output_rows) {
    return fail(frame_algorithm_error(
        AlgorithmError::output_row_limit_exceeded(n, limits.max_output_rows)));
  }
  // Work counting starts at zero for each call, so separate runs do not share an allowance.
  const EmbeddingBudget budget(context, memory_limit, work_limit);
  const uint8_t algorithm = embedding_options_algorithm(request.options);
  KW_ASSIGN_OR_RETURN(auto rows, run_body(projection, request, budget, type_labels));
  // The rows are moved into the table builder and must not be read afterwards.
  auto table = build_embedding_table(algorithm, request, std::move(rows), budget);
  if (!table) return fail(table.error().to_kw_error());

  // Describing comes last, so a run that failed earlier does not pay for hashing the projection.
  KW_ASSIGN_OR_RETURN(EmbeddingInvocation described,
                      describe_embedding_run(projection, request, invocation, limits,
                                             memory_limit, work_limit, type_labels));
  return EmbeddingRunResult{std::move(described), std::move(*table)};
}

}  // namespace kw::algorithms
