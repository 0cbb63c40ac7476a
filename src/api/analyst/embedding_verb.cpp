/*
 * Runs node embeddings over the engine's graph and prepares the same request as an invocation
 * descriptor. Both paths build one normalised request, check it before touching the graph, then
 * work on a graph source that is valid only inside a callback. The run returns the result table.
 * Preparation takes the resolved settings and projection digest that come back and writes them as
 * named parameters, which the embedding descriptor reader expects to find again.
 */
#include "api/analyst/embedding_verb.h"

#include "algorithms/embeddings/analyze_embedding_options.h"
#include "algorithms/embeddings/embedding_projection.h"
#include "api/analyst/analyst_verbs.h"
#include "api/engine/caught_allocation.h"
#include "exec/adjacency/adjacency_state.h"

namespace kw::api {

namespace {

using invocation::DescriptorError;
using invocation::DescriptorParameters;
using invocation::InvocationDescriptor;

// The member's own option checks, then the embedding road's: the same for a run and for its
// preparation, so a replayed descriptor meets every check a call does.
Status check_embedding_request(const algorithms::EmbeddingRequest& request) {
  algorithms::EmbeddingAnalyzeRequest analyze_request;
  analyze_request.algorithm = request.algorithm;
  // The two request types name the same settings differently, so they are copied field by field; a
  // setting added to one needs its line here to be validated.
  analyze_request.via = request.relationship_type;
  analyze_request.weight = request.weight_property;
  analyze_request.directed = request.directed;
  analyze_request.options = request.options;
  KW_TRY(algorithms::validate_embedding_request(analyze_request));
  // This call gets the request but no graph source, and its status becomes the answer of the whole
  // check. The table is produced separately by run_analyze_embedding.
  return algorithms::run_embedding_algorithm(request);
}

// The graph an embedding reads, under the adjacency read lock held by `read`. A label nobody
// knows keeps its id, which no node carries: it selects no node.
template <typename Run>
auto with_embedding_source(const KnotWright& engine, std::optional<std::string_view> label,
                           Run&& run)
    -> decltype(run(std::declval<const algorithms::EmbeddingGraphSource&>())) {
  std::optional<uint32_t> label_id;
  if (label) {
    KW_ASSIGN_OR_RETURN(const auto resolved, resolve_algorithm_label(engine, *label, "analyze"));
    // Copied even when it is kUnknownLabelId. The source has no separate flag for a given label
    // here, so leaving the id empty would turn an unknown label into no label, which selects every
    // node.
    label_id = resolved.label_id;
  }
  KW_ASSIGN_OR_RETURN(const auto read, open_algorithm_read(engine));
  algorithms::EmbeddingGraphSource source;
  // A raw pointer into what read owns. The source may be used only until run returns, because read
  // and its lock go away with this function.
  source.adjacency = read.adjacency.get();
  source.workspace = engine.graph_workspace_path;
  source.typed_edges = algorithm_typed_edges(engine);
  source.label_id = label_id;
  return run(source);
}

// Makes an owned copy of the label for calls that take a string, keeping an absent label absent.
std::optional<std::string> label_text(std::optional<std::string_view> label) {
  return label ? std::optional<std::string>(*label) : std::nullopt;
}

// The overloads are chosen by the options type. Each key must match the name and kind the replay
// reader asks for, and the seed is left to the caller since every algorithm has one.
void put_options(DescriptorParameters& p, const algorithms::Node2VecOptions& o) {
  p.emplace("dimensions", o.dimensions);
  p.emplace("walk_length", o.walk_length);
  p.emplace("walks_per_node", o.walks_per_node);
  p.emplace("p", o.p);
  p.emplace("q", o.q);
  p.emplace("window_size", o.window_size);
  p.emplace("negative_samples", o.negative_samples);
  p.emplace("epochs", o.epochs);
  p.emplace("learning_rate", o.learning_rate);
}

void put_options(DescriptorParameters& p, const algorithms::GraphSageOptions& o) {
  p.emplace("dimensions", o.dimensions);
  p.emplace("hidden_dimensions", o.hidden_dimensions);
  p.emplace("layers", o.layers);
  // The wrapper marks the value as a u64 list, the kind that required_u64_list expects on replay.
  p.emplace("sample_sizes", invocation::U64List{o.sample_sizes});
  // A fixed value, as the options carry no aggregator to copy; it is the one read_graphsage
  // accepts.
  p.emplace("aggregator", std::string("mean"));
  p.emplace("epochs", o.epochs);
  p.emplace("negative_samples", o.negative_samples);
  p.emplace("learning_rate", o.learning_rate);
  p.emplace("feature_properties", invocation::Utf8List{o.feature_properties});
}

void put_options(DescriptorParameters& p, const algorithms::FastRpOptions& o) {
  p.emplace("dimensions", o.dimensions);
  p.emplace("iteration_weights", invocation::F64List{o.iteration_weights});
  p.emplace("normalization_strength", o.normalization_strength);
  p.emplace("feature_weight", o.feature_weight);
  p.emplace("feature_properties", invocation::Utf8List{o.feature_properties});
}

void put_options(DescriptorParameters& p, const algorithms::HashGnnOptions& o) {
  p.emplace("dimensions", o.dimensions);
  p.emplace("iterations", o.iterations);
  p.emplace("embedding_density", o.embedding_density);
  p.emplace("heterogeneous", o.heterogeneous);
  // Written even when no property is set, because the replay reads this key with required_utf8 and
  // would fail if it were missing.
  p.emplace("node_type_property", o.node_type_property.value_or(""));
  p.emplace("relationship_type_property", o.relationship_type_property.value_or(""));
}

}  // namespace

algorithms::EmbeddingRequest embedding_request(uint8_t analyze_index,
                                               const AnalyzeEmbeddingOptions& options) {
  algorithms::EmbeddingRequest request;
  request.relationship_type = options.via;
  request.weight_property = options.weight;
  request.options = options.options;
  request.algorithm = analyze_index;
  // An explicit choice wins. When absent, GraphSAGE gets false and the other indexes get true:
  // node2vec without a setting runs directed, and node2vec with false stays undirected.
  request.directed = options.directed.value_or(analyze_index != algorithms::kGraphSageIndex);
  return request;
}

namespace {

Result<std::shared_ptr<arrow::RecordBatch>> analyze_embedding_unguarded(
    const KnotWright& engine, std::optional<std::string_view> label, uint8_t analyze_index,
    const AnalyzeEmbeddingOptions& options) {
  const algorithms::EmbeddingRequest request = embedding_request(analyze_index, options);
  // Checking comes before the source is opened, so a bad request fails without resolving the label
  // or taking the read lock.
  KW_TRY(check_embedding_request(request));
  return with_embedding_source(
      engine, label,
      [&](const algorithms::EmbeddingGraphSource& source)
          -> Result<std::shared_ptr<arrow::RecordBatch>> {
        // The lambda spells out its return type because the error path and the table would
        // otherwise deduce differently, and with_embedding_source takes its own return type from
        // it.
        KW_ASSIGN_OR_RETURN(auto result,
                            algorithms::run_analyze_embedding(source, label_text(label), request));
        // The explicit move is needed: a member of a local is not moved implicitly on return, so
        // the shared pointer would be copied.
        return std::move(result.table);
      });
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> analyze_embedding(
    const KnotWright& engine, std::optional<std::string_view> label, uint8_t analyze_index,
    const AnalyzeEmbeddingOptions& options) {
  return catching_allocation([&] {
    return analyze_embedding_unguarded(engine, label, analyze_index, options);
  });
}

namespace {

invocation::DescriptorResult<InvocationDescriptor> prepare_embedding_invocation_unguarded(
    const KnotWright& engine, std::optional<std::string_view> label, uint8_t analyze_index,
    const AnalyzeEmbeddingOptions& options) {
  const auto engine_failure = [](KwError error) {
    return std::unexpected(DescriptorError::engine(std::move(error)));
  };
  const algorithms::EmbeddingRequest request = embedding_request(analyze_index, options);
  // The same request builder and checks as in the run, so a request rejected here would also be
  // rejected there.
  if (auto st = check_embedding_request(request); !st) return engine_failure(std::move(st).error());
  auto prepared = with_embedding_source(
      engine, label, [&](const algorithms::EmbeddingGraphSource& source) {
        // The function in algorithms, not the one of the same name in this namespace. It gets the
        // open source and returns the settings and digest; the read is closed again once
        // with_embedding_source returns.
        return algorithms::prepare_embedding_invocation(source, label_text(label), request);
      });
  if (!prepared) return engine_failure(std::move(prepared).error());
  // Parameters come from the prepared result and not from the caller's options, so defaults
  // already filled in, such as directed, are recorded as definite values. The reference stays
  // valid because prepared lives to the end of the function.
  const auto& texts = prepared->invocation;
  DescriptorParameters parameters;
  parameters.emplace("directed", texts.directed);
  parameters.emplace("label", texts.label.value_or(""));
  parameters.emplace("seed", prepared->seed);
  parameters.emplace("via", texts.relationship_type.value_or("*"));
  parameters.emplace("weight", texts.weight_property.value_or(""));
  // Visits the resolved options and picks the matching put_options overload, so a new embedding
  // algorithm needs an overload here and a reader on the replay side.
  std::visit([&](const auto& o) { put_options(parameters, o); }, prepared->options);
  return invocation::encode_invocation_descriptor(AlgorithmFamily::kAnalyze, analyze_index,
                                                  prepared->projection_digest, parameters);
}

}  // namespace

invocation::DescriptorResult<invocation::InvocationDescriptor> prepare_embedding_invocation(
    const KnotWright& engine, std::optional<std::string_view> label, uint8_t analyze_index,
    const AnalyzeEmbeddingOptions& options) {
  return catching_allocation([&] {
    return prepare_embedding_invocation_unguarded(engine, label, analyze_index, options);
  });
}

}  // namespace kw::api
