/*
 * Runs the cluster algorithm family over the graph's adjacency and, on request, stores the
 * communities as a node property, or describes such a run as an invocation descriptor. Both paths
 * resolve the label, hold the shared adjacency visibility lock, refresh a stale adjacency and hand
 * the same projection inputs to the algorithm layer. A writing run also takes the write slot
 * before all this and writes back once the shared lock is released.
 */
#include "api/cluster_verb.h"

#include <arrow/api.h>

#include "algorithms/write_back_checks.h"
#include "api/algorithm_write_back.h"
#include "api/analyst_verbs.h"
#include "exec/adjacency_state.h"

namespace kw::api {

namespace {

// Exploratory mode alone counts as untyped here.
bool typed_edges(const KnotWright& engine) {
  return engine.ontology_mode != ir::OntologyMode::kExploratory;
}

// The unknown-label sentinel becomes nullopt, so the algorithm gets no label id; the resolved
// partition is still passed beside it.
std::optional<uint32_t> known_label(const ResolvedLabel& resolved) {
  return resolved.label_id == kUnknownLabelId ? std::nullopt : std::optional(resolved.label_id);
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> cluster(const KnotWright& engine,
                                                    std::string_view label,
                                                    const ClusterOptions& options) {
  // A writing run holds the write slot from before it reads the graph until its write-back.
  std::optional<WriteSlot> slot;
  if (options.write_property) {
    KW_TRY(algorithms::validate_write_property_name(*options.write_property));
    KW_ASSIGN_OR_RETURN(auto held, acquire_write_slot(engine.write_coordinator));
    slot.emplace(std::move(held));
  }
  KW_ASSIGN_OR_RETURN(const auto resolved, resolve_algorithm_label(engine, label, "cluster"));
  if (options.write_property) {
    // Checked as int64 before the clustering runs, so a collision costs no computation.
    KW_TRY(algorithms::check_write_property_collision(engine.graph_workspace_path,
                                                      resolved.partition, *options.write_property,
                                                      *arrow::int64()));
  }
  std::shared_ptr<arrow::RecordBatch> table;
  {
    // The shared lock covers the refresh and the run and ends with this block, so the write-back
    // below does not run under it.
    KW_ASSIGN_OR_RETURN(
        const auto shared,
        engine.adjacency_visibility->lock_shared("adjacency visibility lock poisoned"));
    const auto adjacency = algorithm_adjacency_source(engine);
    adjacency->refresh_if_stale();
    KW_ASSIGN_OR_RETURN(table, algorithms::run_cluster_family(
                                   *adjacency, engine.graph_workspace_path, typed_edges(engine),
                                   known_label(resolved), {resolved.partition}, options));
  }
  if (slot) {
    KW_TRY(write_algorithm_node_property(engine, *slot, label, *options.write_property, *table,
                                         "community_id"));
  }
  return table;
}

invocation::DescriptorResult<invocation::InvocationDescriptor> prepare_cluster_invocation(
    const KnotWright& engine, std::string_view label, const ClusterOptions& options) {
  using invocation::DescriptorError;
  // Refused before the label is resolved or the lock is taken.
  if (options.write_property) {
    return std::unexpected(
        DescriptorError::invalid("cluster write_property is not part of a neutral invocation"));
  }
  const auto engine_failure = [](KwError e) {
    return std::unexpected(DescriptorError::engine(std::move(e)));
  };
  auto resolved = resolve_algorithm_label(engine, label, "cluster");
  if (!resolved) return engine_failure(std::move(resolved).error());
  auto shared = engine.adjacency_visibility->lock_shared("adjacency visibility lock poisoned");
  if (!shared) return engine_failure(std::move(shared).error());
  const auto adjacency = algorithm_adjacency_source(engine);
  adjacency->refresh_if_stale();
  auto fingerprint = algorithms::fingerprint_cluster_projection(
      *adjacency, engine.graph_workspace_path, typed_edges(engine), known_label(*resolved),
      {resolved->partition}, options);
  if (!fingerprint) return engine_failure(std::move(fingerprint).error());
  invocation::DescriptorParameters parameters;
  parameters.emplace("directed", options.directed);
  parameters.emplace("label", std::string(label));
  // One of the two keys is present, never both: a vector property leaves `via` out, and with
  // neither option set the descriptor says via "*".
  if (options.vector_property) {
    parameters.emplace("vector_property", *options.vector_property);
  } else {
    parameters.emplace("via", options.via.value_or("*"));
  }
  return invocation::encode_invocation_descriptor(AlgorithmFamily::kCluster, options.algorithm,
                                                  *fingerprint, parameters);
}

}  // namespace kw::api
