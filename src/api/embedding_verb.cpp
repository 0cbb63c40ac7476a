/*
 * Runs one embedding algorithm over the graph, for one label or with no label filter, and returns
 * its table. The options become a single request, which goes through `run_embedding_algorithm`
 * before the label is resolved or the graph is opened, so a failure there costs neither.
 */
#include "api/embedding_verb.h"

#include "algorithms/embedding_projection.h"
#include "api/analyst_verbs.h"
#include "exec/adjacency_state.h"

namespace kw::api {

algorithms::EmbeddingRequest embedding_request(uint8_t analyze_index,
                                               const AnalyzeEmbeddingOptions& options) {
  algorithms::EmbeddingRequest request;
  request.relationship_type = options.via;
  request.weight_property = options.weight;
  request.options = options.options;
  request.algorithm = analyze_index;
  // An unset direction depends on the algorithm: GraphSage runs undirected, any other index
  // directed. A set value wins in both cases.
  request.directed = options.directed.value_or(analyze_index != algorithms::kGraphSageIndex);
  return request;
}

Result<std::shared_ptr<arrow::RecordBatch>> analyze_embedding(
    const KnotWright& engine, std::optional<std::string_view> label, uint8_t analyze_index,
    const AnalyzeEmbeddingOptions& options) {
  const algorithms::EmbeddingRequest request = embedding_request(analyze_index, options);
  KW_TRY(algorithms::run_embedding_algorithm(request));
  std::optional<uint32_t> label_id;
  if (label) {
    KW_ASSIGN_OR_RETURN(const auto resolved, resolve_algorithm_label(engine, *label, "analyze"));
    // A label nobody knows keeps its id, which no node carries: it selects no node.
    label_id = resolved.label_id;
  }
  KW_ASSIGN_OR_RETURN(const auto read, open_algorithm_read(engine));
  const auto& adjacency = read.adjacency;
  algorithms::EmbeddingGraphSource source;
  // A borrowed pointer: `read` has to stay alive until the run below returns.
  source.adjacency = adjacency.get();
  source.workspace = engine.graph_workspace_path;
  source.typed_edges = algorithm_typed_edges(engine);
  source.label_id = label_id;
  const auto text = label ? std::optional<std::string>(*label) : std::nullopt;
  KW_ASSIGN_OR_RETURN(auto result, algorithms::run_analyze_embedding(source, text, request));
  return std::move(result.table);
}

}  // namespace kw::api
