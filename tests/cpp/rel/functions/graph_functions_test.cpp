/*
 * Builds node, relationship and uuid columns from JSON text and calls the graph scalar functions
 * on them by name. Most checks go through run, which turns either the result array or the error
 * into one string, so a wrong value and a failed call show up in the same comparison. One path
 * test reads the returned list array directly, and the last test compares function instances
 * without running them.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "rel/functions/graph_functions.h"
#include "function_fixture.h"

namespace kw::rel::graph_functions_test {
namespace {

using testing::arr;
using testing::invoke;
using testing::show;

const auto uuid = arrow::fixed_size_binary(16);
const auto node = arrow::struct_({arrow::field("node_uuid", uuid), arrow::field("labels", arrow::list(arrow::utf8()))});
const auto rel = arrow::struct_({arrow::field("edge_uuid", uuid), arrow::field("src_uuid", uuid),
                                 arrow::field("dst_uuid", uuid), arrow::field("rel_type", arrow::utf8())});

// A uuid column holds exactly 16 bytes per value, so the letter is repeated to fill one: u('a') is
// sixteen a's inside JSON quotes.
std::string u(char c) { return "\"" + std::string(16, c) + "\""; }
std::string r(char e, char s, char d) {
  return "{\"edge_uuid\":" + u(e) + ",\"src_uuid\":" + u(s) + ",\"dst_uuid\":" + u(d) + ",\"rel_type\":\"KNOWS\"}";
}

std::string run(const std::string& f, std::vector<arrow::Datum> args, int64_t n = 1) {
  auto out = invoke(f, std::move(args), n);
  return out ? show(*out) : out.error().to_string();
}

TEST(CypherGraphMetadataTest, LabelsAndTypes) {
  EXPECT_EQ(run("cypher_labels", {arr(node, "[{\"node_uuid\":" + u('a') + R"(,"labels":["A","B"]}, null])")}, 2),
            "[[A, B], null]");
  EXPECT_EQ(run("cypher_relationship_type", {arr(rel, "[" + r('e', 'a', 'b') + "]")}), "[KNOWS]");
  EXPECT_EQ(run("cypher_labels", {arr(rel, "[" + r('e', 'a', 'b') + "]")}),
            "Execution error: invalid argument type: labels() cannot be called with (Relationship)");
  EXPECT_EQ(run("cypher_relationship_type", {arr(node, "[{\"node_uuid\":" + u('a') + R"(,"labels":[]}])")}),
            "Execution error: invalid argument type: type() cannot be called with (Node)");
  EXPECT_EQ(run("cypher_labels", {arr(arrow::int64(), "[1]")}),
            "Execution error: invalid argument type: labels() cannot be called with (Integer)");
  EXPECT_EQ(run("cypher_row_marker", {arr(arrow::null(), "[null, null]")}, 2), "[true, true]");
}

TEST(CypherRelationshipDisjointTest, SharedIdentities) {
  const auto rels = arr(rel, "[" + r('e', 'a', 'b') + "," + r('e', 'a', 'b') + "," + r('e', 'a', 'b') + ", null]");
  const auto others = arr(arrow::list(rel), "[[" + r('e', 'a', 'b') + "], [" + r('f', 'a', 'b') + "], [], [" +
                                                r('e', 'a', 'b') + "]]");
  // Row 0 meets edge e again and is not disjoint; row 1 compares e with f. An empty list and a
  // null relationship share nothing, so rows 2 and 3 are true rather than null.
  EXPECT_EQ(run("cypher_relationship_disjoint", {rels, others}, 4), "[false, true, true, true]");
  EXPECT_EQ(run("cypher_relationship_disjoint", {rels, rels}, 4), "[false, false, false, true]");
}

TEST(CypherPathNodesTest, WalksRelationshipsInEitherDirection) {
  const auto starts = arr(uuid, "[" + u('A') + "," + u('A') + "," + u('A') + ", null]");
  const auto paths = arr(arrow::list(rel), "[[" + r('1', 'A', 'B') + "," + r('2', 'C', 'B') + "], [], null, []]");
  auto out = invoke("cypher_path_nodes", {starts, paths}, 4);
  ASSERT_TRUE(out) << out.error().to_string();
  const auto& list = static_cast<const arrow::ListArray&>(**out);
  // Edge 1 runs from A to B and edge 2 is stored as C to B, so it is walked backwards and row 0
  // yields A, B, C. An empty path still has its start node, while a null path or a null start
  // gives a null row.
  EXPECT_EQ(list.value_length(0), 3);
  EXPECT_EQ(list.value_length(1), 1);
  EXPECT_TRUE(list.IsNull(2));
  EXPECT_TRUE(list.IsNull(3));
  const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(
      *static_cast<const arrow::StructArray&>(*list.values()).field(0));
  EXPECT_EQ(std::string(ids.GetView(2)), std::string(16, 'C'));
  // Neither end of the edge from B to C is the start node A, so the walk already fails at
  // relationship 0.
  EXPECT_EQ(run("cypher_path_nodes", {arr(uuid, "[" + u('A') + "]"), arr(arrow::list(rel), "[[" + r('1', 'B', 'C') + "]]")}),
            "Execution error: a path's nodes: relationship 0 does not meet the node before it");
  EXPECT_EQ(run("cypher_path_nodes", {arr(arrow::utf8(), R"(["A"])"), arr(arrow::list(rel), "[[]]")}),
            "Execution error: a path's nodes: expected FixedSizeBinary(16) start-node uuid, got Utf8");
}

TEST(CypherPathNodesTest, HydratedInstancesCompareBySettings) {
  PathNodeHydration a{"/tmp/x//topology", {{1, "A"}}, {"p"}, {arrow::field("node_uuid", uuid, false)}};
  PathNodeHydration b = a;
  // The doubled slash is the one difference between a and b, so equality must not rest on the raw
  // text of dir.
  b.dir = "/tmp/x/topology";
  const auto plain = cypher_scalar_function("cypher_path_nodes");
  EXPECT_TRUE(path_nodes_function(a, nullptr)->equals(*path_nodes_function(b, nullptr)));
  // Both functions report the same name, so comparing by name alone would confuse the hydrating
  // function with the plain one.
  EXPECT_FALSE(path_nodes_function(a, nullptr)->equals(*plain));
  EXPECT_EQ(path_nodes_function(a, nullptr)->name(), plain->name());
}

}  // namespace
}  // namespace kw::rel::graph_functions_test
