/*
 * Checks which embedding requests are accepted, the exact text of each refusal, and which error is
 * reported when several apply. A table of cases drives each algorithm: request_for builds a
 * request that validates, the case edits it, and run_cases compares the outcome with the expected
 * message. Both validate_embedding_options and run_embedding_algorithm have to agree on it. The
 * last test looks at what an accepted request carries forward.
 */
#include "algorithms/embeddings/embedding_options.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace kw::algorithms::embedding_options_test {
namespace {

struct Case {
  std::string name;
  // Applied to a request that validates as it stands, so any refusal is due to this edit. Cases
  // that break two things at once pin down which check comes first.
  std::function<void(EmbeddingRequest&)> edit;
  std::string message;  // empty: passes
};

// Builds the smallest request that validates for the given algorithm. The selector and the option
// set must match, since a mismatch is refused before the options are looked at.
EmbeddingRequest request_for(uint8_t algorithm) {
  EmbeddingRequest r;
  r.algorithm = algorithm;
  switch (algorithm) {
    case kGraphSageIndex: {
      GraphSageOptions o;
      // GraphSAGE is the one algorithm whose default options do not validate: it needs at least
      // one feature property, and the request must be undirected.
      o.feature_properties = {"a"};
      r.options = o;
      r.directed = false;
      break;
    }
    case kFastRpIndex:
      r.options = FastRpOptions{};
      break;
    case kHashGnnIndex:
      r.options = HashGnnOptions{};
      break;
    // Any other index also gets node2vec options, while r.algorithm keeps the value passed in.
    default:
      r.options = Node2VecOptions{};
  }
  return r;
}

// Returns a reference into the request, so edits change it in place. std::get throws if the
// request holds another option set, so T must match the algorithm given to run_cases.
template <typename T>
T& opts(EmbeddingRequest& r) {
  return std::get<T>(r.options);
}

// Each case starts from a fresh request, so edits never carry over to the next one.
void run_cases(uint8_t algorithm, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmbeddingRequest r = request_for(algorithm);
    c.edit(r);
    auto result = validate_embedding_options(r);
    if (c.message.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
      // The run entry point takes the request alone, with no graph, and must accept what
      // validation accepts.
      EXPECT_TRUE(run_embedding_algorithm(r).has_value());
    } else {
      // A fatal assertion returns from run_cases, so a case that is wrongly accepted also ends the
      // rest of its table. It also keeps error() from being called on a success.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), KwError::Kind::kValidation);
      EXPECT_EQ(result.error().message(), c.message);
      // The run entry point must report the same text as validation.
      EXPECT_EQ(run_embedding_algorithm(r).error().message(), c.message);
    }
  }
}

// NaN makes every ordered comparison false, so a check written as x <= 0 would let it through.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
// Infinity passes a plain x > 0 check, so finiteness has to be tested separately.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The order is: selector, matching option set, relationship type, weight property, then the
// algorithm's own options. Callers see only the first failure, so moving a check changes the
// message. For example, a blank weight together with zero dimensions reports the weight.
TEST(EmbeddingOptionsTest, SharedChecksInOrder) {
  // Blank includes Unicode spaces such as U+3000. Knowledge-layer names match without regard to
  // case or surrounding blanks, but the message repeats the name as given, hence the double space
  // before valid_TIME. The whole name has to match, so as_of2 passes.
  run_cases(kNode2VecIndex, {
    {"defaults", [](auto&) {}, ""},
    {"not an embedding", [](auto& r) { r.algorithm = 5; }, "find_cycles is not an embedding algorithm"},
    {"other option set", [](auto& r) { r.algorithm = kGraphSageIndex; },
     "graphsage received options for another embedding algorithm"},
    {"option set before selector", [](auto& r) { r.algorithm = kHashGnnIndex; r.relationship_type = " "; },
     "hashgnn received options for another embedding algorithm"},
    {"blank via", [](auto& r) { r.relationship_type = "  "; }, "relationship type must be nonblank"},
    {"knowledge via", [](auto& r) { r.relationship_type = "Belief"; },
     "relationship type cannot select knowledge-layer field Belief"},
    {"knowledge via blanks kept", [](auto& r) { r.relationship_type = " valid_TIME\t"; },
     "relationship type cannot select knowledge-layer field  valid_TIME\t"},
    {"via before weight", [](auto& r) { r.relationship_type = ""; r.weight_property = ""; },
     "relationship type must be nonblank"},
    {"blank weight", [](auto& r) { r.weight_property = "\u3000"; }, "edge weight property must be nonblank"},
    {"knowledge weight", [](auto& r) { r.weight_property = "as_of"; },
     "edge weight property cannot select knowledge-layer field as_of"},
    {"near-knowledge name passes", [](auto& r) { r.weight_property = "as_of2"; }, ""},
    {"weight before options", [](auto& r) { r.weight_property = " "; opts<Node2VecOptions>(r).dimensions = 0; },
     "edge weight property must be nonblank"},
  });
}

// Both ends of the dimension range are covered: 4096 passes, while 4097 and 0 fail. The paired
// edits fix the order: walk_length before epochs, epochs before p, and p before q.
TEST(EmbeddingOptionsTest, Node2Vec) {
  using O = Node2VecOptions;
  // Positive means strictly above zero, so -0.0 is refused, while the smallest subnormal double is
  // accepted.
  run_cases(kNode2VecIndex, {
    {"4096", [](auto& r) { opts<O>(r).dimensions = 4096; }, ""},
    {"4097", [](auto& r) { opts<O>(r).dimensions = 4097; }, "embedding dimensions must be between 1 and 4096"},
    {"0 dims", [](auto& r) { opts<O>(r).dimensions = 0; }, "embedding dimensions must be between 1 and 4096"},
    {"walk_length", [](auto& r) { opts<O>(r).walk_length = 0; opts<O>(r).epochs = 0; },
     "node2vec walk_length must be greater than zero"},
    {"walks_per_node", [](auto& r) { opts<O>(r).walks_per_node = 0; }, "node2vec walks_per_node must be greater than zero"},
    {"window_size", [](auto& r) { opts<O>(r).window_size = 0; }, "node2vec window_size must be greater than zero"},
    {"negative_samples", [](auto& r) { opts<O>(r).negative_samples = 0; }, "node2vec negative_samples must be greater than zero"},
    {"epochs before p", [](auto& r) { opts<O>(r).epochs = 0; opts<O>(r).p = 0; }, "node2vec epochs must be greater than zero"},
    {"p zero", [](auto& r) { opts<O>(r).p = 0.0; opts<O>(r).q = -1; }, "node2vec p must be finite and positive"},
    {"p -0", [](auto& r) { opts<O>(r).p = -0.0; }, "node2vec p must be finite and positive"},
    {"q negative", [](auto& r) { opts<O>(r).q = -1.0; }, "node2vec q must be finite and positive"},
    {"q inf", [](auto& r) { opts<O>(r).q = kInf; }, "node2vec q must be finite and positive"},
    {"rate nan", [](auto& r) { opts<O>(r).learning_rate = kNan; }, "node2vec learning_rate must be finite and positive"},
    {"subnormal passes", [](auto& r) { opts<O>(r).p = std::numeric_limits<double>::denorm_min(); }, ""},
  });
}

// The directed flag is checked before the weight property. Output and hidden dimensions share one
// range and one message, so the text does not tell which of them was wrong.
TEST(EmbeddingOptionsTest, GraphSage) {
  using O = GraphSageOptions;
  // Raising layers to 3 alone breaks the match with the length of sample_sizes. Duplicates are
  // compared exactly, so "a" and " a" are two names, whereas the knowledge-layer check ignores
  // outer blanks and case. That check also comes before the duplicate check, so a list failing
  // both reports " Evidence ".
  run_cases(kGraphSageIndex, {
    {"defaults with a feature", [](auto&) {}, ""},
    {"directed first", [](auto& r) { r.directed = true; r.weight_property = "w"; }, "graphsage requires directed=false"},
    {"weight", [](auto& r) { r.weight_property = "w"; }, "graphsage does not accept an edge weight property"},
    {"dims", [](auto& r) { opts<O>(r).dimensions = 4097; }, "embedding dimensions must be between 1 and 4096"},
    {"hidden", [](auto& r) { opts<O>(r).hidden_dimensions = 0; }, "embedding dimensions must be between 1 and 4096"},
    {"layers", [](auto& r) { opts<O>(r).layers = 0; }, "graphsage layers must be greater than zero"},
    {"epochs", [](auto& r) { opts<O>(r).epochs = 0; }, "graphsage epochs must be greater than zero"},
    {"negatives", [](auto& r) { opts<O>(r).negative_samples = 0; }, "graphsage negative_samples must be greater than zero"},
    {"rate", [](auto& r) { opts<O>(r).learning_rate = -kInf; }, "graphsage learning_rate must be finite and positive"},
    {"sizes length", [](auto& r) { opts<O>(r).layers = 3; }, "graphsage sample_sizes length must equal layers"},
    {"size zero", [](auto& r) { opts<O>(r).sample_sizes = {3, 0}; }, "graphsage sample_sizes must all be greater than zero"},
    {"features empty", [](auto& r) { opts<O>(r).feature_properties.clear(); },
     "graphsage feature_properties must be a non-empty ordered list"},
    {"blank feature", [](auto& r) { opts<O>(r).feature_properties = {"a", " "}; },
     "graphsage feature_properties cannot contain blank names"},
    {"leading blank differs", [](auto& r) { opts<O>(r).feature_properties = {"a", " a"}; }, ""},
    {"duplicate", [](auto& r) { opts<O>(r).feature_properties = {"a", "b", "a"}; },
     "graphsage feature_properties cannot contain duplicate names"},
    {"knowledge before duplicate", [](auto& r) { opts<O>(r).feature_properties = {"a", " Evidence ", "a"}; },
     "graphsage feature_properties cannot select knowledge-layer field  Evidence "},
  });
}

// The number of iteration weights is limited to 1 through 65, and at least one must be nonzero;
// 0.0 and -0.0 both count as zero. Normalization strength only has to be finite, so negative
// values pass.
TEST(EmbeddingOptionsTest, FastRp) {
  using O = FastRpOptions;
  // A feature weight of -0.0 equals zero and passes, but -1e-300 is below zero and fails. The
  // property list is checked before the rule that ties it to a positive weight, so a duplicated
  // name is reported first. A positive weight without any properties is refused.
  run_cases(kFastRpIndex, {
    {"dims", [](auto& r) { opts<O>(r).dimensions = 5000; }, "embedding dimensions must be between 1 and 4096"},
    {"65 weights", [](auto& r) { opts<O>(r).iteration_weights.assign(65, 1.0); }, ""},
    {"66 weights", [](auto& r) { opts<O>(r).iteration_weights.assign(66, 1.0); },
     "fast_random_projection requires 1 to 65 iteration_weights"},
    {"no weights", [](auto& r) { opts<O>(r).iteration_weights.clear(); },
     "fast_random_projection requires 1 to 65 iteration_weights"},
    {"nan weight", [](auto& r) { opts<O>(r).iteration_weights = {0.0, kNan}; },
     "fast_random_projection iteration_weights must be finite"},
    {"all zero", [](auto& r) { opts<O>(r).iteration_weights = {0.0, -0.0}; },
     "fast_random_projection iteration_weights cannot all be zero"},
    {"strength", [](auto& r) { opts<O>(r).normalization_strength = kInf; },
     "fast_random_projection normalization_strength must be finite"},
    {"negative strength passes", [](auto& r) { opts<O>(r).normalization_strength = -3.5; }, ""},
    {"feature weight negative", [](auto& r) { opts<O>(r).feature_weight = -1e-300; },
     "fast_random_projection feature_weight must be finite and nonnegative"},
    {"feature weight -0 passes", [](auto& r) { opts<O>(r).feature_weight = -0.0; }, ""},
    {"list before positive weight", [](auto& r) { opts<O>(r).feature_weight = 0.5; opts<O>(r).feature_properties = {"x", "x"}; },
     "fast_random_projection feature_properties cannot contain duplicate names"},
    {"positive weight needs features", [](auto& r) { opts<O>(r).feature_weight = 0.5; },
     "fast_random_projection positive feature_weight requires feature_properties"},
  });
}

// The weight property is refused before dimensions are checked. Dimensions may reach 8192 here,
// twice the limit of the other algorithms. Iterations run from 0 to 64, so zero is valid.
TEST(EmbeddingOptionsTest, HashGnn) {
  using O = HashGnnOptions;
  // Density excludes 0 and includes 1; nextafter gives the smallest double above 1, which must
  // already fail. In heterogeneous mode each given name is checked before the rule that both are
  // present, so a lone blank node type reports the blank name. Homogeneous mode refuses type
  // properties instead of ignoring them.
  run_cases(kHashGnnIndex, {
    {"weight", [](auto& r) { r.weight_property = "w"; opts<O>(r).dimensions = 0; }, "hashgnn does not accept an edge weight property"},
    {"8192", [](auto& r) { opts<O>(r).dimensions = 8192; }, ""},
    {"8193", [](auto& r) { opts<O>(r).dimensions = 8193; }, "embedding dimensions must be between 1 and 8192"},
    {"65 iterations", [](auto& r) { opts<O>(r).iterations = 65; }, "hashgnn iterations must be at most 64"},
    {"0 iterations passes", [](auto& r) { opts<O>(r).iterations = 0; }, ""},
    {"density 1", [](auto& r) { opts<O>(r).embedding_density = 1.0; }, ""},
    {"density 0", [](auto& r) { opts<O>(r).embedding_density = 0.0; }, "hashgnn embedding_density must be finite and in (0, 1]"},
    {"density nan", [](auto& r) { opts<O>(r).embedding_density = kNan; }, "hashgnn embedding_density must be finite and in (0, 1]"},
    {"density above 1", [](auto& r) { opts<O>(r).embedding_density = std::nextafter(1.0, 2.0); },
     "hashgnn embedding_density must be finite and in (0, 1]"},
    {"het blank node type", [](auto& r) { opts<O>(r).heterogeneous = true; opts<O>(r).node_type_property = ""; },
     "hashgnn node_type_property must be nonblank"},
    {"het knowledge rel type", [](auto& r) { opts<O>(r).heterogeneous = true; opts<O>(r).node_type_property = "t"; opts<O>(r).relationship_type_property = "PROVENANCE"; },
     "hashgnn relationship_type_property cannot select knowledge-layer field PROVENANCE"},
    {"het only node type", [](auto& r) { opts<O>(r).heterogeneous = true; opts<O>(r).node_type_property = "t"; },
     "heterogeneous hashgnn requires node_type_property and relationship_type_property"},
    {"het both", [](auto& r) { opts<O>(r).heterogeneous = true; opts<O>(r).node_type_property = "t"; opts<O>(r).relationship_type_property = "u"; }, ""},
    {"homogeneous with type", [](auto& r) { opts<O>(r).relationship_type_property = "u"; },
     "homogeneous hashgnn does not accept type properties"},
  });
}

TEST(EmbeddingOptionsTest, ValidatedRequestCarriesVersionAndCopies) {
  // Each algorithm maps to its own version text, so changing one of those texts must be matched
  // here.
  const struct {
    uint8_t algorithm;
    std::string version;
  } cases[] = {{kNode2VecIndex, "node2vec-v1"},
               {kGraphSageIndex, "graphsage-unsupervised-v1"},
               {kFastRpIndex, "fastrp-v1"},
               {kHashGnnIndex, "hashgnn-v1"}};
  for (const auto& c : cases) {
    EmbeddingRequest r = request_for(c.algorithm);
    r.relationship_type = "KNOWS";
    auto v = validate_embedding_options(r);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->algorithm_version, c.version);
    EXPECT_EQ(v->relationship_type, "KNOWS");
    // Compared with the request rather than a constant, because GraphSAGE is undirected while the
    // other requests keep the default.
    EXPECT_EQ(v->directed, r.directed);
    EXPECT_EQ(v->options, r.options);
  }
}

}  // namespace
}  // namespace kw::algorithms::embedding_options_test
