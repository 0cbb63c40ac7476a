/*
 * Resolves the label, brings the adjacency source up to date and hands both, with the workspace
 * path, to the similar algorithms, whose result is returned unchanged.
 */
#include "api/similar_verb.h"

#include "api/analyst_verbs.h"
#include "exec/adjacency_state.h"

namespace kw::api {

Result<std::shared_ptr<arrow::RecordBatch>> similar(const KnotWright& engine,
                                                    std::string_view label,
                                                    const SimilarOptions& options) {
  KW_ASSIGN_OR_RETURN(const auto resolved, resolve_algorithm_label(engine, label, "similar"));
  // Held until return, so the refresh and the run that reads the adjacency fall under one shared
  // lock.
  KW_ASSIGN_OR_RETURN(const auto shared,
                      engine.adjacency_visibility->lock_shared("adjacency visibility lock poisoned"));
  const auto adjacency = algorithm_adjacency_source(engine);
  adjacency->refresh_if_stale();
  // An unknown label id travels as no id at all, so the sentinel never passes for a real one.
  const algorithms::SimilarSource source{
      *adjacency,
      engine.graph_workspace_path,
      engine.ontology_mode != ir::OntologyMode::kExploratory,
      resolved.label_id == kUnknownLabelId ? std::nullopt : std::optional(resolved.label_id),
      {resolved.partition}};
  return algorithms::run_similar_family(source, options);
}

}  // namespace kw::api
