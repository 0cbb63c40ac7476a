/*
 * Runs a clustering request for one label, with an optional write-back of the result to a node
 * property, and prepares the same request as a descriptor. The run hands label resolution, the
 * open read and the write-back to run_family_with_write_back and supplies only the clustering
 * call. Preparation does the resolving and opening itself, then fingerprints the projection from
 * the same label id and property tables the run uses.
 */
#include "api/analyst/cluster_verb.h"

#include <arrow/api.h>

#include "api/analyst/analyst_verbs.h"
#include "api/engine/caught_allocation.h"
#include "exec/adjacency/adjacency_state.h"

namespace kw::api {

Result<std::shared_ptr<arrow::RecordBatch>> cluster(const KnotWright& engine,
                                                    std::string_view label,
                                                    const ClusterOptions& options) {
  // The column name and type describe the result column to the write-back. arrow::int64() yields a
  // shared singleton, so the dereferenced type outlives the call.
  return run_family_with_write_back(
      engine, label, "cluster", options.write_property, "community_id", *arrow::int64(),
      [&](const AlgorithmRead& read, const ResolvedLabel& resolved) {
        return algorithms::run_cluster_family(*read.adjacency, engine.graph_workspace_path,
                                              algorithm_typed_edges(engine), resolved.known_id(),
                                              resolved.property_tables(), options);
      });
}

namespace {

invocation::DescriptorResult<invocation::InvocationDescriptor> prepare_cluster_invocation_unguarded(
    const KnotWright& engine, std::string_view label, const ClusterOptions& options) {
  using invocation::DescriptorError;
  // Refused before the label is resolved or a read is opened, so a request that would write never
  // reaches the fingerprint.
  if (options.write_property) {
    return std::unexpected(
        DescriptorError::invalid("cluster write_property is not part of a neutral invocation"));
  }
  // The engine calls below fail with KwError while this function returns DescriptorError, so each
  // failure is converted by hand.
  const auto engine_failure = [](KwError e) {
    return std::unexpected(DescriptorError::engine(std::move(e)));
  };
  auto resolved = resolve_algorithm_label(engine, label, "cluster");
  if (!resolved) return engine_failure(std::move(resolved).error());
  auto read = open_algorithm_read(engine);
  if (!read) return engine_failure(std::move(read).error());
  auto fingerprint = algorithms::fingerprint_cluster_projection(
      *read->adjacency, engine.graph_workspace_path, algorithm_typed_edges(engine),
      resolved->known_id(),
      resolved->property_tables(), options);
  if (!fingerprint) return engine_failure(std::move(fingerprint).error());
  invocation::DescriptorParameters parameters;
  parameters.emplace("directed", options.directed);
  parameters.emplace("label", std::string(label));
  // Just one of the two keys is written: a vector_property replaces via altogether, and otherwise
  // via is recorded, as "*" when no relationship type was given.
  if (options.vector_property) {
    parameters.emplace("vector_property", *options.vector_property);
  } else {
    parameters.emplace("via", options.via.value_or("*"));
  }
  return invocation::encode_invocation_descriptor(AlgorithmFamily::kCluster, options.algorithm,
                                                  *fingerprint, parameters);
}

}  // namespace

invocation::DescriptorResult<invocation::InvocationDescriptor> prepare_cluster_invocation(
    const KnotWright& engine, std::string_view label, const ClusterOptions& options) {
  return catching_allocation([&] {
    return prepare_cluster_invocation_unguarded(engine, label, options);
  });
}

}  // namespace kw::api
