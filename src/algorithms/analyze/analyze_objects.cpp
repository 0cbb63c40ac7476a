/*
 * Fills an algorithm registry with the analyze objects for one prepared projection and implements
 * the counting and partition objects among them. Registration wraps each object in a guard that
 * turns a refused allocation into a labelled error, so callers reach an object only through that
 * guard. The execute methods here share one shape: check the context, collect a graph from the
 * projection, run the computation, then turn its result into output rows. A failure at any of
 * these steps returns its error at once, with no partial output.
 */
#include "algorithms/analyze/analyze_objects.h"

#include "algorithms/matching/matching_implementations.h"

#include <algorithm>

#include "algorithms/analyze/analyze_catalogue.h"
#include "algorithms/analyze/analyze_lowlink.h"
#include "algorithms/analyze/automorphism_count.h"
#include "algorithms/matching/bipartite_matching.h"
#include "algorithms/structure/coloring_chromatic.h"
#include "algorithms/structure/coloring_greedy.h"
#include "algorithms/structure/coloring_nodes.h"
#include "algorithms/analyze/conductance_partition.h"
#include "algorithms/structure/cycles_enumeration.h"
#include "algorithms/structure/dag_longest_path.h"
#include "algorithms/structure/dag_topology.h"
#include "algorithms/analyze/dyad_census.h"
#include "algorithms/structure/euler_walk.h"
#include "algorithms/structure/k_spanning_trees.h"
#include "algorithms/framework/labelled_allocation.h"
#include "algorithms/matching/matching_implementations.h"
#include "algorithms/analyze/modularity_score.h"
#include "algorithms/analyze/planarity_test.h"
#include "algorithms/structure/spanning_forest.h"
#include "algorithms/analyze/triad_census.h"
#include "algorithms/analyze/triangles_count.h"

namespace kw::algorithms {

namespace {

namespace ix = analyze_index;

// Wraps a scalar result as an output of one row with one value. An error in `value` passes through
// unchanged, so callers can hand over a run's result without testing it first.
template <typename T>
AlgoResult<AlgorithmOutput> single_row(uint8_t index, AlgoResult<T> value) {
  if (!value) return std::unexpected(std::move(value).error());
  AlgorithmOutput output = empty_output(AlgorithmId{AlgorithmFamily::kAnalyze, index});
  output.rows.push_back({AlgorithmValue(*value)});
  return output;
}

// A member's working memory grows with the graph. An allocation the system refuses ends the
// member with a labelled failure, the memory it already held released on the way out, instead
// of an exception leaving the verb.
class MemoryGuardedObject final : public AlgorithmImplementation {
 public:
  // `inner` must not be null: both overrides dereference it without a test.
  explicit MemoryGuardedObject(AlgorithmImplementationPtr inner) : inner_(std::move(inner)) {}

  // Forwards the inner capability, so the registry sees the wrapped object's own id and not one
  // for the guard.
  AlgorithmCapability capability() const override { return inner_->capability(); }

  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override {
    // Only the two exceptions below become errors; anything else thrown by the inner object still
    // propagates to the caller.
    try {
      return inner_->execute(projection, context);
    } catch (const std::bad_alloc&) {
      return std::unexpected(refused());
    } catch (const std::length_error&) {
      // Standard containers throw length_error when asked for more than their max_size, before any
      // allocation is tried, so it is reported the same way as bad_alloc.
      return std::unexpected(refused());
    }
  }

 private:
  // Builds the error from the inner object's index, so the label names the algorithm that ran out
  // and not the wrapper.
  AlgorithmError refused() const {
    return allocation_failed(std::string(analyze_algorithm_name(capability().id.index)) +
                             " working memory");
  }

  AlgorithmImplementationPtr inner_;
};

// The one path into the registry in this function group: an object registered directly would run
// without the allocation guard.
AlgoStatus add(AlgorithmRegistry& registry, AlgorithmImplementationPtr object) {
  return registry.register_implementation(std::make_shared<MemoryGuardedObject>(std::move(object)));
}

}  // namespace

// Adds the objects that need at most the direction, then at most one more that depends on
// `prepared.algorithm`. The first registration that fails ends the call with its status, and
// objects added before it are not taken back here.
AlgoStatus register_analyze_objects(AlgorithmRegistry& registry,
                                    const PreparedAnalyzeProjection& prepared) {
  const bool directed = prepared.directed;
  // Some classes appear twice with different arguments, one object for each algorithm they serve;
  // the flag and the index passed to SpanningForestObject have to agree, false with the minimum
  // tree and true with the maximum.
  const AlgorithmImplementationPtr fixed[] = {
      std::make_shared<ArticulationPoints>(), std::make_shared<Bridges>(),
      std::make_shared<IsDagObject>(directed), std::make_shared<TopologicalSortObject>(),
      std::make_shared<FindCyclesObject>(directed), std::make_shared<DagLongestPathObject>(false),
      std::make_shared<DagLongestPathObject>(true), std::make_shared<NodeColoringObject>(),
      std::make_shared<CountAutomorphismsObject>(directed),
      std::make_shared<ChromaticNumberObject>(),
      std::make_shared<EulerWalkObject>(directed, ix::kEulerCircuit),
      std::make_shared<EulerWalkObject>(directed, ix::kEulerPath),
      std::make_shared<HasEulerObject>(directed, true),
      std::make_shared<HasEulerObject>(directed, false),
      std::make_shared<EdgeColoringObject>(), std::make_shared<K1ColoringObject>(),
      std::make_shared<IsPlanarObject>(),
      std::make_shared<TriangleCountObject>(), std::make_shared<TransitivityObject>(),
      std::make_shared<TriadCensusObject>(),
      std::make_shared<MaxWeightMatching>(), std::make_shared<MaxCardinalityMatching>(),
      std::make_shared<DyadCensusObject>(),
      std::make_shared<SpanningForestObject>(false, ix::kMinimumSpanningTree),
      std::make_shared<SpanningForestObject>(true, ix::kMaximumSpanningTree),
  };
  for (const auto& object : fixed) {
    if (auto st = add(registry, object); !st) return st;
  }
  // The objects that hold a partition map or `k` exist only for their own member.
  if (prepared.algorithm == ix::kMinimumKSpanningTree) {
    // Without a `k` the object is built for 1; with k = 3 it is built for 3.
    return add(registry, std::make_shared<MinimumKSpanningTreeObject>(prepared.k.value_or(1)));
  }
  // The partition is passed on as it stands, set or not, whereas conductance below is registered
  // only when there is one to dereference.
  if (prepared.algorithm == ix::kMaxBipartiteMatching) {
    return add(registry, std::make_shared<MaxBipartiteMatchingObject>(prepared.partition));
  }
  if (prepared.algorithm == ix::kConductance && prepared.partition) {
    return add(registry, std::make_shared<ConductanceObject>(*prepared.partition));
  }
  // Tested before the partition map, so labels win when both are present, and only this form
  // receives the edge slot.
  if (prepared.algorithm == ix::kModularity && prepared.partition_labels) {
    return add(registry, std::make_shared<ModularityObject>(prepared.partition_labels,
                                                            prepared.modularity_edges));
  }
  if (prepared.algorithm == ix::kModularity && prepared.partition) {
    return add(registry, std::make_shared<ModularityObject>(*prepared.partition));
  }
  // Also reached for conductance or modularity without a partition: the call succeeds and no
  // object for that algorithm has been added.
  return {};
}

AlgorithmCapability TriangleCountObject::capability() const {
  return analyze_capability(ix::kTriangleCount);
}

AlgoResult<AlgorithmOutput> TriangleCountObject::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  // Checked before the graph is collected, so a context that fails the check costs no graph work.
  if (auto st = check_fixed_rows(context, 1); !st) return std::unexpected(std::move(st).error());
  // Declared ahead of `graph` and therefore destroyed after it, so storage placed here lasts
  // through the whole count.
  UuidGraph collected;
  auto graph = uuid_graph_source(projection, context, "triangle_count", collected, true);
  if (!graph) return std::unexpected(std::move(graph).error());
  // The index must match the one in capability(), or the output would carry a different id from
  // the registered object.
  return single_row(ix::kTriangleCount, run_triangle_count(*graph, context));
}

AlgorithmCapability TransitivityObject::capability() const {
  return analyze_capability(ix::kTransitivity);
}

AlgoResult<AlgorithmOutput> TransitivityObject::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  if (auto st = check_fixed_rows(context, 1); !st) return std::unexpected(std::move(st).error());
  UuidGraph collected;
  auto graph = uuid_graph_source(projection, context, "transitivity", collected, true);
  if (!graph) return std::unexpected(std::move(graph).error());
  return single_row(ix::kTransitivity, run_transitivity(*graph, context));
}

AlgorithmCapability TriadCensusObject::capability() const {
  return analyze_capability(ix::kTriadCensus);
}

AlgoResult<AlgorithmOutput> TriadCensusObject::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  // 16 is the number of rows the loop below emits, so it has to stay equal to the size of
  // kTriadTypes.
  if (auto st = check_fixed_rows(context, 16); !st) return std::unexpected(std::move(st).error());
  auto graph = collect_uuid_graph(projection, context, "triad_census");
  if (!graph) return std::unexpected(std::move(graph).error());
  auto counts = compute_triad_census(graph->nodes, graph->edges, context);
  if (!counts) return std::unexpected(std::move(counts).error());
  AlgorithmOutput output = empty_output(capability().id);
  // `t` indexes both the type names and the counts, so the two must keep the same order for each
  // name to meet its own number.
  for (size_t t = 0; t < kTriadTypes.size(); ++t) {
    output.rows.push_back({AlgorithmValue(std::string(kTriadTypes[t])), AlgorithmValue((*counts)[t])});
  }
  return output;
}

AlgorithmCapability DyadCensusObject::capability() const {
  return analyze_capability(ix::kDyadCensus);
}

AlgoResult<AlgorithmOutput> DyadCensusObject::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  // One for each of the rows pushed below: mutual, asymmetric and null.
  if (auto st = check_fixed_rows(context, 3); !st) return std::unexpected(std::move(st).error());
  auto graph = collect_uuid_graph(projection, context, "dyad_census");
  if (!graph) return std::unexpected(std::move(graph).error());
  std::vector<DyadEdge> edges;
  edges.reserve(graph->edges.size());
  // Source and target keep their order, since direction is what separates a mutual pair from an
  // asymmetric one.
  for (const auto& e : graph->edges) edges.push_back({e.edge, e.source, e.target});
  auto counts = count_dyads(graph->nodes, edges, context);
  if (!counts) return std::unexpected(std::move(counts).error());
  AlgorithmOutput output = empty_output(capability().id);
  output.rows.push_back({AlgorithmValue(std::string("mutual")), AlgorithmValue(counts->mutual)});
  output.rows.push_back(
      {AlgorithmValue(std::string("asymmetric")), AlgorithmValue(counts->asymmetric)});
  output.rows.push_back({AlgorithmValue(std::string("null")), AlgorithmValue(counts->null)});
  return output;
}

AlgorithmCapability ConductanceObject::capability() const {
  return analyze_capability(ix::kConductance);
}

AlgoResult<AlgorithmOutput> ConductanceObject::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  // The number of rows is known only after the computation, so no fixed count is checked here,
  // just cancellation.
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  SteppedCheckpoint steps(context, kStride4096);
  auto collected = collect_weighted_uuid_edges(projection, steps, "conductance");
  if (!collected) return std::unexpected(std::move(collected).error());
  std::vector<ConductanceEdge> edges;
  edges.reserve(collected->size());
  for (const auto& e : *collected) edges.push_back({e.edge, e.source, e.target, e.weight});
  // Takes the leading UUIDs, bounded by the shorter of the two arrays so the end iterator stays in
  // range: with 5 UUIDs and 3 nodes the first 3 are used.
  const std::vector<UuidBytes> nodes(projection.node_uuids.begin(),
                                     projection.node_uuids.begin() +
                                         static_cast<std::ptrdiff_t>(std::min(
                                             projection.node_uuids.size(), projection.nodes.size())));
  auto rows = partition_conductance(nodes, edges, projection.directed, partition_, context);
  if (!rows) return std::unexpected(std::move(rows).error());
  AlgorithmOutput output = empty_output(capability().id);
  // Bound by non-const reference so that each label can be moved out; `rows` is local and not read
  // again.
  for (auto& [label, value] : *rows) {
    output.rows.push_back({AlgorithmValue(std::move(label)), AlgorithmValue(value)});
  }
  return output;
}

}  // namespace kw::algorithms
