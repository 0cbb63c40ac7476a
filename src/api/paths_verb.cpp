/*
 * Answers one paths request in stages: selectors are checked against the algorithm, resolved to
 * node UUIDs, and passed with the opened adjacency to the family run. The first failure ends the
 * call, so a bad selector is reported before the read is opened.
 */
#include "api/paths_verb.h"

#include "algorithms/paths_family.h"
#include "api/analyst_verbs.h"
#include "api/verb_helpers.h"
#include "exec/adjacency_state.h"

namespace kw::api {

namespace {

using algorithms::PathsAlgorithm;

bool refuses_positional(PathsAlgorithm a) {
  return a == PathsAlgorithm::kGomoryHuTree || a == PathsAlgorithm::kMinSteinerTree ||
         a == PathsAlgorithm::kPrizeCollectingSteinerTree;
}

Result<std::optional<algorithms::UuidBytes>> resolve_selector(const KnotWright& engine,
                                                              const std::optional<Uuid>& selector) {
  // An absent selector is a success holding an empty optional, which leaves the family run to deal
  // with an omitted endpoint.
  if (!selector) return std::optional<algorithms::UuidBytes>();
  KW_ASSIGN_OR_RETURN(const Uuid found, find_node_uuid(engine, *selector));
  return std::optional<algorithms::UuidBytes>(found.bytes());
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> paths(const KnotWright& engine,
                                                  std::optional<Uuid> source,
                                                  std::optional<Uuid> target,
                                                  const PathsRequest& request) {
  // One selector is enough to refuse: a Gomory-Hu request with only a target fails here, before
  // any node lookup.
  if (refuses_positional(request.algorithm) && (source || target)) {
    return fail(KwError::validation(
        std::string(algorithms::paths_algorithm_name(request.algorithm)) +
        " does not accept positional source or target selectors"));
  }
  // Source goes first, so its error is the one returned when both lookups would fail.
  KW_ASSIGN_OR_RETURN(const auto source_uuid, resolve_selector(engine, source));
  KW_ASSIGN_OR_RETURN(const auto target_uuid, resolve_selector(engine, target));
  KW_ASSIGN_OR_RETURN(const auto read, open_algorithm_read(engine));
  const auto& adjacency = read.adjacency;
  const algorithms::PathsSources sources{*adjacency, engine.graph_workspace_path,
                                         algorithm_typed_edges(engine)};
  return algorithms::run_paths_family(sources, source_uuid, target_uuid, request);
}

}  // namespace kw::api
