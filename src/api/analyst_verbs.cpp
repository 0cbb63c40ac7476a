/*
 * Implements the rank verb and its descriptor form, along with the label and adjacency helpers
 * they share. Both forms resolve the label, take the shared adjacency visibility lock, refresh a
 * newly made adjacency state and work on it while the lock is held. A rank call that writes its
 * scores back also takes the write slot before anything else is locked, and writes only after the
 * visibility lock is released. The descriptor form fingerprints the projection and refuses
 * write-back.
 */
#include "api/analyst_verbs.h"

#include "algorithms/projection_fingerprint.h"
#include "api/algorithm_write_back.h"
#include "algorithms/write_back_checks.h"
#include "contract/fingerprint.h"
#include "exec/adjacency_state.h"

namespace kw::api {

// The engine keeps no adjacency cache of its own yet; each call builds from the persisted
// index or the topology.
std::shared_ptr<exec::AdjacencyState> algorithm_adjacency_source(const KnotWright& engine) {
  // The second argument is true in every mode but exploratory; rank passes the same condition to
  // the family run.
  return std::make_shared<exec::AdjacencyState>(engine.graph_workspace_path,
                                                engine.ontology_mode != ir::OntologyMode::kExploratory);
}

// `word` serves only the error text, naming the verb whose label was refused.
Result<ResolvedLabel> resolve_algorithm_label(const KnotWright& engine, std::string_view label,
                                              std::string_view word) {
  if (algorithms::is_invalid_selector_text(label)) {
    return fail(KwError::validation("invalid " + std::string(word) + " label " +
                                    quote_literal(label)));
  }
  ResolvedLabel resolved;
  std::optional<uint32_t> id;
  if (engine.ontology) id = engine.ontology->entity_type_id(label);
  // The catalog is locked only when the ontology is absent or lacks the label, so an ontology id
  // wins when both know it.
  if (!id) {
    KW_ASSIGN_OR_RETURN(auto catalog, engine.lock_runtime_catalog());
    id = catalog->find_label(label);
  }
  // An unknown label is not an error here: the sentinel is returned, and callers turn it into an
  // empty id.
  resolved.label_id = id.value_or(kUnknownLabelId);
  // For the label "Person" this gives "_untyped" in exploratory mode and "Person" in the others.
  resolved.partition = engine.ontology_mode == ir::OntologyMode::kExploratory
                           ? std::string("_untyped")
                           : std::string(label);
  return resolved;
}

Result<std::shared_ptr<arrow::RecordBatch>> rank(const KnotWright& engine, std::string_view label,
                                                 const RankOptions& options) {
  // Stays empty for a plain read. Otherwise it is held to the end of the function, covering both
  // the run and the write-back.
  std::optional<WriteSlot> slot;
  if (options.write_property) {
    // The property name is checked before waiting for the slot, so a bad name fails without
    // holding up other writers.
    KW_TRY(algorithms::validate_write_property_name(*options.write_property));
    KW_ASSIGN_OR_RETURN(auto held, acquire_write_slot(engine.write_coordinator));
    slot.emplace(std::move(held));
  }
  KW_ASSIGN_OR_RETURN(const auto resolved, resolve_algorithm_label(engine, label, "rank"));
  std::shared_ptr<arrow::RecordBatch> table;
  {
    KW_ASSIGN_OR_RETURN(
        const auto shared,
        engine.adjacency_visibility->lock_shared("adjacency visibility lock poisoned"));
    // The refresh must happen under the lock taken above, and that lock lasts until the run has
    // filled `table`.
    const auto adjacency = algorithm_adjacency_source(engine);
    adjacency->refresh_if_stale();
    const std::optional<uint32_t> label_id =
        resolved.label_id == kUnknownLabelId ? std::nullopt : std::optional(resolved.label_id);
    // The family gets a copy without the write property, since the write-back is done separately
    // below.
    RankOptions run = options;
    run.write_property.reset();
    KW_ASSIGN_OR_RETURN(table, algorithms::run_rank_family(
                                   *adjacency, engine.graph_workspace_path,
                                   engine.ontology_mode != ir::OntologyMode::kExploratory,
                                   label_id, {resolved.partition}, run));
  }
  // The adjacency read lock ends with the run; the write needs the slot only.
  if (slot) {
    // Only the "score" column is stored. If the write fails, the caller gets the error and not the
    // computed table.
    KW_TRY(write_algorithm_node_property(engine, *slot, label, *options.write_property, *table,
                                         "score"));
  }
  return table;
}

invocation::DescriptorResult<invocation::InvocationDescriptor> prepare_rank_invocation(
    const KnotWright& engine, std::string_view label, const RankOptions& options) {
  using invocation::DescriptorError;
  if (options.write_property) {
    return std::unexpected(
        DescriptorError::invalid("rank write_property is not part of a neutral invocation"));
  }
  const auto engine_failure = [](KwError e) {
    return std::unexpected(DescriptorError::engine(std::move(e)));
  };
  auto resolved = resolve_algorithm_label(engine, label, "rank");
  if (!resolved) return engine_failure(std::move(resolved).error());
  // Held until return, so the fingerprint is computed over the same projection that was prepared
  // under this lock.
  auto shared = engine.adjacency_visibility->lock_shared("adjacency visibility lock poisoned");
  if (!shared) return engine_failure(std::move(shared).error());
  const auto adjacency = algorithm_adjacency_source(engine);
  adjacency->refresh_if_stale();
  const std::optional<uint32_t> label_id =
      resolved->label_id == kUnknownLabelId ? std::nullopt : std::optional(resolved->label_id);
  auto projection = algorithms::prepare_rank_projection(
      *adjacency, engine.graph_workspace_path,
      engine.ontology_mode != ir::OntologyMode::kExploratory, label_id, options);
  if (!projection) return engine_failure(std::move(projection).error());
  auto fingerprint = algorithms::algorithm_projection_fingerprint(*projection);
  if (!fingerprint) return engine_failure(std::move(fingerprint).error());
  // An absent `via` is written as "*", so it encodes the same as an explicit "*".
  invocation::DescriptorParameters parameters;
  parameters.emplace("directed", options.directed);
  parameters.emplace("label", std::string(label));
  parameters.emplace("via", options.via.value_or("*"));
  return invocation::encode_invocation_descriptor(AlgorithmFamily::kRank, options.algorithm,
                                                  *fingerprint, parameters);
}

}  // namespace kw::api
