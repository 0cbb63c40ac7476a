/*
 * Runs the similar family for one label: the label is resolved, an algorithm read is opened, and
 * the two are combined into the source the family runs on.
 */
#include "api/analyst/similar_verb.h"

#include "api/analyst/analyst_verbs.h"
#include "api/engine/caught_allocation.h"
#include "exec/adjacency/adjacency_state.h"

namespace kw::api {

namespace {

Result<std::shared_ptr<arrow::RecordBatch>> similar_unguarded(const KnotWright& engine,
                                                              std::string_view label,
                                                              const SimilarOptions& options) {
  // Resolved before the read is opened, so a rejected label costs no adjacency work. The last
  // argument is the verb's name.
  KW_ASSIGN_OR_RETURN(const auto resolved, resolve_algorithm_label(engine, label, "similar"));
  KW_ASSIGN_OR_RETURN(const auto read, open_algorithm_read(engine));
  const auto& adjacency = read.adjacency;
  // The adjacency comes from `read`, which stays in scope until the run returns; the label
  // contributes its id and property tables.
  const algorithms::SimilarSource source{
      *adjacency,
      engine.graph_workspace_path,
      algorithm_typed_edges(engine),
      resolved.known_id(),
      resolved.property_tables()};
  return algorithms::run_similar_family(source, options);
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> similar(const KnotWright& engine,
                                                    std::string_view label,
                                                    const SimilarOptions& options) {
  return catching_allocation([&] { return similar_unguarded(engine, label, options); });
}

}  // namespace kw::api
