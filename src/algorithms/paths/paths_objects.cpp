/*
 * Runs the paths algorithm named by an enum value and turns its typed result into generic output
 * rows. Execution passes through two switches. The first serves the algorithms that take UUIDs or
 * no endpoint at all, and each of its cases returns. The others fall through to a shared step that
 * resolves source and target to positions, and the second switch then calls the searches that work
 * on positions. Inputs other than the graph come from a field object filled in before
 * registration, and one context goes to each body.
 */
#include "algorithms/paths/paths_objects.h"

#include "algorithms/paths/flow_min_cut.h"
#include "algorithms/paths/gomory_hu_tree.h"
#include "algorithms/paths/paths_bellman_ford.h"
#include "algorithms/paths/paths_hop_search.h"
#include "algorithms/paths/paths_traversal.h"
#include "algorithms/paths/steiner_minimum.h"

namespace kw::algorithms {

namespace {

using A = PathsAlgorithm;

// The registry lookup in the family entry point builds its id with the same cast, so the enum's
// numeric values are what ties a request to its implementation.
AlgorithmId id_of(A algorithm) {
  return AlgorithmId{AlgorithmFamily::kPaths, static_cast<uint8_t>(algorithm)};
}

AlgoResult<AlgorithmOutput> dfs_rows(const AlgorithmProjection& projection,
                                     const std::vector<DfsRecord>& records) {
  AlgorithmOutput output = empty_output(id_of(A::kDfs));
  output.rows.reserve(records.size());
  // Cells carry no column names, here or in the other row builders, so their order alone gives
  // them meaning. A node whose UUID cannot be found ends the conversion with that error, and no
  // partial output is returned.
  for (const auto& record : records) {
    auto uuid = uuid_of_path_node(projection, record.node);
    if (!uuid) return error_of(std::move(uuid));
    output.rows.push_back(
        {AlgorithmValue(*uuid), AlgorithmValue(record.depth), AlgorithmValue(record.order)});
  }
  return output;
}

// max_flow, max_flow_edges, min_cut, min_cut_edges: the bodies resolve the endpoints.
AlgoResult<AlgorithmOutput> flow_rows(A algorithm, const AlgorithmProjection& projection,
                                      const PathsObjectFields& f,
                                      const AlgorithmExecutionContext& context) {
  // Two flags describe the four kinds: `cut` chooses the solver and `edges` the row shape. For the
  // edge listing of a minimum cut both are true; for the plain maximum flow both are false.
  const bool cut = algorithm == A::kMinCut || algorithm == A::kMinCutEdges;
  const bool edges = algorithm == A::kMaxFlowEdges || algorithm == A::kMinCutEdges;
  if (!f.target) {
    return std::unexpected(AlgorithmError::execution_failed(
        cut ? "minimum cut requires a target selector" : "maximum flow requires a target selector"));
  }
  std::vector<FlowEndpoints> endpoints;
  // Endpoints are collected just for the maximum-flow calls below, which take them as an argument;
  // the minimum cut has no such parameter.
  auto flow_edges = build_flow_projection(projection, cut ? nullptr : &endpoints);
  if (!flow_edges) return error_of(std::move(flow_edges));
  AlgorithmOutput output = empty_output(id_of(algorithm));
  // The plain value has its own solver call, so no per-edge flows are returned merely to be
  // dropped.
  if (!cut && !edges) {
    auto value = maximum_flow_value(projection.node_uuids, *flow_edges, f.source, *f.target,
                                    projection.directed, context, &endpoints);
    if (!value) return error_of(std::move(value));
    output.rows.push_back(
        {AlgorithmValue(f.source), AlgorithmValue(*f.target), AlgorithmValue(*value)});
    return output;
  }
  if (!cut) {
    auto result = maximum_flow(projection.node_uuids, *flow_edges, f.source, *f.target,
                               projection.directed, context, &endpoints);
    if (!result) return error_of(std::move(result));
    for (const auto& e : result->edges) {
      output.rows.push_back({AlgorithmValue(e.edge.edge_uuid), AlgorithmValue(e.edge.source_uuid),
                             AlgorithmValue(e.edge.target_uuid), AlgorithmValue(e.flow)});
    }
    return output;
  }
  auto result = minimum_cut(projection.node_uuids, *flow_edges, f.source, *f.target,
                            projection.directed, context);
  if (!result) return error_of(std::move(result));
  // Runs before either row shape is built. A cut without edges counts as one row, because the
  // value form still emits one; a cut of seven edges is checked as seven, even when just its value
  // is wanted.
  if (auto st = output_row_check(std::max<uint64_t>(result->cut_edges.size(), 1), context); !st) {
    return std::unexpected(std::move(st).error());
  }
  if (!edges) {
    output.rows.push_back({AlgorithmValue(f.source), AlgorithmValue(*f.target),
                           AlgorithmValue(result->cut_value)});
    return output;
  }
  for (const auto& e : result->cut_edges) {
    output.rows.push_back({AlgorithmValue(e.edge_uuid), AlgorithmValue(e.source_uuid),
                           AlgorithmValue(e.target_uuid), AlgorithmValue(e.capacity)});
  }
  return output;
}

}  // namespace

// The ordering text is the same for each algorithm here; the id is what tells the capabilities
// apart.
AlgorithmCapability paths_capability(PathsAlgorithm algorithm) {
  return built_in_capability("hop count then topology order; topology-ordered predecessor ties",
                             id_of(algorithm));
}

AlgoResult<AlgorithmOutput> PathsImplementation::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  const std::string_view name = paths_algorithm_name(algorithm_);
  const PathsObjectFields& f = *fields_;
  // Both resolvers are lambdas so that nothing is looked up until the first switch has been
  // passed. The cases in that switch give their own errors for a missing endpoint.
  const auto resolve_source = [&] { return resolve_endpoint(projection, name, "source", f.source); };
  const auto resolve_target = [&]() -> AlgoResult<std::optional<uint64_t>> {
    // A missing target is a success holding an empty optional, which the searches read as "to
    // every node". A target that was given but cannot be resolved is an error instead.
    if (!f.target) return std::optional<uint64_t>();
    auto p = resolve_endpoint(projection, name, "target", *f.target);
    if (!p) return error_of(std::move(p));
    return std::optional<uint64_t>(*p);
  };
  switch (algorithm_) {
    case A::kRandomWalk: {
      // Checked here because the walk is handed the UUID itself and skips the shared endpoint step
      // further down.
      if (!projection.position_of_uuid(f.source)) {
        return std::unexpected(
            AlgorithmError::execution_failed("random_walk source UUID is not in the selected graph"));
      }
      // Takes a list of starts and is given just one, which is why each row below can repeat the
      // same source. The count comes from the resolved walk options, not from the plain `k` field.
      auto walks = random_walks(projection, {f.source}, f.walk.k, f.walk.walk_length, f.walk.seed,
                                f.weighted, context);
      if (!walks) return error_of(std::move(walks));
      AlgorithmOutput output = empty_output(id_of(algorithm_));
      output.rows.reserve(walks->size());
      for (auto& walk : *walks) {
        output.rows.push_back({AlgorithmValue(f.source), AlgorithmValue(std::move(walk))});
      }
      return output;
    }
    case A::kTransitiveClosure: {
      auto pairs = compute_transitive_closure(projection, context);
      if (!pairs) return error_of(std::move(pairs));
      AlgorithmOutput output = empty_output(id_of(algorithm_));
      output.rows.reserve(pairs->size());
      // The pairs arrive sorted by UUID on both sides, and the rows keep that order.
      for (const auto& [s, t] : *pairs) {
        output.rows.push_back({AlgorithmValue(projection.node_uuids[s]),
                               AlgorithmValue(projection.node_uuids[t])});
      }
      return output;
    }
    case A::kGomoryHuTree: {
      // Looks for cancellation before the flow projection is built, so a call that is already
      // cancelled skips that work.
      if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
      auto flow_edges = build_flow_projection(projection);
      if (!flow_edges) return error_of(std::move(flow_edges));
      auto tree = gomory_hu_forest(projection.node_uuids, *flow_edges, projection.directed, context);
      if (!tree) return error_of(std::move(tree));
      AlgorithmOutput output = empty_output(id_of(algorithm_));
      output.rows.reserve(tree->size());
      for (const auto& row : *tree) {
        output.rows.push_back({AlgorithmValue(row.source_uuid), AlgorithmValue(row.target_uuid),
                               AlgorithmValue(row.cut_value)});
      }
      return output;
    }
    case A::kMaxFlow:
    case A::kMaxFlowEdges:
    case A::kMinCut:
    case A::kMinCutEdges: return flow_rows(algorithm_, projection, f, context);
    case A::kMinSteinerTree:
    case A::kPrizeCollectingSteinerTree: {
      if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
      const bool prize = algorithm_ == A::kPrizeCollectingSteinerTree;
      // Only the minimum form refuses a directed graph here; the prize form passes the direction
      // on to its solver.
      if (!prize && projection.directed) {
        return std::unexpected(
            AlgorithmError::execution_failed("minimum Steiner tree requires an undirected graph"));
      }
      auto flow_edges = build_flow_projection(projection);
      if (!flow_edges) return error_of(std::move(flow_edges));
      // Empty lists for fields that were not set. They are named locals because the solver
      // arguments refer to them directly, and being const like the shared lists they let the
      // conditional pick a list without copying it.
      const std::vector<UuidBytes> none;
      const std::vector<PrizeEntry> no_prizes;
      const auto& terminals = f.terminals ? *f.terminals : none;
      auto tree = prize ? prize_steiner_tree(projection.node_uuids, f.prizes ? *f.prizes : no_prizes,
                                             *flow_edges, terminals, projection.directed, context)
                        : minimum_steiner_tree(projection.node_uuids, *flow_edges, terminals, context);
      if (!tree) return error_of(std::move(tree));
      AlgorithmOutput output = empty_output(id_of(algorithm_));
      output.rows.reserve(tree->size());
      for (const auto& e : *tree) {
        AlgorithmRow row;
        row.reserve(4);
        row.emplace_back(e.edge_uuid);
        row.emplace_back(e.source_uuid);
        row.emplace_back(e.target_uuid);
        row.emplace_back(e.weight);
        output.rows.push_back(std::move(row));
      }
      return output;
    }
    case A::kMinCostMaxFlow:
    case A::kMinCostMaxFlowEdges: {
      if (!f.target) {
        return std::unexpected(
            AlgorithmError::execution_failed("minimum-cost maximum flow requires a target selector"));
      }
      const std::vector<CostFlowEdge> none;
      const auto& edges = f.cost_edges ? *f.cost_edges : none;
      // Edges with zero capacity and self loops are left out of the size estimate, though the
      // solver still receives the full list.
      uint64_t usable = 0;
      for (const auto& e : edges) usable += (e.capacity != 0.0 && e.source_uuid != e.target_uuid) ? 1 : 0;
      const auto& limits = context.limits();
      // The node limit is tested before the edge limit, so a graph over both reports its nodes.
      if (projection.nodes.size() > limits.max_nodes) {
        return std::unexpected(AlgorithmError::node_limit_exceeded(projection.nodes.size(), limits.max_nodes));
      }
      // Counts two arcs for each usable edge when directed and four when not. Ten edges with one
      // self loop and two of zero capacity leave 7 usable: 14 arcs directed, 28 undirected. The
      // check comes ahead of the solver, so an oversized network is never started.
      const uint64_t arcs = usable * (projection.directed ? 2 : 4);
      if (arcs > limits.max_edges) return std::unexpected(AlgorithmError::edge_limit_exceeded(arcs, limits.max_edges));
      if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
      auto result = minimum_cost_maximum_flow(projection.node_uuids, edges, f.source, *f.target,
                                              projection.directed, context);
      if (!result) return error_of(std::move(result));
      // One builder serves both kinds; the flag asks for the edge rows instead of the summary.
      return build_min_cost_flow_output(*result, f.source, *f.target,
                                        algorithm_ == A::kMinCostMaxFlowEdges, context);
    }
    // Not an error: the remaining kinds need positions and continue below.
    default: break;
  }
  // Applies to each kind that gets this far. The all-pairs searches do not take the position, yet
  // a source that fails to resolve still ends their call here.
  auto source = resolve_source();
  if (!source) return error_of(std::move(source));
  // Guards the double dereference of `target` in the A* and Yen's cases: the first star opens the
  // result, the second the optional, which is empty when no target was given.
  if ((algorithm_ == A::kAstar || algorithm_ == A::kYens) && !f.target) {
    return std::unexpected(AlgorithmError::execution_failed(std::string(name) +
                                                            " requires a target selector"));
  }
  auto target = resolve_target();
  if (!target) return error_of(std::move(target));
  // Shared ending for the searches that return path records: an error passes through unchanged,
  // and records become rows under the running algorithm's id.
  const auto rows = [&](AlgoResult<std::vector<PathRecord>> records) -> AlgoResult<AlgorithmOutput> {
    if (!records) return error_of(std::move(records));
    return path_record_rows(projection, id_of(algorithm_), *records);
  };
  switch (algorithm_) {
    case A::kBfs: return breadth_first_paths(projection, *source, *target, context);
    // Takes no target: the traversal is given just the source, and its records hold depth and
    // visit order instead of a path.
    case A::kDfs: {
      auto records = depth_first_search(projection, *source, context);
      if (!records) return error_of(std::move(records));
      return dfs_rows(projection, *records);
    }
    case A::kDijkstra:
      return dijkstra_shortest_path_output(projection, id_of(algorithm_), *source, *target,
                                           context);
    case A::kBellmanFord:
      return rows(bellman_ford_shortest_paths(projection, *source, *target, context));
    case A::kAstar: {
      auto record = astar_shortest_path(projection, *source, **target, f.heuristic, context);
      if (!record) return error_of(std::move(record));
      std::vector<PathRecord> records;
      // An unreachable target leaves the list empty, so the caller gets a table with no rows and
      // no error.
      if (*record) records.push_back(std::move(**record));
      return rows(std::move(records));
    }
    case A::kDijkstraAllPairs: return rows(dijkstra_all_pairs_paths(projection, context));
    case A::kFloydWarshall: return rows(floyd_warshall_all_pairs(projection, context));
    case A::kDeltaStepping:
      return delta_stepping_output(projection, id_of(algorithm_), *source, *target, context);
    case A::kYens: {
      // Both endpoints go in as positions, but the rows below repeat the UUIDs from the fields, so
      // nothing has to be translated back except the path itself.
      auto found = yens_k_shortest_paths(projection, *source, **target, f.k, context);
      if (!found) return error_of(std::move(found));
      AlgorithmOutput output = empty_output(id_of(algorithm_));
      output.rows.reserve(found->size());
      // One counter is handed to each path conversion, so path lengths add up across the k results
      // instead of being counted path by path.
      uint64_t cells = 0;
      for (size_t i = 0; i < found->size(); ++i) {
        auto path = path_uuids(projection, (*found)[i].path, cells);
        if (!path) return error_of(std::move(path));
        // The rank is the place in the search's own result order, counted from 1: the path at
        // index 0 gets rank 1.
        output.rows.push_back({AlgorithmValue(f.source), AlgorithmValue(*f.target),
                               AlgorithmValue(static_cast<uint64_t>(i + 1)),
                               AlgorithmValue((*found)[i].cost), AlgorithmValue(std::move(*path))});
      }
      return output;
    }
    default:
      // Reached just by an enum value that neither switch handles. A new algorithm needs a case in
      // one of them as well as its registration, or it ends here.
      return std::unexpected(AlgorithmError::capability_unavailable(
          algorithm_id_text(id_of(algorithm_))));
  }
}

}  // namespace kw::algorithms
