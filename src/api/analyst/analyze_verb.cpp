/*
 * Runs an analyze request over the engine's graph, computes the fingerprint of the projection such
 * a run would read, or encodes the request as an invocation descriptor that carries the
 * fingerprint. The run and the fingerprint share one helper that resolves the label, checks the
 * options and opens the adjacency, so both see the same selection. The public functions wrap their
 * unguarded bodies in catching_allocation. Preparing a descriptor goes through the fingerprint
 * call and does not run the analysis.
 */
#include "api/analyst/analyze_verb.h"

#include "api/analyst/analyst_verbs.h"
#include "api/engine/caught_allocation.h"
#include "exec/adjacency/adjacency_state.h"

namespace kw::api {

namespace {

// The return type is spelled as whatever run returns, because the early error returns in the body
// must convert to the same type as the final call.
template <typename Run>
auto with_analyze_projection_inputs(const KnotWright& engine,
                                    std::optional<std::string_view> label,
                                    const AnalyzeOptions& options, Run&& run)
    -> decltype(run(std::declval<const exec::AdjacencyState&>(),
                    algorithms::AnalyzeSelection{})) {
  algorithms::AnalyzeSelection selection;
  if (label) {
    KW_ASSIGN_OR_RETURN(const auto resolved, resolve_algorithm_label(engine, *label, "analyze"));
    // Keeps two cases apart: with no label the selection stays at its defaults, while a label that
    // resolves to kUnknownLabelId sets label_given and leaves label_id alone. Without the flag an
    // unknown label would look like no label at all, which selects every node.
    selection.label_given = true;
    if (resolved.label_id != kUnknownLabelId) selection.label_id = resolved.label_id;
  }
  // A bad request costs nothing: no lock, no adjacency refresh.
  KW_TRY(algorithms::check_analyze_options(options));
  KW_ASSIGN_OR_RETURN(const auto read, open_algorithm_read(engine));
  // Borrowed from read, which stays alive until run has returned, so a callback must not let
  // references into the adjacency escape.
  const auto& adjacency = read.adjacency;
  return run(*adjacency, selection);
}

}  // namespace

namespace {

Result<std::shared_ptr<arrow::RecordBatch>> analyze_unguarded(const KnotWright& engine,
                                                              std::optional<std::string_view> label,
                                                              const AnalyzeOptions& options) {
  return with_analyze_projection_inputs(
      engine, label, options,
      [&](const exec::AdjacencyState& adjacency, algorithms::AnalyzeSelection selection) {
        return algorithms::run_analyze_family(adjacency, engine.graph_workspace_path,
                                              algorithm_typed_edges(engine), selection, options);
      });
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> analyze(const KnotWright& engine,
                                                    std::optional<std::string_view> label,
                                                    const AnalyzeOptions& options) {
  return catching_allocation([&] { return analyze_unguarded(engine, label, options); });
}

namespace {

Result<Sha256Digest> analyze_fingerprint_unguarded(const KnotWright& engine,
                                                   std::optional<std::string_view> label,
                                                   const AnalyzeOptions& options) {
  return with_analyze_projection_inputs(
      engine, label, options,
      [&](const exec::AdjacencyState& adjacency, algorithms::AnalyzeSelection selection) {
        return algorithms::fingerprint_analyze_projection(
            adjacency, engine.graph_workspace_path, algorithm_typed_edges(engine), selection,
            options);
      });
}

}  // namespace

Result<Sha256Digest> analyze_fingerprint(const KnotWright& engine,
                                         std::optional<std::string_view> label,
                                         const AnalyzeOptions& options) {
  return catching_allocation([&] { return analyze_fingerprint_unguarded(engine, label, options); });
}

namespace {

invocation::DescriptorResult<invocation::InvocationDescriptor>
prepare_analyze_invocation_unguarded(const KnotWright& engine,
                                     std::optional<std::string_view> label,
                                     const AnalyzeOptions& options) {
  using invocation::DescriptorError;
  // The fingerprint step reports a KwError, so its failure is wrapped as an engine error to fit
  // the descriptor's own error type.
  auto fingerprint = analyze_fingerprint(engine, label, options);
  if (!fingerprint) return std::unexpected(DescriptorError::engine(std::move(fingerprint).error()));
  invocation::DescriptorParameters parameters;
  parameters.emplace("directed", options.directed);
  // directed and via are written in every case, the other options only when set. With label
  // Person, k 3 and no via, the keys are directed, via as "*", label and k; weight and
  // partition_property do not appear.
  parameters.emplace("via", options.via.value_or("*"));
  if (label) parameters.emplace("label", std::string(*label));
  if (options.weight) parameters.emplace("weight", *options.weight);
  if (options.k) parameters.emplace("k", *options.k);
  if (options.partition_property) {
    parameters.emplace("partition_property", *options.partition_property);
  }
  return invocation::encode_invocation_descriptor(AlgorithmFamily::kAnalyze, options.algorithm,
                                                  *fingerprint, parameters);
}

}  // namespace

invocation::DescriptorResult<invocation::InvocationDescriptor> prepare_analyze_invocation(
    const KnotWright& engine, std::optional<std::string_view> label, const AnalyzeOptions& options) {
  return catching_allocation([&] {
    return prepare_analyze_invocation_unguarded(engine, label, options);
  });
}

}  // namespace kw::api
