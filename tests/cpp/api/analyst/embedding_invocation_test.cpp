// Prepared embedding invocations and their replay through the descriptor dispatch.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "api/analyst/embedding_verb.h"
#include "api/analyst/invocation_dispatch.h"
#include "exec/graph_fixture.h"

namespace kw::api::embedding_invocation_test {
namespace {

using exec::testing::append_edges;
using exec::testing::NodeSpec;
using exec::testing::write_graph;
using invocation::DescriptorValue;
using invocation::InvocationDescriptor;

// Two triangles of papers joined by one citation, every paper with a numeric feature "f", and
// one node outside the label.
KnotWright paper_graph() {
  auto opened = KnotWright::open_with_defaults(std::nullopt);
  EXPECT_TRUE(opened);
  KnotWright engine = std::move(*opened);
  // The specs below refer to the label by this id, so it is interned first.
  const uint32_t paper = *(*engine.lock_runtime_catalog())->intern_label("Paper");
  std::vector<NodeSpec> nodes;
  for (int i = 0; i < 6; ++i) {
    NodeSpec spec{{paper}};
    // Papers 1 to 6 get the values -1.0, -0.5, 0.0, 0.5, 1.0 and 1.5. GraphSAGE refuses a selected
    // node that lacks a requested feature, so every paper needs one.
    spec.properties.emplace("f", storage::PropertyValue::floating(0.5 * i - 1.0));
    nodes.push_back(std::move(spec));
  }
  // The seventh node has neither label nor feature and hangs on the LIKES edge. It enters only the
  // request without a label, which therefore sees seven nodes instead of six.
  nodes.push_back(NodeSpec{});
  write_graph(engine.graph_workspace_path, 7,
              {{"CITES", 1, 2}, {"CITES", 2, 3}, {"CITES", 3, 1}, {"CITES", 3, 4},
               {"CITES", 4, 5}, {"CITES", 5, 6}, {"CITES", 6, 4}, {"LIKES", 1, 7}},
              false, nodes);
  return engine;
}

// Owns the arguments of one call, so that preparing a descriptor and running the verb directly use
// identical values. The name serves only to tell failures apart.
struct Request {
  std::string name;
  std::optional<std::string> label;
  uint8_t index;
  AnalyzeEmbeddingOptions options;

  // The returned view points into this object's label, so the Request must outlive the call that
  // receives it. The first branch spells out the optional type because a plain string and nullopt
  // have no common type.
  std::optional<std::string_view> label_view() const {
    return label ? std::optional<std::string_view>(*label) : std::nullopt;
  }
};

// Tests pick entries by position (0 node2vec, 1 graphsage, 2 the one without a label, 4 hashgnn),
// and the expected parameter texts are matched by position too. Reordering the list breaks them.
std::vector<Request> requests() {
  algorithms::Node2VecOptions walks;
  walks.dimensions = 8;
  walks.walk_length = 4;
  walks.walks_per_node = 2;
  walks.window_size = 2;
  walks.seed = 11;
  algorithms::GraphSageOptions sage;
  // This is the feature that each paper carries. Direction is left unset for this request and
  // resolves to false, while the others that leave it unset resolve to true.
  sage.feature_properties = {"f"};
  sage.dimensions = 4;
  sage.hidden_dimensions = 4;
  sage.sample_sizes = {2, 2};
  algorithms::FastRpOptions rp;
  rp.dimensions = 16;
  rp.iteration_weights = {1.0, 0.5};
  rp.seed = 3;
  algorithms::HashGnnOptions hash;
  hash.dimensions = 32;
  AnalyzeEmbeddingOptions over_cites;
  over_cites.options = rp;
  over_cites.via = "CITES";
  over_cites.directed = false;
  return {
      {"node2vec", "Paper", algorithms::kNode2VecIndex, {{}, {}, {}, walks}},
      {"graphsage", "Paper", algorithms::kGraphSageIndex, {{}, {}, {}, sage}},
      {"fast_random_projection without a label", std::nullopt, algorithms::kFastRpIndex,
       {{}, {}, {}, rp}},
      {"fast_random_projection over CITES", "Paper", algorithms::kFastRpIndex, over_cites},
      {"hashgnn", "Paper", algorithms::kHashGnnIndex, {{}, {}, {}, hash}},
  };
}

// A failed preparation is recorded and an empty descriptor returned, so the caller goes on to its
// own checks instead of dereferencing an error. The streamed message is evaluated only on failure,
// so error() is not called on a success.
InvocationDescriptor prepare(const KnotWright& engine, const Request& request) {
  auto descriptor =
      prepare_embedding_invocation(engine, request.label_view(), request.index, request.options);
  EXPECT_TRUE(descriptor) << request.name << ": " << descriptor.error().message();
  return descriptor ? *descriptor : InvocationDescriptor{};
}

TEST(EmbeddingInvocationTest, ReplayGivesTheVerbsTable) {
  const KnotWright engine = paper_graph();
  for (const auto& request : requests()) {
    SCOPED_TRACE(request.name);
    const InvocationDescriptor descriptor = prepare(engine, request);
    const auto direct =
        analyze_embedding(engine, request.label_view(), request.index, request.options);
    ASSERT_TRUE(direct) << direct.error().to_string();
    // Without a row, the comparisons below could hold between two empty tables and prove little.
    ASSERT_GT((*direct)->num_rows(), 0);
    const auto replayed = invoke_descriptor(engine, descriptor);
    ASSERT_TRUE(replayed) << replayed.error().message();
    // Schema metadata is compared as well, so a replay must restore what the verb records there
    // and not only the rows.
    EXPECT_TRUE((*replayed)->Equals(**direct, /*check_metadata=*/true));
    // This route gets the encoded bytes alone, so everything the run needs must survive encoding
    // and decoding.
    const auto from_bytes = invoke_descriptor_bytes(engine, descriptor.canonical_bytes);
    ASSERT_TRUE(from_bytes) << from_bytes.error().message();
    EXPECT_TRUE((*from_bytes)->Equals(**direct, true));
    // Preparing the request again after the runs must give the same bytes, so nothing that varies
    // from call to call may enter them.
    EXPECT_EQ(prepare(engine, request).canonical_bytes, descriptor.canonical_bytes);
  }
}

// The text also reveals the stored type: to_string gives a double six decimals and an integer
// none, so p=1.000000 is a double and seed=11 an integer. Quotes make an empty string visible as
// ''.
std::string parameter_text(const DescriptorValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, double>) {
          return std::to_string(v);
        }
        if constexpr (std::is_same_v<T, std::string>) return "'" + v + "'";
        if constexpr (std::is_same_v<T, invocation::U64List> ||
                      std::is_same_v<T, invocation::F64List> ||
                      std::is_same_v<T, invocation::Utf8List>) {
          std::string out = "[";
          for (const auto& item : v.items) {
            // A size of 1 is the opening bracket alone, so the first item gets no comma and an
            // empty list prints as [].
            if (out.size() > 1) out += ",";
            if constexpr (std::is_same_v<T, invocation::Utf8List>) {
              out += item;
            } else {
              out += std::to_string(item);
            }
          }
          return out + "]";
        }
        // Reached only by a value type that no branch above handles, which then shows up as a
        // mismatch in the compared text.
        return "?";
      },
      value);
}

std::string parameters_text(const InvocationDescriptor& descriptor) {
  std::string out;
  // Parameters come out in name order, and the expected texts follow it.
  for (const auto& [name, value] : descriptor.parameters) {
    if (!out.empty()) out += " ";
    out += name + "=" + parameter_text(value);
  }
  return out;
}

// Every resolved option is a parameter; absent texts are empty, an absent selector is "*".
TEST(EmbeddingInvocationTest, DescriptorsCarryTheResolvedOptions) {
  const KnotWright engine = paper_graph();
  const auto all = requests();
  // Values that requests() does not set, such as epochs=1 or negative_samples=5, are defaults, so
  // a changed default has to be changed here too.
  const std::vector<std::string> expected = {
      "dimensions=8 directed=true epochs=1 label='Paper' learning_rate=0.025000 "
      "negative_samples=5 p=1.000000 q=1.000000 seed=11 via='*' walk_length=4 "
      "walks_per_node=2 weight='' window_size=2",
      "aggregator='mean' dimensions=4 directed=false epochs=1 feature_properties=[f] "
      "hidden_dimensions=4 label='Paper' layers=2 learning_rate=0.000002 negative_samples=20 "
      "sample_sizes=[2,2] seed=0 via='*' weight=''",
      "dimensions=16 directed=true feature_properties=[] feature_weight=0.000000 "
      "iteration_weights=[1.000000,0.500000] label='' normalization_strength=0.000000 seed=3 "
      "via='*' weight=''",
      "dimensions=16 directed=false feature_properties=[] feature_weight=0.000000 "
      "iteration_weights=[1.000000,0.500000] label='Paper' normalization_strength=0.000000 "
      "seed=3 via='CITES' weight=''",
      "dimensions=32 directed=true embedding_density=0.250000 heterogeneous=false iterations=2 "
      "label='Paper' node_type_property='' relationship_type_property='' seed=0 via='*' "
      "weight=''",
  };
  // The loop indexes both lists with one counter, so a difference in length has to stop the test
  // here.
  ASSERT_EQ(all.size(), expected.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const auto descriptor = prepare(engine, all[i]);
    EXPECT_EQ(descriptor.verb, AlgorithmFamily::kAnalyze);
    EXPECT_EQ(descriptor.algorithm, all[i].index);
    EXPECT_EQ(parameters_text(descriptor), expected[i]) << all[i].name;
  }
  // "*" given explicitly is the same request as no selector.
  Request star = all[2];
  star.options.via = "*";
  EXPECT_EQ(prepare(engine, star).canonical_bytes, prepare(engine, all[2]).canonical_bytes);
}

TEST(EmbeddingInvocationTest, ChangedProjectionIsRefusedUntilPreparedAgain) {
  KnotWright engine = paper_graph();
  for (const auto& request : requests()) {
    SCOPED_TRACE(request.name);
    const InvocationDescriptor stale = prepare(engine, request);
    // The edge is a CITES edge between two papers, so it falls inside the projection of all the
    // requests, including the one limited to CITES. The graph is shared by the loop and gains
    // another such edge on each turn, which is why each request is prepared inside the loop, just
    // before the change.
    append_edges(engine.graph_workspace_path, {{"CITES", 2, 5}});
    const auto refused = invoke_descriptor(engine, stale);
    ASSERT_FALSE(refused);
    // The descriptor is still well formed; this code separates a graph that has moved on from a
    // descriptor that cannot be read, which gives KW_DESCRIPTOR_INVALID.
    EXPECT_EQ(refused.error().code(), "KW_PROJECTION_CHANGED");
    const auto fresh = invoke_descriptor(engine, prepare(engine, request));
    ASSERT_TRUE(fresh) << fresh.error().message();
  }
}

// Works on a copy, so one prepared descriptor can serve several cases, and calls can be nested to
// change two parameters. An empty value removes the parameter. The canonical bytes are not rebuilt
// and still describe the original, so the result is only fit for calls that take the descriptor
// itself.
InvocationDescriptor with_parameter(InvocationDescriptor d, const std::string& name,
                                    std::optional<DescriptorValue> value) {
  if (value) {
    d.parameters.insert_or_assign(name, *value);
  } else {
    d.parameters.erase(name);
  }
  return d;
}

TEST(EmbeddingInvocationTest, ParametersAreReadInOrder) {
  const KnotWright engine = paper_graph();
  const auto all = requests();
  const auto walks = prepare(engine, all[0]);
  const auto sage = prepare(engine, all[1]);
  const auto hash = prepare(engine, all[4]);
  auto not_embedding = walks;
  // An index that the embedding runner does not accept, as the second case shows.
  not_embedding.algorithm = 28;
  using V = DescriptorValue;
  struct Case {
    std::string name;
    InvocationDescriptor descriptor;
    std::string message;
  };
  // Where a case holds two defects, the message names the one met first. Together the cases fix
  // the order: seed, then the algorithm index, then the algorithm's own parameters with the
  // GraphSAGE aggregator leading, and last the common ones such as label. For example, a wrongly
  // typed p is reported although label is missing as well.
  const std::vector<Case> cases = {
      {"seed before the algorithm", with_parameter(not_embedding, "seed", std::nullopt),
       R"(parameter "seed" must be u64)"},
      {"an index outside the embeddings", not_embedding,
       "descriptor is not an embedding algorithm"},
      {"aggregator before every other graphsage parameter",
       with_parameter(with_parameter(sage, "aggregator", V(std::string("max"))), "dimensions",
                      std::nullopt),
       R"(unsupported GraphSAGE aggregator "max")"},
      {"the aggregator's case counts", with_parameter(sage, "aggregator", V(std::string("Mean"))),
       R"(unsupported GraphSAGE aggregator "Mean")"},
      {"sample sizes as floats",
       with_parameter(sage, "sample_sizes", V(invocation::F64List{{2.0}})),
       R"(parameter "sample_sizes" must be u64_list)"},
      {"algorithm parameters before the common ones",
       with_parameter(with_parameter(walks, "p", V(uint64_t{1})), "label", std::nullopt),
       R"(parameter "p" must be f64)"},
      {"type property as bool", with_parameter(hash, "node_type_property", V(false)),
       R"(parameter "node_type_property" must be utf8)"},
      {"directed as text", with_parameter(hash, "directed", V(std::string("true"))),
       R"(parameter "directed" must be bool)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The runner is called directly because its own reading order is under test.
    const auto result = run_embedding_descriptor(engine, c.descriptor);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "KW_DESCRIPTOR_INVALID");
    EXPECT_EQ(result.error().message(), "invalid invocation descriptor: " + c.message);
  }
}

// Empty texts in the descriptor mean none: an empty label selects every node, as a request
// without one does.
TEST(EmbeddingInvocationTest, EmptyTextsMeanNone) {
  const KnotWright engine = paper_graph();
  const Request everything = requests()[2];
  const auto descriptor = prepare(engine, everything);
  ASSERT_EQ(std::get<std::string>(descriptor.parameters.at("label")), "");
  const auto replayed = invoke_descriptor(engine, descriptor);
  ASSERT_TRUE(replayed) << replayed.error().message();
  // Six papers and the unlabelled node make seven. Taken as a label name, the empty text would not
  // have selected them all.
  EXPECT_EQ((*replayed)->num_rows(), 7);
}

}  // namespace
}  // namespace kw::api::embedding_invocation_test
