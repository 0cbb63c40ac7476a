/*
 * Checks an embedding request before it is run and supplies default options per algorithm number.
 * Validation first matches the algorithm number to the option alternative held in the variant,
 * then checks the shared selector names, then dispatches to the checks of that one algorithm. The
 * checks stop at the first failure, so their order decides which message a caller sees when
 * several settings are bad. Nothing in the request is changed or trimmed; the helpers return a
 * status alone.
 */
#include "algorithms/embeddings/analyze_embedding_options.h"

#include <array>
#include <cmath>
#include <set>

#include "algorithms/analyze/analyze_catalogue.h"

namespace kw::algorithms {

namespace {

KwError analyze_invalid(std::string message) { return KwError::validation(std::move(message)); }

// The result is a view into the argument, so it must not outlive that text. For "  as_of " the
// first nonblank is at 2 and the last at 6, giving a length of 5.
std::string_view trim_blank(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kBlank);
  // All-blank and empty input must leave here, because substr with npos as its start would throw.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Matching ignores surrounding blanks and ASCII case, so " Valid_Time " is recognised as
// valid_time. Letters outside A to Z are left alone, which keeps the result independent of the
// locale.
bool is_knowledge_field(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kFields = {
      "as_of", "belief", "evidence", "provenance", "hypothesis", "valid_time"};
  std::string lowered(trim_blank(name));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto field : kFields) {
    if (lowered == field) return true;
  }
  return false;
}

// An absent value passes, so a caller that requires the name must test for its presence itself, as
// the heterogeneous HashGNN check does.
Status check_name(std::string_view subject, const std::optional<std::string>& value) {
  if (!value) return ok();
  if (trim_blank(*value).empty())
    return fail(analyze_invalid(std::string(subject) + " must be nonblank"));
  if (is_knowledge_field(*value)) {
    return fail(
        analyze_invalid(std::string(subject) + " cannot select knowledge-layer field " + *value));
  }
  return ok();
}

Status analyze_check_dimensions(uint64_t value, uint64_t limit) {
  if (value < 1 || value > limit) {
    return fail(
        analyze_invalid("embedding dimensions must be between 1 and " + std::to_string(limit)));
  }
  return ok();
}

Status check_positive(std::string_view algorithm, std::string_view option, uint64_t value) {
  if (value == 0) {
    return fail(analyze_invalid(std::string(algorithm) + " " + std::string(option) +
                                " must be greater than zero"));
  }
  return ok();
}

Status analyze_check_positive_finite(std::string_view algorithm, std::string_view option,
                                     double value) {
  // The finiteness test rejects NaN and both infinities; the second test rejects zero and negative
  // values.
  if (!std::isfinite(value) || !(value > 0.0)) {
    return fail(analyze_invalid(std::string(algorithm) + " " + std::string(option) +
                                " must be finite and positive"));
  }
  return ok();
}

// An empty list passes unless required is set. The parameter list is the label that starts each
// message, not the names themselves.
Status check_name_list(const std::string& list, const std::vector<std::string>& names,
                       bool required) {
  if (required && names.empty())
    return fail(analyze_invalid(list + " must be a non-empty ordered list"));
  std::set<std::string> seen;
  for (const auto& name : names) {
    if (trim_blank(name).empty())
      return fail(analyze_invalid(list + " cannot contain blank names"));
    if (is_knowledge_field(name)) {
      return fail(analyze_invalid(list + " cannot select knowledge-layer field " + name));
    }
    // Duplicates are compared on the exact text, unlike the knowledge-field test: "age" and "Age"
    // count as two names, and so do "age" and "age ".
    if (!seen.insert(name).second)
      return fail(analyze_invalid(list + " cannot contain duplicate names"));
  }
  return ok();
}

Status analyze_check_node2vec(const Node2VecOptions& o) {
  KW_TRY(analyze_check_dimensions(o.dimensions, 4096));
  const std::pair<std::string_view, uint64_t> counts[] = {
      {"walk_length", o.walk_length}, {"walks_per_node", o.walks_per_node},
      {"window_size", o.window_size}, {"negative_samples", o.negative_samples},
      {"epochs", o.epochs}};
  // The table order is the reporting order: if both walk_length and epochs are zero, the message
  // names walk_length.
  for (const auto& [name, value] : counts) KW_TRY(check_positive("node2vec", name, value));
  KW_TRY(analyze_check_positive_finite("node2vec", "p", o.p));
  KW_TRY(analyze_check_positive_finite("node2vec", "q", o.q));
  return analyze_check_positive_finite("node2vec", "learning_rate", o.learning_rate);
}

Status analyze_check_graphsage(const EmbeddingAnalyzeRequest& request, const GraphSageOptions& o) {
  if (request.directed) return fail(analyze_invalid("graphsage requires directed=false"));
  if (request.weight)
    return fail(analyze_invalid("graphsage does not accept an edge weight property"));
  KW_TRY(analyze_check_dimensions(o.dimensions, 4096));
  KW_TRY(analyze_check_dimensions(o.hidden_dimensions, 4096));
  KW_TRY(check_positive("graphsage", "layers", o.layers));
  KW_TRY(check_positive("graphsage", "epochs", o.epochs));
  KW_TRY(check_positive("graphsage", "negative_samples", o.negative_samples));
  KW_TRY(analyze_check_positive_finite("graphsage", "learning_rate", o.learning_rate));
  // Each layer takes one sample size, so layers = 2 with sizes {25, 10} passes and {25} is
  // refused.
  if (o.sample_sizes.size() != o.layers) {
    return fail(analyze_invalid("graphsage sample_sizes length must equal layers"));
  }
  for (const uint64_t size : o.sample_sizes) {
    if (size == 0)
      return fail(analyze_invalid("graphsage sample_sizes must all be greater than zero"));
  }
  // The list is required here, whereas fast_random_projection accepts an empty one when its
  // feature weight is zero.
  return check_name_list("graphsage feature_properties", o.feature_properties, true);
}

Status check_fast_rp(const FastRpOptions& o) {
  KW_TRY(analyze_check_dimensions(o.dimensions, 4096));
  if (o.iteration_weights.empty() || o.iteration_weights.size() > 65) {
    return fail(analyze_invalid("fast_random_projection requires 1 to 65 iteration_weights"));
  }
  bool any_nonzero = false;
  for (const double w : o.iteration_weights) {
    if (!std::isfinite(w)) {
      return fail(analyze_invalid("fast_random_projection iteration_weights must be finite"));
    }
    // Single zeros and negative weights are allowed as long as one entry is nonzero: {0, 0, 1}
    // passes and {0, 0} does not. Negative zero compares equal to 0.0, so it counts as zero.
    any_nonzero = any_nonzero || w != 0.0;
  }
  if (!any_nonzero) {
    return fail(analyze_invalid("fast_random_projection iteration_weights cannot all be zero"));
  }
  if (!std::isfinite(o.normalization_strength)) {
    return fail(analyze_invalid("fast_random_projection normalization_strength must be finite"));
  }
  // NaN needs the explicit finiteness test, since NaN < 0.0 is false and would slip past the sign
  // test.
  if (!std::isfinite(o.feature_weight) || o.feature_weight < 0.0) {
    return fail(
        analyze_invalid("fast_random_projection feature_weight must be finite and nonnegative"));
  }
  KW_TRY(check_name_list("fast_random_projection feature_properties", o.feature_properties, false));
  // The rule runs one way: a positive weight needs properties, but properties given with a weight
  // of 0 are accepted.
  if (o.feature_weight > 0.0 && o.feature_properties.empty()) {
    return fail(analyze_invalid(
        "fast_random_projection positive feature_weight requires feature_properties"));
  }
  return ok();
}

Status analyze_check_hashgnn(const EmbeddingAnalyzeRequest& request, const HashGnnOptions& o) {
  if (request.weight)
    return fail(analyze_invalid("hashgnn does not accept an edge weight property"));
  KW_TRY(analyze_check_dimensions(o.dimensions, 8192));
  if (o.iterations > 64) return fail(analyze_invalid("hashgnn iterations must be at most 64"));
  // The range is written as a negated conjunction so that NaN, for which both comparisons are
  // false, is refused along with 0 and values above 1.
  if (!(o.embedding_density > 0.0 && o.embedding_density <= 1.0)) {
    return fail(analyze_invalid("hashgnn embedding_density must be finite and in (0, 1]"));
  }
  if (o.heterogeneous) {
    // Names are checked before presence, so a blank or reserved name gets its own message even
    // when the other property is missing.
    KW_TRY(check_name("hashgnn node_type_property", o.node_type_property));
    KW_TRY(check_name("hashgnn relationship_type_property", o.relationship_type_property));
    if (!o.node_type_property || !o.relationship_type_property) {
      return fail(analyze_invalid(
          "heterogeneous hashgnn requires node_type_property and relationship_type_property"));
    }
  } else if (o.node_type_property || o.relationship_type_property) {
    // Outside heterogeneous mode a single type property is enough for refusal, so the setting is
    // not silently ignored.
    return fail(analyze_invalid("homogeneous hashgnn does not accept type properties"));
  }
  return ok();
}

}  // namespace

EmbeddingOptions default_embedding_options(uint8_t algorithm) {
  switch (algorithm) {
    case 30: return GraphSageOptions{};
    case 31: return FastRpOptions{};
    case 32: return HashGnnOptions{};
    // Number 29 lands here together with any number outside 30 to 32, so the result alone does not
    // show that the number was valid; validate_embedding_request tests that.
    default: return Node2VecOptions{};
  }
}

Status validate_embedding_request(const EmbeddingAnalyzeRequest& request) {
  const uint8_t index = request.algorithm;
  const std::string name(analyze_algorithm_name(index));
  // The range is tested before the subtraction below, which keeps that difference from going
  // negative.
  if (index < analyze_index::kFirstEmbedding || index > 32) {
    return fail(analyze_invalid(name + " is not an embedding algorithm"));
  }
  // This relies on the alternatives of EmbeddingOptions standing in algorithm-number order. With
  // node2vec at 29 as index 0, graphsage at 30 must hold index 1; FastRpOptions under 30 is
  // refused.
  if (request.options.index() != static_cast<size_t>(index - analyze_index::kFirstEmbedding)) {
    return fail(analyze_invalid(name + " received options for another embedding algorithm"));
  }
  KW_TRY(check_name("relationship type", request.via));
  // The weight name is checked before dispatch, so graphsage given a blank weight reports the
  // blank name rather than that weights are not accepted.
  KW_TRY(check_name("edge weight property", request.weight));
  // Branches for other types are discarded at compile time, and each alternative returns from its
  // own branch. A new alternative needs a branch here, as no common return follows. GraphSAGE and
  // HashGNN also take the request because they restrict its weight or direction.
  return std::visit(
      [&](const auto& o) -> Status {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, Node2VecOptions>) return analyze_check_node2vec(o);
        if constexpr (std::is_same_v<T, GraphSageOptions>)
          return analyze_check_graphsage(request, o);
        if constexpr (std::is_same_v<T, FastRpOptions>) return check_fast_rp(o);
        if constexpr (std::is_same_v<T, HashGnnOptions>) return analyze_check_hashgnn(request, o);
      },
      request.options);
}

}  // namespace kw::algorithms
