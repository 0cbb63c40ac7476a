/*
 * Checks analyze_embedding on a graph of three labelled papers and one unlabelled node: the shape,
 * type and metadata of a FastRP table, its repeatability for a fixed seed, and the messages of
 * refused requests. The algorithm index and the options are passed separately, so the two can
 * disagree, and one of the refusals covers that.
 */
#include "api/analyst/embedding_verb.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "exec/graph_fixture.h"

namespace kw::api::embedding_verb_test {
namespace {

using exec::testing::NodeSpec;
using exec::testing::write_graph;

struct Fixture {
  KnotWright engine;
};

Fixture paper_graph() {
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  EXPECT_TRUE(engine);
  Fixture f{std::move(*engine)};
  const uint32_t paper = *(*f.engine.lock_runtime_catalog())->intern_label("Paper");
  // Node 4 cites node 1 but has no label, so a run over Paper gives three rows. No node has any
  // property, which the missing feature refusal relies on.
  write_graph(f.engine.graph_workspace_path, 4,
              {{"CITES", 1, 2}, {"CITES", 2, 3}, {"CITES", 3, 1}, {"CITES", 4, 1}}, false,
              {NodeSpec{{paper}}, NodeSpec{{paper}}, NodeSpec{{paper}}, NodeSpec{}});
  return f;
}

TEST(EmbeddingVerbTest, FastRandomProjectionOverALabel) {
  auto f = paper_graph();
  AnalyzeEmbeddingOptions options;
  algorithms::FastRpOptions rp;
  rp.dimensions = 64;
  rp.seed = 7;
  options.options = rp;
  const auto batch = analyze_embedding(f.engine, "Paper", algorithms::kFastRpIndex, options);
  ASSERT_TRUE(batch) << batch.error().to_string();
  EXPECT_EQ((*batch)->num_rows(), 3);
  EXPECT_EQ((*batch)->schema()->field_names(),
            (std::vector<std::string>{"node_uuid", "embedding"}));
  const auto& metadata = *(*batch)->schema()->metadata();
  EXPECT_EQ(metadata.Get("knotwright.seed").ValueOrDie(), "7");
  EXPECT_EQ(metadata.Get("knotwright.algorithm_version").ValueOrDie(), "fastrp-v1");
  // The 64 dimensions become the fixed list length, and the items are 32-bit floats that may not
  // be null.
  EXPECT_EQ((*batch)->schema()->field(1)->type()->ToString(),
            "fixed_size_list<item: float not null>[64]");
  const auto again = analyze_embedding(f.engine, "Paper", algorithms::kFastRpIndex, options);
  ASSERT_TRUE(again);
  // With the same seed and options a second run must repeat the values exactly, metadata included.
  EXPECT_TRUE((*batch)->Equals(**again, true));
  // An unknown label passes validation and selects nothing, unlike the malformed label among the
  // refusals.
  const auto nobody = analyze_embedding(f.engine, "Nobody", algorithms::kFastRpIndex, options);
  ASSERT_TRUE(nobody) << nobody.error().to_string();
  EXPECT_EQ((*nobody)->num_rows(), 0);
}

TEST(EmbeddingVerbTest, Refusals) {
  auto f = paper_graph();
  struct Case {
    std::string label;
    uint8_t index;
    AnalyzeEmbeddingOptions options;
    std::string message;
  };
  AnalyzeEmbeddingOptions bad_via;
  bad_via.options = algorithms::HashGnnOptions{};
  // The leading space is what makes this selector invalid, and the quotes in the message keep it
  // visible.
  bad_via.via = " x";
  AnalyzeEmbeddingOptions sage;
  algorithms::GraphSageOptions g;
  g.feature_properties = {"f"};
  sage.options = g;
  // Copied before direction is set, so sage itself leaves it unset and gets as far as the feature
  // check. This copy lacks the feature just the same, yet fails on direction, which shows that
  // direction is checked first.
  AnalyzeEmbeddingOptions sage_directed = sage;
  sage_directed.directed = true;
  AnalyzeEmbeddingOptions other;
  // Used twice: with the FastRP index, where the options do not fit the algorithm, and with the
  // Node2Vec index, where they do fit and the label is the defect.
  other.options = algorithms::Node2VecOptions{};
  // All three papers lack f, and the message names the first of them.
  const std::vector<Case> cases = {
      {"Paper", algorithms::kHashGnnIndex, bad_via, "invalid analyze relationship selector \" x\""},
      {"Paper", algorithms::kGraphSageIndex, sage_directed, "graphsage requires directed=false"},
      {"Paper", algorithms::kGraphSageIndex, sage,
       "node 10000000-0000-0000-0000-000000000001 is missing feature property \"f\""},
      {"Paper", algorithms::kFastRpIndex, other,
       "fast_random_projection received options for another embedding algorithm"},
      {"Paper\n", algorithms::kNode2VecIndex, other, "invalid analyze label \"Paper\\n\""},
  };
  for (const auto& c : cases) {
    const auto result = analyze_embedding(f.engine, c.label, c.index, c.options);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
  }
}

}  // namespace
}  // namespace kw::api::embedding_verb_test
