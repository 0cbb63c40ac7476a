/*
 * Builds small blossom forests by hand and checks contraction, paths, expansion, validation and
 * dual updates against worked results. Contracting a cycle appends a blossom record and puts it in
 * the top-level list in place of its children; expanding reverses that but keeps the record,
 * marked inactive. Paths and duals then follow the nesting from the top-level blossom down to a
 * vertex. Most tests use a triangle on vertices 0, 1, 2, often nested inside a second blossom.
 * Some corrupt a record through mutable_blossoms to reach states that contract would not produce.
 */
#include "algorithms/matching/blossom_forest.h"

#include <gtest/gtest.h>

namespace kw::algorithms::blossom_forest_test {
namespace {

using Kind = ForestNode::Kind;
using U = std::vector<uint64_t>;

ForestNode vertex(uint64_t v) { return {Kind::kVertex, v}; }
ForestNode blossom(uint64_t b) { return {Kind::kBlossom, b}; }

// An objective with only a weight: the other two parts are zero and empty, so comparisons between
// these values depend on w alone.
MatchingObjective value(double w) {
  return MatchingObjective(DyadicNumber::from_f64(w), DyadicNumber(), {});
}

// Triangle 0-1-2 (edges 10, 11, 12) as blossom 0, then the cycle 3, 4, 0 (edges 13: 3–4,
// 14: 4–0, 15: 0–3) around it as blossom 1 with base 3.
BlossomForest nested() {
  BlossomForest forest(5);
  EXPECT_TRUE(forest.contract(0, U{0, 1, 2}, U{10, 11, 12}));
  // Edge i joins vertex i of the list to the next one, and the last edge closes the cycle. Vertex
  // 0 stands for the whole of blossom 0, being the leaf where edges 14 and 15 touch it.
  EXPECT_TRUE(forest.contract(3, U{3, 4, 0}, U{13, 14, 15}));
  return forest;
}

TEST(BlossomForestTest, ContractTriangle) {
  struct Case {
    std::string name;
    U vertices;
    U edges;
    U leaves;
  };
  // All three describe the same triangle from another start or in another direction. The children
  // and the leaf cycle are normalised to start at base 0 and go on to 1, while leaves keeps the
  // order given by the caller.
  const std::vector<Case> cases = {
      {"forward", {0, 1, 2}, {10, 11, 12}, {0, 1, 2}},
      {"given backward", {0, 2, 1}, {12, 11, 10}, {0, 2, 1}},
      // Two consecutive leaves in one item count once, with the edge leaving it.
      {"rotated", {1, 2, 0}, {11, 12, 10}, {1, 2, 0}},
  };
  for (const auto& c : cases) {
    BlossomForest forest(4);
    const auto index = forest.contract(0, c.vertices, c.edges);
    ASSERT_TRUE(index) << c.name << ": " << index.error().fmt();
    EXPECT_EQ(*index, 0u);
    const Blossom& b = forest.blossoms()[0];
    EXPECT_EQ(b.children, (std::vector<ForestNode>{vertex(0), vertex(1), vertex(2)})) << c.name;
    EXPECT_EQ(b.cycle_edges, (U{10, 11, 12})) << c.name;
    EXPECT_EQ(b.leaves, c.leaves) << c.name;
    ASSERT_TRUE(b.leaf_cycle);
    EXPECT_EQ(b.leaf_cycle->vertices, (U{0, 1, 2})) << c.name;
    EXPECT_EQ(b.leaf_cycle->edges, (U{10, 11, 12})) << c.name;
    // Loose vertices are listed before blossoms, and the contracted vertices are gone from the
    // list.
    EXPECT_EQ(forest.top_level(), (std::vector<ForestNode>{vertex(3), blossom(0)})) << c.name;
    for (uint64_t v = 0; v < 3; ++v) EXPECT_EQ(forest.owner()[v], 0u) << c.name;
  }
}

TEST(BlossomForestTest, ContractFailures) {
  struct Case {
    std::string name;
    uint64_t base;
    U vertices;
    U edges;
    std::string message;
  };
  // Each input is meant to pass the checks that come before the one it targets. The repeated child
  // sits in a cycle of five, since four entries would already fail as even. Base 4 is a valid
  // vertex of the five but not on the cycle, whereas base 7 does not exist.
  const std::vector<Case> cases = {
      {"lengths differ", 0, {0, 1, 2}, {1, 2}, "leaf cycle requires one edge per vertex"},
      {"empty", 0, {}, {}, "leaf cycle requires one edge per vertex"},
      {"vertex out of bounds", 0, {0, 1, 9}, {1, 2, 3}, "blossom vertex index is out of bounds"},
      {"even cycle", 0, {0, 1, 2, 3}, {1, 2, 3, 4},
       "blossom contraction requires an odd cycle and one edge per child"},
      {"two children", 0, {0, 1}, {1, 2},
       "blossom contraction requires an odd cycle and one edge per child"},
      {"base out of bounds", 7, {0, 1, 2}, {1, 2, 3}, "blossom vertex index is out of bounds"},
      {"repeated child", 0, {0, 1, 0, 2, 3}, {1, 2, 3, 4, 5}, "blossom cycle children must be unique"},
      {"repeated edge", 0, {0, 1, 2}, {1, 1, 3}, "blossom cycle edges must be unique"},
      {"base off the cycle", 4, {0, 1, 2}, {1, 2, 3}, "blossom base must belong to its cycle"},
  };
  for (const auto& c : cases) {
    BlossomForest forest(5);
    const auto result = forest.contract(c.base, c.vertices, c.edges);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
  }
  // A base inside a child blossom but not on the given leaf cycle.
  BlossomForest forest(5);
  ASSERT_TRUE(forest.contract(0, U{0, 1, 2}, U{10, 11, 12}));
  // Base 1 lies within blossom 0, so it belongs to a child of the new cycle, but the cycle enters
  // that child at leaf 2. The base must itself be one of the listed leaves.
  const auto result = forest.contract(1, U{2, 3, 4}, U{13, 14, 15});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "leaf cycle must contain its base");
}

TEST(BlossomForestTest, PathsAndExpansion) {
  BlossomForest forest = nested();
  const Blossom& outer = forest.blossoms()[1];
  // The cycle was given as 3, 4, 0 and is stored the other way round: 3 to 0 by edge 15, 0 to 4 by
  // 14, 4 back to 3 by 13.
  EXPECT_EQ(outer.leaf_cycle->vertices, (U{3, 0, 4}));
  EXPECT_EQ(outer.leaf_cycle->edges, (U{15, 14, 13}));
  struct Case {
    uint64_t vertex;
    U vertices;
    U edges;
  };
  // Paths run from the base to the vertex and have an even number of edges, as an alternating path
  // in a blossom needs. Vertex 4 is next to base 3 by edge 13, yet its path goes the long way, 3,
  // 0, 4, to get two edges instead of one.
  const Case cases[] = {
      {3, {3}, {}},
      {4, {3, 0, 4}, {15, 14}},
      {0, {3, 4, 0}, {13, 14}},
      // Through the nested triangle: to its base on the outer cycle, then inside it.
      {1, {3, 4, 0, 2, 1}, {13, 14, 12, 11}},
      {2, {3, 4, 0, 1, 2}, {13, 14, 10, 11}},
  };
  for (const auto& c : cases) {
    const auto path = forest.path_to_top_level_base(c.vertex);
    ASSERT_TRUE(path) << c.vertex << ": " << path.error().fmt();
    // Two layers: the outer result reports failure, the inner optional is empty when the vertex is
    // in no blossom.
    ASSERT_TRUE(path->has_value());
    EXPECT_EQ((*path)->vertices, c.vertices) << c.vertex;
    EXPECT_EQ((*path)->edges, c.edges) << c.vertex;
  }
  // Blossom 0 is still active but nested in blossom 1, so it cannot expand until its parent has.
  EXPECT_EQ(forest.expand(0).error().message(), "only an active top-level blossom can expand");
  const auto children = forest.expand(1);
  ASSERT_TRUE(children) << children.error().fmt();
  EXPECT_EQ(forest.top_level(),
            (std::vector<ForestNode>{vertex(3), vertex(4), blossom(0)}));
  EXPECT_FALSE(forest.blossoms()[1].active);
  EXPECT_EQ(forest.expand(1).error().message(), "only an active top-level blossom can expand");
  EXPECT_TRUE(forest.expand(0));
  EXPECT_EQ(forest.top_level().size(), 5u);
  // The new blossom gets index 2 although 0 and 1 are both expanded: indices are not reused, so
  // old ones keep their meaning.
  EXPECT_EQ(*forest.contract(0, U{0, 1, 2}, U{10, 11, 12}), 2u);
  // Vertex 3 is now loose, which is a successful answer without a path.
  EXPECT_FALSE(*forest.path_to_top_level_base(3));
}

// A child whose base is not on its parent's stored cycle cannot be reached; the walk reports
// it rather than descending into the same child for ever.
TEST(BlossomForestTest, MalformedHierarchyFails) {
  BlossomForest forest = nested();
  forest.mutable_blossoms()[0].base = 1;
  // Validation still passes, because 1 is a leaf of blossom 0. It does not compare a child's base
  // with the parent's cycle, which holds 0, so only the path walk finds the mismatch.
  ASSERT_TRUE(forest.validate());
  const auto path = forest.blossom_path(1, 2);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "blossom leaf is absent from its stored hierarchy");
  forest.mutable_blossoms()[1].leaf_cycle.reset();
  EXPECT_EQ(forest.blossom_path(1, 2).error().message(),
            "active blossom requires a stored leaf cycle");
}

TEST(BlossomForestTest, ValidateCatchesBrokenRecords) {
  struct Case {
    std::string name;
    void (*corrupt)(Blossom&);
    std::string message;
  };
  // Captureless lambdas convert to the plain function pointer in Case. Vertex 4 exists in the
  // forest but is not a leaf of the triangle.
  const std::vector<Case> cases = {
      {"negative dual", [](Blossom& b) { b.dual = value(-1.0); }, "stored blossom invariant is invalid"},
      {"base outside", [](Blossom& b) { b.base = 4; }, "stored blossom invariant is invalid"},
      {"inactive but listed", [](Blossom& b) { b.active = false; },
       "top-level blossom state is inconsistent"},
  };
  for (const auto& c : cases) {
    BlossomForest forest(5);
    ASSERT_TRUE(forest.contract(0, U{0, 1, 2}, U{10, 11, 12}));
    c.corrupt(forest.mutable_blossoms()[0]);
    const auto st = forest.validate();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.message) << c.name;
  }
}

TEST(BlossomForestTest, Duals) {
  BlossomForest forest = nested();
  forest.mutable_blossoms()[0].dual = value(1.0);
  forest.mutable_blossoms()[1].dual = value(2.0);
  // Two vertices of the nested triangle count both blossoms; 3 and 4 only the outer one.
  EXPECT_EQ(*forest.dual_sum(1, 2), value(3.0));
  EXPECT_EQ(*forest.dual_sum(3, 4), value(2.0));
  EXPECT_EQ(forest.dual_sum(0, 9).error().message(), "blossom vertex index is out of bounds");

  using L = VertexLabel;
  std::vector<L> labels(5, L::kUnlabeled);
  labels[3] = L::kInner;
  // Vertex 3 is the base of the outer blossom, whose dual is 2, and half of that is 1. The first
  // star unwraps the result, the second the optional.
  EXPECT_EQ(**forest.min_inner_half_dual(labels), value(1.0));
  const AlgorithmExecutionContext context;
  EXPECT_EQ(forest.update_duals(labels, value(-1.0), context).error().message(),
            "blossom dual update requires valid labels and delta");
  EXPECT_EQ(forest.update_duals(std::vector<L>(2), value(1.0), context).error().message(),
            "blossom dual update requires valid labels and delta");
  EXPECT_EQ(forest.blossoms()[1].dual, value(2.0));  // unchanged by the refusals
  // 2δ equals the inner blossom's dual: it reaches zero and expands in the same call.
  const auto expanded = forest.update_duals(labels, value(1.0), context);
  ASSERT_TRUE(expanded) << expanded.error().fmt();
  ASSERT_EQ(expanded->size(), 1u);
  EXPECT_EQ((*expanded)[0].vertices, (U{3, 0, 4}));
  EXPECT_FALSE(forest.blossoms()[1].active);
  EXPECT_EQ(forest.blossoms()[0].dual, value(1.0));  // was nested: untouched
  EXPECT_EQ(context.iterations_used(), 3u);          // two records and one expansion

  // An outer blossom gains 2δ; an inner one below 2δ ends at zero and expands.
  labels.assign(5, L::kUnlabeled);
  labels[0] = L::kOuter;
  // Blossom 0 is top-level since its parent expanded, so its label now counts: 1 + 2 × 0.5 = 2.
  ASSERT_TRUE(forest.update_duals(labels, value(0.5), context));
  EXPECT_EQ(forest.blossoms()[0].dual, value(2.0));
  labels[0] = L::kInner;
  // 2δ is 8 against a dual of 2; the dual stops at zero instead of going to -6.
  ASSERT_TRUE(forest.update_duals(labels, value(4.0), context));
  EXPECT_FALSE(forest.blossoms()[0].active);

  BlossomForest empty(3);
  EXPECT_FALSE(*empty.min_inner_half_dual(std::vector<L>(3)));
  // A new context is needed because the one above has already counted iterations.
  const AlgorithmExecutionContext fresh;
  EXPECT_TRUE(empty.update_duals(std::vector<L>(3), value(1.0), fresh)->empty());
  EXPECT_EQ(fresh.iterations_used(), 0u);
}

TEST(BlossomForestTest, LooseBlossomsAndCertificate) {
  using M = std::vector<std::optional<uint64_t>>;
  struct Case {
    std::string name;
    M mates;
    bool expands;
  };
  // Triangle 0-1-2 with zero dual among five vertices.
  const std::vector<Case> cases = {
      {"one leaf open", {1, 0, std::nullopt, std::nullopt, std::nullopt}, false},
      {"one leaf matched out", {1, 0, 3, 2, std::nullopt}, false},
      {"two leaves open", {std::nullopt, std::nullopt, 3, 2, std::nullopt}, true},
  };
  for (const auto& c : cases) {
    BlossomForest forest(5);
    ASSERT_TRUE(forest.contract(0, U{0, 1, 2}, U{10, 11, 12}));
    const auto changed = forest.expand_loose_zero_blossoms(c.mates);
    ASSERT_TRUE(changed) << c.name;
    EXPECT_EQ(*changed, c.expands) << c.name;
  }
  // Five leaves with a positive dual need two internal pairs.
  BlossomForest forest(5);
  ASSERT_TRUE(forest.contract(0, U{0, 1, 2, 3, 4}, U{10, 11, 12, 13, 14}));
  // One internal pair out of two is accepted here only because the dual is still zero; the same
  // matching fails once the dual is positive.
  EXPECT_TRUE(forest.verify_certificate(M{1, 0, std::nullopt, std::nullopt, std::nullopt}));
  forest.mutable_blossoms()[0].dual = value(1.0);
  EXPECT_EQ(forest.verify_certificate(M{1, 0, std::nullopt, std::nullopt, std::nullopt})
                .error()
                .message(),
            "positive-dual blossom must have maximum internal cardinality");
  EXPECT_TRUE(forest.verify_certificate(M{1, 0, 3, 2, std::nullopt}));
  EXPECT_EQ(forest.verify_certificate(M{}).error().message(),
            "blossom certificate must cover every vertex");
}

}  // namespace
}  // namespace kw::algorithms::blossom_forest_test
