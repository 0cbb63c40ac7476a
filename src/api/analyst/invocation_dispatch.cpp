/*
 * Turns a prepared descriptor back into a typed request, then either runs it or only computes its
 * projection fingerprint again. Each family handled here has a reader that unpacks the parameters
 * into a call struct and a constant runner that joins this reader to a prepare step and a run
 * step; `run_family` and `reprepare_family` drive that runner. Two switches on the verb choose the
 * runner, one for running and one for fingerprints, and they must route alike. The public entry
 * points wrap unguarded twins in `catching_allocation`. The similar family is also encoded here,
 * so its parameter names must match those its reader asks for.
 */
#include "api/analyst/invocation_dispatch.h"

#include <arrow/api.h>

#include "algorithms/similar/similar_implementations.h"
#include "api/analyst/analyst_verbs.h"
#include "api/engine/caught_allocation.h"
#include "api/analyst/analyze_verb.h"
#include "api/analyst/descriptor_runner.h"
#include "api/analyst/cluster_verb.h"
#include "api/write/write_coordinator.h"
#include "contract/hashing/fingerprint.h"
#include "exec/adjacency/adjacency_state.h"
#include "invocation/descriptor_parameters.h"

namespace kw::api {

namespace {

using namespace descriptor_runner;
using invocation::DescriptorError;
using invocation::DescriptorParameters;
using invocation::DescriptorResult;
using invocation::InvocationDescriptor;

// Rank.

using RankCall = LabelledRequest<RankOptions>;

// Parameters are read one at a time and the first that fails ends the read, so the order of these
// lines decides which error a descriptor with several bad parameters gives.
DescriptorResult<RankCall> read_rank(const InvocationDescriptor& d) {
  RankCall call;
  KW_ASSIGN_OR_RETURN(call.label, required_utf8(d.parameters, "label"));
  KW_ASSIGN_OR_RETURN(call.options.via, required_utf8(d.parameters, "via"));
  drop_wildcard(call.options.via);
  KW_ASSIGN_OR_RETURN(call.options.directed, required_bool(d.parameters, "directed"));
  // The algorithm is a field of the descriptor itself, not an entry in its parameter map, so it is
  // copied apart from the others.
  call.options.algorithm = d.algorithm;
  return call;
}

// The fields are positional: family, message for a descriptor of another family, reader, prepare,
// run. Both lambdas must pass on the same label and options, or the fingerprint would describe
// another request than the one that runs.
constexpr FamilyRunner<RankCall> kRankRunner{
    AlgorithmFamily::kRank,
    "rank dispatch requires a rank descriptor",
    read_rank,
    [](const KnotWright& engine, const RankCall& call) {
      return prepare_rank_invocation(engine, call.label, call.options);
    },
    [](const KnotWright& engine, const RankCall& call) {
      return rank(engine, call.label, call.options);
    },
};

// Cluster.

using ClusterCall = LabelledRequest<ClusterOptions>;

DescriptorResult<ClusterCall> read_cluster(const InvocationDescriptor& d) {
  ClusterCall call;
  KW_ASSIGN_OR_RETURN(call.label, required_utf8(d.parameters, "label"));
  // Optional here, where rank requires it: a cluster descriptor without `via` is still read and
  // the option stays unset.
  KW_ASSIGN_OR_RETURN(call.options.via, optional_utf8(d.parameters, "via"));
  drop_wildcard(call.options.via);
  KW_ASSIGN_OR_RETURN(call.options.vector_property,
                       optional_utf8(d.parameters, "vector_property"));
  KW_ASSIGN_OR_RETURN(call.options.directed, required_bool(d.parameters, "directed"));
  call.options.algorithm = d.algorithm;
  return call;
}

constexpr FamilyRunner<ClusterCall> kClusterRunner{
    AlgorithmFamily::kCluster,
    "cluster dispatch requires a cluster descriptor",
    read_cluster,
    [](const KnotWright& engine, const ClusterCall& call) {
      return prepare_cluster_invocation(engine, call.label, call.options);
    },
    [](const KnotWright& engine, const ClusterCall& call) {
      return cluster(engine, call.label, call.options);
    },
};

// Similar.

using SimilarCall = LabelledRequest<SimilarOptions>;

// Mirrors `prepare_similar_invocation_unguarded`: `label` and `k` are written for every algorithm
// and so are required, while `via` and `vector_property` are written only for some and so are
// optional.
DescriptorResult<SimilarCall> read_similar(const InvocationDescriptor& d) {
  SimilarCall call;
  KW_ASSIGN_OR_RETURN(call.label, required_utf8(d.parameters, "label"));
  KW_ASSIGN_OR_RETURN(call.options.via, optional_utf8(d.parameters, "via"));
  // The encoder below writes "*" when no `via` was given, so the wildcard has to be dropped again
  // before the options are prepared or run.
  drop_wildcard(call.options.via);
  KW_ASSIGN_OR_RETURN(call.options.k, required_u64(d.parameters, "k"));
  KW_ASSIGN_OR_RETURN(call.options.vector_property,
                       optional_utf8(d.parameters, "vector_property"));
  call.options.algorithm = d.algorithm;
  return call;
}

constexpr FamilyRunner<SimilarCall> kSimilarRunner{
    AlgorithmFamily::kSimilar,
    "similar dispatch requires a similarity descriptor",
    read_similar,
    [](const KnotWright& engine, const SimilarCall& call) {
      return prepare_similar_invocation(engine, call.label, call.options);
    },
    [](const KnotWright& engine, const SimilarCall& call) {
      return similar(engine, call.label, call.options);
    },
};

// Analyze (the structural members; an absent label selects every node).

struct AnalyzeCall {
  // Owned by the call, because the verbs take only a view of it.
  std::optional<std::string> label;
  AnalyzeOptions options;

  // The view points into this call's own string, so it must not outlive the call or a change of
  // `label`. An absent label stays absent instead of becoming an empty name.
  std::optional<std::string_view> label_view() const {
    return label ? std::optional<std::string_view>(*label) : std::nullopt;
  }
};

DescriptorResult<AnalyzeCall> read_analyze(const InvocationDescriptor& d) {
  AnalyzeCall call;
  KW_ASSIGN_OR_RETURN(call.label, optional_utf8(d.parameters, "label"));
  KW_ASSIGN_OR_RETURN(call.options.via, required_utf8(d.parameters, "via"));
  drop_wildcard(call.options.via);
  KW_ASSIGN_OR_RETURN(call.options.directed, required_bool(d.parameters, "directed"));
  KW_ASSIGN_OR_RETURN(call.options.weight, optional_utf8(d.parameters, "weight"));
  // Unlike the similar family, a missing `k` is no error here; it reaches the verb as an unset
  // option.
  KW_ASSIGN_OR_RETURN(call.options.k, optional_u64(d.parameters, "k"));
  KW_ASSIGN_OR_RETURN(call.options.partition_property,
                      optional_utf8(d.parameters, "partition_property"));
  call.options.algorithm = d.algorithm;
  return call;
}

constexpr FamilyRunner<AnalyzeCall> kAnalyzeRunner{
    AlgorithmFamily::kAnalyze,
    "analyze dispatch requires an analyze descriptor",
    read_analyze,
    [](const KnotWright& engine, const AnalyzeCall& call) {
      return prepare_analyze_invocation(engine, call.label_view(), call.options);
    },
    [](const KnotWright& engine, const AnalyzeCall& call) {
      return analyze(engine, call.label_view(), call.options);
    },
};

// node2vec, graphsage, fast_random_projection and hashgnn close the analyze catalogue.
constexpr uint8_t kFirstEmbeddingAlgorithm = 29;
// Both bounds are inclusive. An embedding algorithm numbered outside them would be sent to the
// structural analyze runner.
constexpr uint8_t kLastEmbeddingAlgorithm = 32;

// With bounds 29 and 32, algorithms 29 and 32 are embeddings while 28 and 33 are not. Both
// switches below ask this one function, so a request is run and prepared again by the same runner.
bool is_embedding_algorithm(uint8_t algorithm) {
  return algorithm >= kFirstEmbeddingAlgorithm && algorithm <= kLastEmbeddingAlgorithm;
}

}  // namespace

// A direct call to this or one of the next three functions skips the routing by verb and the
// `catching_allocation` wrapper that `invoke_descriptor` adds.
DescriptorBatch run_rank_descriptor(const KnotWright& engine,
                                    const InvocationDescriptor& descriptor) {
  return run_family(engine, descriptor, kRankRunner);
}

DescriptorBatch run_cluster_descriptor(const KnotWright& engine,
                                       const InvocationDescriptor& descriptor) {
  return run_family(engine, descriptor, kClusterRunner);
}

DescriptorBatch run_similar_descriptor(const KnotWright& engine,
                                       const InvocationDescriptor& descriptor) {
  return run_family(engine, descriptor, kSimilarRunner);
}

DescriptorBatch run_analyze_descriptor(const KnotWright& engine,
                                       const InvocationDescriptor& descriptor) {
  return run_family(engine, descriptor, kAnalyzeRunner);
}

namespace {

DescriptorBatch invoke_descriptor_unguarded(const KnotWright& engine,
                                            const InvocationDescriptor& descriptor) {
  switch (descriptor.verb) {
    case AlgorithmFamily::kCluster:
      return run_cluster_descriptor(engine, descriptor);
    case AlgorithmFamily::kSimilar:
      return run_similar_descriptor(engine, descriptor);
    case AlgorithmFamily::kPaths:
      return run_paths_descriptor(engine, descriptor);
    case AlgorithmFamily::kAnalyze:
      // Embeddings share the analyze verb but have their own reader and runner, so the verb alone
      // cannot decide: algorithm 30 goes to the embedding runner, algorithm 12 to the structural
      // one.
      return is_embedding_algorithm(descriptor.algorithm)
                 ? run_embedding_descriptor(engine, descriptor)
                 : run_analyze_descriptor(engine, descriptor);
    // Rank leaves the switch instead of returning, so that it shares the last return with verbs
    // that match no case.
    case AlgorithmFamily::kRank:
      break;
  }
  // Any verb outside the families reaches the rank runner, whose verb check refuses it.
  return run_rank_descriptor(engine, descriptor);
}

}  // namespace

DescriptorBatch invoke_descriptor(const KnotWright& engine,
                                  const InvocationDescriptor& descriptor) {
  return catching_allocation([&] { return invoke_descriptor_unguarded(engine, descriptor); });
}

namespace {

// Follows the same routing as `invoke_descriptor_unguarded`, with prepare steps in place of runs.
// A family added to only one of the two switches would fall through to the rank runner in the
// other.
invocation::DescriptorResult<invocation::Digest32> descriptor_projection_fingerprint_unguarded(
    const KnotWright& engine, const InvocationDescriptor& descriptor) {
  switch (descriptor.verb) {
    case AlgorithmFamily::kCluster:
      return reprepare_family(engine, descriptor, kClusterRunner);
    case AlgorithmFamily::kSimilar:
      return reprepare_family(engine, descriptor, kSimilarRunner);
    case AlgorithmFamily::kPaths:
      return reprepare_paths_descriptor(engine, descriptor);
    case AlgorithmFamily::kAnalyze:
      return is_embedding_algorithm(descriptor.algorithm)
                 ? reprepare_embedding_descriptor(engine, descriptor)
                 : reprepare_family(engine, descriptor, kAnalyzeRunner);
    case AlgorithmFamily::kRank:
      break;
  }
  return reprepare_family(engine, descriptor, kRankRunner);
}

}  // namespace

invocation::DescriptorResult<invocation::Digest32> descriptor_projection_fingerprint(
    const KnotWright& engine, const InvocationDescriptor& descriptor) {
  return catching_allocation([&] {
    return descriptor_projection_fingerprint_unguarded(engine, descriptor);
  });
}

namespace {

DescriptorBatch invoke_descriptor_bytes_unguarded(const KnotWright& engine,
                                                  std::span<const uint8_t> bytes) {
  auto descriptor = invocation::decode_invocation_descriptor(bytes);
  // The error is moved into a new `unexpected` because the two results hold different value types:
  // a descriptor there, a record batch here.
  if (!descriptor) return std::unexpected(std::move(descriptor).error());
  return invoke_descriptor(engine, *descriptor);
}

}  // namespace

DescriptorBatch invoke_descriptor_bytes(const KnotWright& engine,
                                        std::span<const uint8_t> bytes) {
  // This outer wrapper is needed for the decoding, which happens before `invoke_descriptor` sets
  // up its own.
  return catching_allocation([&] { return invoke_descriptor_bytes_unguarded(engine, bytes); });
}

namespace {

// Resolves the label, opens a read, computes the fingerprint and then encodes it with the
// parameters. The label comes first, so a label that fails to resolve is reported before a read is
// opened.
invocation::DescriptorResult<InvocationDescriptor> prepare_similar_invocation_unguarded(
    const KnotWright& engine, std::string_view label, const SimilarOptions& options) {
  auto resolved = resolve_algorithm_label(engine, label, "similar");
  if (!resolved) return engine_failure(std::move(resolved).error());
  auto read = open_algorithm_read(engine);
  if (!read) return engine_failure(std::move(read).error());
  // A reference into `read`, which must therefore stay in scope until the fingerprint has been
  // computed.
  const auto& adjacency = read->adjacency;
  // Gathers what the algorithm reads from three owners: the engine, the open read and the resolved
  // label. The id is passed on as it is, even when the label has none.
  const algorithms::SimilarSource source{
      *adjacency,
      engine.graph_workspace_path,
      algorithm_typed_edges(engine),
      resolved->known_id(),
      resolved->property_tables()};
  auto fingerprint = algorithms::prepare_similar_descriptor(source, options);
  if (!fingerprint) return engine_failure(std::move(fingerprint).error());
  const uint8_t a = options.algorithm;
  // These two flags decide which parameters the descriptor carries. Filtered kNN is in both groups
  // and gets all four; plain kNN gets `k`, `label` and `vector_property`; node similarity gets
  // `k`, `label` and `via`.
  const bool vectors = a == algorithms::kKnnIndex || a == algorithms::kFilteredKnnIndex ||
                       a == algorithms::kCosineIndex;
  const bool relationships = a == algorithms::kNodeSimilarityIndex ||
                             a == algorithms::kFilteredNodeSimilarityIndex ||
                             a == algorithms::kFilteredKnnIndex;
  DescriptorParameters parameters;
  parameters.emplace("k", options.k);
  parameters.emplace("label", std::string(label));
  if (vectors) parameters.emplace("vector_property", options.vector_property.value_or(""));
  // Written only for algorithms that use relationships, so a `via` given to plain kNN leaves no
  // trace in the parameters. An absent one is spelled "*", which `read_similar` passes to
  // `drop_wildcard`.
  if (relationships) parameters.emplace("via", options.via.value_or("*"));
  return invocation::encode_invocation_descriptor(AlgorithmFamily::kSimilar, a, *fingerprint,
                                                  parameters);
}

}  // namespace

invocation::DescriptorResult<InvocationDescriptor> prepare_similar_invocation(
    const KnotWright& engine, std::string_view label, const SimilarOptions& options) {
  return catching_allocation([&] {
    return prepare_similar_invocation_unguarded(engine, label, options);
  });
}

}  // namespace kw::api
