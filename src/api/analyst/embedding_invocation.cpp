/*
 * Replays stored embedding descriptors by turning their parameters back into an embedding call and
 * passing it to the shared family runner. The algorithm index picks one of four option readers,
 * after which the settings common to all four are read. The resulting call feeds both the repeated
 * preparation and the run, so the fingerprint check covers the request that is executed. The
 * parameter names must stay in step with those written when the descriptor is prepared.
 */
#include "algorithms/embeddings/embedding_options.h"
#include "api/analyst/descriptor_runner.h"
#include "api/analyst/embedding_verb.h"

namespace kw::api {

namespace {

using namespace descriptor_runner;

// The request type for the family runner: everything that preparation and run need, with the label
// and options owned here.
struct EmbeddingCall {
  std::optional<std::string> label;
  uint8_t algorithm = 0;
  AnalyzeEmbeddingOptions options;

  // The view points into this object's label and is valid only while the call lives and its label
  // is unchanged. Both branches must be optionals for the conditional to have one type.
  std::optional<std::string_view> label_view() const {
    return label ? std::optional<std::string_view>(*label) : std::nullopt;
  }
};

// In the descriptor an absent text is the empty text.
std::optional<std::string> none_when_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Reads the keys that the Node2VecOptions overload of put_options writes. Every key is required,
// so a missing one fails the replay and does not fall back to the default in the options struct.
DescriptorResult<algorithms::EmbeddingOptions> read_node2vec(const DescriptorParameters& p,
                                                             uint64_t seed) {
  algorithms::Node2VecOptions o;
  // The seed is common to all four algorithms, so read_embedding reads it once and passes it in.
  o.seed = seed;
  KW_ASSIGN_OR_RETURN(o.dimensions, required_u64(p, "dimensions"));
  KW_ASSIGN_OR_RETURN(o.walk_length, required_u64(p, "walk_length"));
  KW_ASSIGN_OR_RETURN(o.walks_per_node, required_u64(p, "walks_per_node"));
  KW_ASSIGN_OR_RETURN(o.p, required_f64(p, "p"));
  KW_ASSIGN_OR_RETURN(o.q, required_f64(p, "q"));
  KW_ASSIGN_OR_RETURN(o.window_size, required_u64(p, "window_size"));
  KW_ASSIGN_OR_RETURN(o.negative_samples, required_u64(p, "negative_samples"));
  KW_ASSIGN_OR_RETURN(o.epochs, required_u64(p, "epochs"));
  KW_ASSIGN_OR_RETURN(o.learning_rate, required_f64(p, "learning_rate"));
  return o;
}

DescriptorResult<algorithms::EmbeddingOptions> read_graphsage(const DescriptorParameters& p,
                                                              uint64_t seed) {
  KW_ASSIGN_OR_RETURN(const auto aggregator, required_utf8(p, "aggregator"));
  // The options read here have no place for the aggregator, and preparation writes only "mean".
  // Another name is rejected outright, since ignoring it would run something other than what the
  // descriptor asks for.
  if (aggregator != "mean") {
    return std::unexpected(DescriptorError::invalid("unsupported GraphSAGE aggregator " +
                                                    quote_literal(aggregator)));
  }
  algorithms::GraphSageOptions o;
  o.seed = seed;
  KW_ASSIGN_OR_RETURN(o.dimensions, required_u64(p, "dimensions"));
  KW_ASSIGN_OR_RETURN(o.hidden_dimensions, required_u64(p, "hidden_dimensions"));
  KW_ASSIGN_OR_RETURN(o.layers, required_u64(p, "layers"));
  KW_ASSIGN_OR_RETURN(o.sample_sizes, required_u64_list(p, "sample_sizes"));
  KW_ASSIGN_OR_RETURN(o.epochs, required_u64(p, "epochs"));
  KW_ASSIGN_OR_RETURN(o.negative_samples, required_u64(p, "negative_samples"));
  KW_ASSIGN_OR_RETURN(o.learning_rate, required_f64(p, "learning_rate"));
  KW_ASSIGN_OR_RETURN(o.feature_properties, required_utf8_list(p, "feature_properties"));
  return o;
}

DescriptorResult<algorithms::EmbeddingOptions> read_fast_rp(const DescriptorParameters& p,
                                                            uint64_t seed) {
  algorithms::FastRpOptions o;
  o.seed = seed;
  KW_ASSIGN_OR_RETURN(o.dimensions, required_u64(p, "dimensions"));
  // A list of doubles, stored under one key and read back whole; its length is not checked here.
  KW_ASSIGN_OR_RETURN(o.iteration_weights, required_f64_list(p, "iteration_weights"));
  KW_ASSIGN_OR_RETURN(o.normalization_strength, required_f64(p, "normalization_strength"));
  KW_ASSIGN_OR_RETURN(o.feature_weight, required_f64(p, "feature_weight"));
  KW_ASSIGN_OR_RETURN(o.feature_properties, required_utf8_list(p, "feature_properties"));
  return o;
}

DescriptorResult<algorithms::EmbeddingOptions> read_hashgnn(const DescriptorParameters& p,
                                                            uint64_t seed) {
  algorithms::HashGnnOptions o;
  o.seed = seed;
  KW_ASSIGN_OR_RETURN(o.dimensions, required_u64(p, "dimensions"));
  KW_ASSIGN_OR_RETURN(o.iterations, required_u64(p, "iterations"));
  KW_ASSIGN_OR_RETURN(o.embedding_density, required_f64(p, "embedding_density"));
  KW_ASSIGN_OR_RETURN(o.heterogeneous, required_bool(p, "heterogeneous"));
  KW_ASSIGN_OR_RETURN(auto node_type, required_utf8(p, "node_type_property"));
  // The key itself is required even when no property was chosen: absence is expressed by an empty
  // text, not by a missing parameter.
  o.node_type_property = none_when_empty(std::move(node_type));
  KW_ASSIGN_OR_RETURN(auto relationship_type, required_utf8(p, "relationship_type_property"));
  o.relationship_type_property = none_when_empty(std::move(relationship_type));
  return o;
}

DescriptorResult<EmbeddingCall> read_embedding(const InvocationDescriptor& d) {
  const auto& p = d.parameters;
  // Read before the algorithm is looked at, so a descriptor without a seed fails on the seed even
  // if its algorithm is not an embedding.
  KW_ASSIGN_OR_RETURN(const uint64_t seed, required_u64(p, "seed"));
  EmbeddingCall call;
  call.algorithm = d.algorithm;
  switch (d.algorithm) {
    case algorithms::kNode2VecIndex: {
      KW_ASSIGN_OR_RETURN(call.options.options, read_node2vec(p, seed));
      break;
    }
    case algorithms::kGraphSageIndex: {
      KW_ASSIGN_OR_RETURN(call.options.options, read_graphsage(p, seed));
      break;
    }
    case algorithms::kFastRpIndex: {
      KW_ASSIGN_OR_RETURN(call.options.options, read_fast_rp(p, seed));
      break;
    }
    case algorithms::kHashGnnIndex: {
      KW_ASSIGN_OR_RETURN(call.options.options, read_hashgnn(p, seed));
      break;
    }
    default:
      // Embeddings share the analyze verb with other algorithms, so a descriptor can pass the
      // runner's verb check and still be rejected here.
      return std::unexpected(DescriptorError::invalid("descriptor is not an embedding algorithm"));
  }
  KW_ASSIGN_OR_RETURN(auto label, required_utf8(p, "label"));
  call.label = none_when_empty(std::move(label));
  KW_ASSIGN_OR_RETURN(call.options.via, required_utf8(p, "via"));
  // The recorded "*" becomes an absent via again, which is what the original call held, so
  // preparing once more writes the same parameter.
  drop_wildcard(call.options.via);
  KW_ASSIGN_OR_RETURN(auto weight, required_utf8(p, "weight"));
  call.options.weight = none_when_empty(std::move(weight));
  // Sets the optional explicitly, so a replay uses the recorded direction and never the
  // per-algorithm default in embedding_request.
  KW_ASSIGN_OR_RETURN(call.options.directed, required_bool(p, "directed"));
  return call;
}

// Prepare and run receive identical arguments from one call. Changing one lambda without the other
// would let the fingerprint approve a different request from the one that runs.
constexpr FamilyRunner<EmbeddingCall> kEmbeddingRunner{
    AlgorithmFamily::kAnalyze,
    "embedding dispatch requires an analyze descriptor",
    read_embedding,
    [](const KnotWright& engine, const EmbeddingCall& call) {
      return prepare_embedding_invocation(engine, call.label_view(), call.algorithm, call.options);
    },
    [](const KnotWright& engine, const EmbeddingCall& call) {
      return analyze_embedding(engine, call.label_view(), call.algorithm, call.options);
    },
};

}  // namespace

DescriptorBatch run_embedding_descriptor(const KnotWright& engine,
                                         const invocation::InvocationDescriptor& descriptor) {
  return run_family(engine, descriptor, kEmbeddingRunner);
}

invocation::DescriptorResult<invocation::Digest32> reprepare_embedding_descriptor(
    const KnotWright& engine, const invocation::InvocationDescriptor& descriptor) {
  return reprepare_family(engine, descriptor, kEmbeddingRunner);
}

}  // namespace kw::api
