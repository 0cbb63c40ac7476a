/*
 * Checks an embedding request and turns it into a validated copy, or into a validation error that
 * says which rule was broken. Validation first confirms that the algorithm position and the option
 * set belong together, then checks the two selectors, then visits the option variant to run the
 * checks of that one algorithm. The first failure ends the run of checks, so their order decides
 * which message a caller sees when several rules are broken. Names, versions and positions all
 * rest on the position constants and on the order of the variant's alternatives.
 */
#include "algorithms/embeddings/embedding_options.h"

#include <array>
#include <cmath>
#include <set>

#include "algorithms/analyze/analyze_catalogue.h"
#include "algorithms/framework/message_format.h"
#include "cypher/char_class.h"

namespace kw::algorithms {

namespace {

// Entries must be lower case, because names are folded to lower case before they are compared with
// these.
constexpr std::array<std::string_view, 6> kKnowledgeLayerFields = {
    "as_of", "belief", "evidence", "provenance", "hypothesis", "valid_time"};

// An empty string counts as blank, as does one made only of Unicode spaces.
bool is_blank(std::string_view text) { return cypher::trim_unicode_space(text).empty(); }

// The selector checks shared by `via` and `weight`.
Status check_selector(const std::optional<std::string>& value, std::string_view subject) {
  // An absent selector passes; only one that is present must name something usable.
  if (!value) return {};
  if (is_blank(*value)) return embedding_invalid(std::string(subject) + " must be nonblank");
  if (is_knowledge_layer_field(*value)) {
    return embedding_invalid(std::string(subject) + " cannot select knowledge-layer field " +
                             *value);
  }
  return {};
}

Status check_dimensions(uint64_t value, uint64_t limit) {
  // Both ends are allowed: with a limit of 4096, 1 and 4096 pass while 0 and 4097 fail.
  if (value < 1 || value > limit) {
    return embedding_invalid(
        format_message("embedding dimensions must be between 1 and {}", limit));
  }
  return {};
}

Status check_positive_count(std::string_view algorithm, std::string_view option, uint64_t value) {
  if (value == 0) {
    return embedding_invalid(format_message("{} {} must be greater than zero", algorithm, option));
  }
  return {};
}

Status check_positive_finite(std::string_view algorithm, std::string_view option, double value) {
  // Refuses NaN and both infinities as well as zero and negative values.
  if (!std::isfinite(value) || !(value > 0.0)) {
    return embedding_invalid(
        format_message("{} {} must be finite and positive", algorithm, option));
  }
  return {};
}

Status check_node2vec(const Node2VecOptions& o) {
  KW_TRY(check_dimensions(o.dimensions, 4096));
  const std::pair<std::string_view, uint64_t> counts[] = {
      {"walk_length", o.walk_length},       {"walks_per_node", o.walks_per_node},
      {"window_size", o.window_size},       {"negative_samples", o.negative_samples},
      {"epochs", o.epochs}};
  // The table order is the order of checking, so a request with both `walk_length` and `epochs` at
  // 0 is told about `walk_length`.
  for (const auto& [name, value] : counts) KW_TRY(check_positive_count("node2vec", name, value));
  const std::pair<std::string_view, double> reals[] = {
      {"p", o.p}, {"q", o.q}, {"learning_rate", o.learning_rate}};
  for (const auto& [name, value] : reals) KW_TRY(check_positive_finite("node2vec", name, value));
  return {};
}

Status check_graphsage(const GraphSageOptions& o, const EmbeddingRequest& request) {
  // A request is directed by default, so a GraphSAGE caller has to clear the flag explicitly.
  if (request.directed) return embedding_invalid("graphsage requires directed=false");
  if (request.weight_property)
    return embedding_invalid("graphsage does not accept an edge weight property");
  KW_TRY(check_dimensions(o.dimensions, 4096));
  KW_TRY(check_dimensions(o.hidden_dimensions, 4096));
  const std::pair<std::string_view, uint64_t> counts[] = {
      {"layers", o.layers}, {"epochs", o.epochs}, {"negative_samples", o.negative_samples}};
  for (const auto& [name, value] : counts) KW_TRY(check_positive_count("graphsage", name, value));
  KW_TRY(check_positive_finite("graphsage", "learning_rate", o.learning_rate));
  // There is one sample size per layer. The defaults agree, with 2 layers and sizes 25 and 10;
  // raising `layers` to 3 alone is refused until a third size is added.
  if (o.sample_sizes.size() != o.layers) {
    return embedding_invalid("graphsage sample_sizes length must equal layers");
  }
  for (uint64_t size : o.sample_sizes) {
    if (size == 0) return embedding_invalid("graphsage sample_sizes must all be greater than zero");
  }
  // The list is required here and its default is empty, so default GraphSAGE options do not pass
  // without feature properties.
  return validate_property_name_list("graphsage feature_properties", o.feature_properties, true);
}

Status check_fastrp(const FastRpOptions& o) {
  KW_TRY(check_dimensions(o.dimensions, 4096));
  if (o.iteration_weights.empty() || o.iteration_weights.size() > 65) {
    return embedding_invalid("fast_random_projection requires 1 to 65 iteration_weights");
  }
  // Single zero weights are fine, as in the default 0, 1, 1; only a list with nothing but zeros is
  // refused. -0.0 counts as zero.
  bool any_nonzero = false;
  for (double w : o.iteration_weights) {
    if (!std::isfinite(w)) {
      return embedding_invalid("fast_random_projection iteration_weights must be finite");
    }
    any_nonzero = any_nonzero || w != 0.0;
  }
  if (!any_nonzero)
    return embedding_invalid("fast_random_projection iteration_weights cannot all be zero");
  // Any finite strength passes, including zero and negative values.
  if (!std::isfinite(o.normalization_strength)) {
    return embedding_invalid("fast_random_projection normalization_strength must be finite");
  }
  if (!std::isfinite(o.feature_weight) || o.feature_weight < 0.0) {
    return embedding_invalid(
        "fast_random_projection feature_weight must be finite and nonnegative");
  }
  KW_TRY(validate_property_name_list("fast_random_projection feature_properties",
                                     o.feature_properties, false));
  // The rule runs one way: a positive weight needs properties, but properties with a weight of 0
  // are accepted.
  if (o.feature_weight > 0.0 && o.feature_properties.empty()) {
    return embedding_invalid(
        "fast_random_projection positive feature_weight requires feature_properties");
  }
  return {};
}

// Absence passes here, since whether the property is needed depends on the mode; `check_hashgnn`
// decides that.
Status check_type_property(const std::optional<std::string>& value, std::string_view subject) {
  if (!value) return {};
  if (is_blank(*value)) return embedding_invalid(std::string(subject) + " must be nonblank");
  if (is_knowledge_layer_field(*value)) {
    return embedding_invalid(std::string(subject) + " cannot select knowledge-layer field " +
                             *value);
  }
  return {};
}

Status check_hashgnn(const HashGnnOptions& o, const EmbeddingRequest& request) {
  if (request.weight_property)
    return embedding_invalid("hashgnn does not accept an edge weight property");
  KW_TRY(check_dimensions(o.dimensions, 8192));
  // Zero iterations are accepted.
  if (o.iterations > 64) return embedding_invalid("hashgnn iterations must be at most 64");
  if (!std::isfinite(o.embedding_density) || !(o.embedding_density > 0.0) ||
      o.embedding_density > 1.0) {
    return embedding_invalid("hashgnn embedding_density must be finite and in (0, 1]");
  }
  // The two type properties go with the mode: heterogeneous needs both, homogeneous takes neither.
  // A blank or reserved name is reported before a missing one.
  if (o.heterogeneous) {
    KW_TRY(check_type_property(o.node_type_property, "hashgnn node_type_property"));
    KW_TRY(check_type_property(o.relationship_type_property,
                               "hashgnn relationship_type_property"));
    if (!o.node_type_property || !o.relationship_type_property) {
      return embedding_invalid(
          "heterogeneous hashgnn requires node_type_property and "
          "relationship_type_property");
    }
  } else if (o.node_type_property || o.relationship_type_property) {
    return embedding_invalid("homogeneous hashgnn does not accept type properties");
  }
  return {};
}

}  // namespace

bool is_embedding_algorithm(uint8_t algorithm) {
  // The range test needs the four positions to stay contiguous, with node2vec first and HashGNN
  // last.
  return algorithm >= kNode2VecIndex && algorithm <= kHashGnnIndex;
}

std::string embedding_algorithm_name(uint8_t algorithm) {
  switch (algorithm) {
    case kNode2VecIndex:
      return "node2vec";
    case kGraphSageIndex:
      return "graphsage";
    case kFastRpIndex:
      return "fast_random_projection";
    case kHashGnnIndex:
      return "hashgnn";
    default:
      return {};
  }
}

std::string_view embedding_algorithm_version(uint8_t algorithm) {
  switch (algorithm) {
    case kNode2VecIndex:
      return "node2vec-v1";
    case kGraphSageIndex:
      return "graphsage-unsupervised-v1";
    case kFastRpIndex:
      return "fastrp-v1";
    case kHashGnnIndex:
      return "hashgnn-v1";
    default:
      return {};
  }
}

uint8_t embedding_options_algorithm(const EmbeddingOptions& options) {
  // The variant's alternatives must stay in the order of the position constants. `FastRpOptions`
  // is alternative 2, so it gives 29 + 2 = 31, which is `kFastRpIndex`.
  return static_cast<uint8_t>(kNode2VecIndex + options.index());
}

uint64_t embedding_dimensions(const EmbeddingOptions& options) {
  // Every option struct must have a `dimensions` member of the same type, because std::visit needs
  // one return type for all alternatives.
  return std::visit([](const auto& o) { return o.dimensions; }, options);
}

uint64_t embedding_seed(const EmbeddingOptions& options) {
  return std::visit([](const auto& o) { return o.seed; }, options);
}

std::unexpected<KwError> embedding_invalid(std::string message) {
  return fail(KwError::validation(std::move(message)));
}

bool is_knowledge_layer_field(std::string_view name) {
  // Trimming and folding make " As_Of " match "as_of". Only ASCII letters are folded; other bytes
  // are compared as they are.
  std::string folded(cypher::trim_unicode_space(name));
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view field : kKnowledgeLayerFields) {
    if (folded == field) return true;
  }
  return false;
}

Status validate_property_name_list(std::string_view list_name,
                                   const std::vector<std::string>& names, bool required) {
  const std::string n(list_name);
  if (required && names.empty()) return embedding_invalid(n + " must be a non-empty ordered list");
  // The views point into `names`, which outlives the set, so no name is copied.
  std::set<std::string_view> seen;
  for (const std::string& name : names) {
    if (is_blank(name)) return embedding_invalid(n + " cannot contain blank names");
    if (is_knowledge_layer_field(name)) {
      return embedding_invalid(n + " cannot select knowledge-layer field " + name);
    }
    // Duplicates are found by exact bytes, so "Age" and "age" may stand in the same list.
    if (!seen.insert(name).second) return embedding_invalid(n + " cannot contain duplicate names");
  }
  return {};
}

Result<ValidatedEmbeddingRequest> validate_embedding_options(const EmbeddingRequest& request) {
  if (!is_embedding_algorithm(request.algorithm)) {
    return embedding_invalid(std::string(analyze_algorithm_name(request.algorithm)) +
                             " is not an embedding algorithm");
  }
  const std::string name(analyze_algorithm_name(request.algorithm));
  // `algorithm` and `options` are set separately and can disagree. Position 31 with
  // `GraphSageOptions` gives 30 here and is refused.
  if (embedding_options_algorithm(request.options) != request.algorithm) {
    return embedding_invalid(name + " received options for another embedding algorithm");
  }
  KW_TRY(check_selector(request.relationship_type, "relationship type"));
  KW_TRY(check_selector(request.weight_property, "edge weight property"));
  // The last branch takes whatever type is left, now `HashGnnOptions`; a new alternative needs a
  // branch of its own. GraphSAGE and HashGNN also get the request, because they restrict its
  // direction or weight.
  KW_TRY(std::visit(
      [&](const auto& o) -> Status {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, Node2VecOptions>) {
          return check_node2vec(o);
        } else if constexpr (std::is_same_v<T, GraphSageOptions>) {
          return check_graphsage(o, request);
        } else if constexpr (std::is_same_v<T, FastRpOptions>) {
          return check_fastrp(o);
        } else {
          return check_hashgnn(o, request);
        }
      },
      request.options));
  // Strings are copied as given, with surrounding spaces kept. The position is not carried over,
  // but `embedding_options_algorithm` recovers it from the options.
  ValidatedEmbeddingRequest out;
  out.relationship_type = request.relationship_type;
  out.weight_property = request.weight_property;
  out.options = request.options;
  out.algorithm_version = std::string(embedding_algorithm_version(request.algorithm));
  out.directed = request.directed;
  return out;
}

Status run_embedding_algorithm(const EmbeddingRequest& request) {
  // Passes on the validation status and drops the validated copy.
  KW_TRY(validate_embedding_options(request));
  return {};
}

}  // namespace kw::algorithms
