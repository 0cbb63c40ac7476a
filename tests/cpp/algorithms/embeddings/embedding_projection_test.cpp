/*
 * Checks how an embedding request over a stored graph becomes a projection, from reading node and
 * relationship properties to the finished table. Each table-driven case writes a small graph into
 * a temporary directory, prepares it through the shared helper, and compares either the resulting
 * features and labels or the exact error text. The last two tests leave that pattern: one feeds
 * counts straight into the resource check, the other runs the whole algorithm twice and compares
 * those results with the prepared form. Graph files must be written before the adjacency source is
 * built over their directory.
 */
#include "algorithms/embeddings/embedding_projection.h"

#include <gtest/gtest.h>

#include "exec/adjacency/adjacency_construction.h"
#include "exec/graph_fixture.h"

namespace kw::algorithms::embedding_projection_test {
namespace {

using exec::testing::EdgeSpec;
using exec::testing::NodeSpec;
using exec::testing::TempDir;
using exec::testing::write_graph;
using storage::PropertyValue;

PropertyValue list_of(std::vector<PropertyValue> items) {
  return PropertyValue::list(std::move(items));
}

// Builds one spec per value, in order, so values[0] ends up on the node whose UUID ends in 1. A
// null value leaves the key out altogether, which is how the cases express a missing property. The
// extra "other" property means such a node still has a property, so the error must come from the
// lookup of the named one.
std::vector<NodeSpec> nodes_with(const std::string& name, std::vector<PropertyValue> values) {
  std::vector<NodeSpec> specs(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    specs[i].properties.emplace("other", PropertyValue::integer(1));
    if (!values[i].is_null()) specs[i].properties.emplace(name, values[i]);
  }
  return specs;
}

// The source only points at the local adjacency object, so the projection has to be prepared
// before this function returns. Failures come back as the error of the Result for the caller to
// compare.
Result<EmbeddingProjection> prepare(const std::filesystem::path& root,
                                    const EmbeddingRequest& request) {
  const exec::TopologyAdjacencySource adjacency(root, false);
  EmbeddingGraphSource source{&adjacency, root, false, std::nullopt};
  return prepare_embedding_projection(source, request);
}

// Options and algorithm index are set separately and must name the same algorithm. The order of
// the feature names is kept, since it decides the column order of the rows.
EmbeddingRequest graphsage_request(std::vector<std::string> features) {
  GraphSageOptions o;
  o.feature_properties = std::move(features);
  EmbeddingRequest r;
  r.options = o;
  r.algorithm = kGraphSageIndex;
  r.directed = false;
  return r;
}

TEST(EmbeddingProjectionTest, GraphSageFeatureRows) {
  const std::string n1 = "node 10000000-0000-0000-0000-000000000001";
  const std::string n2 = "node 10000000-0000-0000-0000-000000000002";
  // 2^53 is the last point up to which a double holds every integer exactly. 2^53 + 1 would round
  // to 2^53, so the cases accept the former and expect the latter to be refused rather than
  // silently changed.
  const int64_t exact = int64_t{1} << 53;
  struct Case {
    std::string name;
    std::vector<PropertyValue> values;
    std::string error;
  };
  // An empty error marks a case that must succeed. The first node sets the width: a scalar counts
  // as width 1, so a list of three on the second node is reported as width 3 against 1. In the
  // cases that blame the first node, the second holds a valid value, leaving one possible culprit.
  // Integers and floats may mix within a list.
  const std::vector<Case> cases = {
      {"scalars", {PropertyValue::integer(exact), PropertyValue::floating(-2.5)}, ""},
      {"lists", {list_of({PropertyValue::integer(1), PropertyValue::floating(2)}),
                 list_of({PropertyValue::integer(3), PropertyValue::integer(4)})}, ""},
      {"missing", {PropertyValue::integer(1), PropertyValue::null()},
       n2 + " is missing feature property \"f\""},
      {"integer then list", {PropertyValue::integer(1),
                             list_of({PropertyValue::integer(1), PropertyValue::integer(2),
                                      PropertyValue::integer(3)})},
       n2 + " feature property \"f\" has width 3; expected 1"},
      {"integer past 2^53", {PropertyValue::integer(exact + 1), PropertyValue::integer(1)},
       n1 + " feature property \"f\" must be a finite numeric scalar or non-empty fixed-length "
            "numeric list"},
      {"text", {PropertyValue::string("x"), PropertyValue::integer(1)},
       n1 + " feature property \"f\" must be a finite numeric scalar or non-empty fixed-length "
            "numeric list"},
      {"empty list", {list_of({}), PropertyValue::integer(1)},
       n1 + " vector property \"f\" must not be empty"},
      {"text item", {list_of({PropertyValue::string("x")}), PropertyValue::integer(1)},
       n1 + " vector property \"f\" must contain only finite numeric values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The single relationship is there only to make a graph; the expected outcome depends on the
    // node values alone.
    write_graph(dir.path(), 2, {{"R", 1, 2}}, false, nodes_with("f", c.values));
    auto prepared = prepare(dir.path(), graphsage_request({"f"}));
    if (c.error.empty()) {
      ASSERT_TRUE(prepared.has_value()) << prepared.error().to_string();
      ASSERT_EQ(prepared->projection->features.size(), 2u);
      // Type labels belong to heterogeneous HashGNN, so a GraphSAGE request must leave them unset.
      EXPECT_FALSE(prepared->type_labels.has_value());
      EXPECT_EQ(prepared->memory_limit, kEmbeddingMemoryLimit);
      EXPECT_EQ(prepared->work_limit, kEmbeddingWorkLimit);
    } else {
      ASSERT_FALSE(prepared.has_value());
      EXPECT_EQ(prepared.error().message(), c.error);
      EXPECT_EQ(prepared.error().kind(), KwError::Kind::kValidation);
    }
  }
  // Rows are the properties' segments in the order the options name them.
  TempDir dir;
  std::vector<NodeSpec> specs(2);
  specs[0].properties.emplace("a", list_of({PropertyValue::integer(1), PropertyValue::integer(2)}));
  specs[0].properties.emplace("b", PropertyValue::floating(3));
  specs[1].properties.emplace("a", list_of({PropertyValue::integer(4), PropertyValue::integer(5)}));
  specs[1].properties.emplace("b", PropertyValue::floating(6));
  write_graph(dir.path(), 2, {}, false, specs);
  // Naming "b" first reverses both the alphabetical and the insertion order. A projection that
  // sorted the names would give {1, 2, 3} for the first node instead of {3, 1, 2}.
  auto prepared = prepare(dir.path(), graphsage_request({"b", "a"}));
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->projection->features,
            (std::vector<std::vector<double>>{{3, 1, 2}, {6, 4, 5}}));
}

TEST(EmbeddingProjectionTest, HashGnnTypeLabels) {
  // HashGNN errors print a UUID as its decimal bytes, not in the dashed form of the feature
  // errors. The leading 16 is hex 10 for nodes, and 32 is hex 20 for relationships.
  const std::string n2 = "[16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2]";
  const std::string e2 = "[32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2]";
  struct Case {
    std::string name;
    std::vector<PropertyValue> node_types;
    std::vector<PropertyValue> edge_types;
    std::string error;
  };
  const auto s = [](const char* v) { return PropertyValue::string(v); };
  const auto i = [](int64_t v) { return PropertyValue::integer(v); };
  // Node types must be all strings or all integers, so 1 beside "1" is refused, and that message
  // names no node because neither value is wrong alone. A boolean is not accepted as an integer.
  // The missing relationship type is paired with two valid node types, so that the node checks
  // pass and the relationship is the one reported.
  const std::vector<Case> cases = {
      {"labelled", {s("integer:1"), s("a")}, {s("x"), s("y")}, ""},
      {"mixed node kinds", {i(1), s("1")}, {s("x"), s("y")},
       "node HashGNN type property \"t\" mixes string and integer values"},
      {"boolean node type", {i(1), PropertyValue::boolean(true)}, {s("x"), s("y")},
       "node " + n2 + " HashGNN type property \"t\" must be a non-null scalar string or integer"},
      {"missing node type", {i(1), PropertyValue::null()}, {s("x"), s("y")},
       "node " + n2 + " is missing HashGNN type property \"t\""},
      {"missing relationship type", {i(1), i(2)}, {i(7), PropertyValue::null()},
       "relationship " + e2 + " is missing HashGNN type property \"r\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<EdgeSpec> edges = {{"R", 1, 2}, {"R", 2, 1}};
    for (size_t k = 0; k < edges.size(); ++k) {
      // Every relationship gets "w", so one without "r" still carries a property and must fail on
      // the missing name itself.
      edges[k].properties.emplace("w", PropertyValue::integer(1));
      if (!c.edge_types[k].is_null()) edges[k].properties.emplace("r", c.edge_types[k]);
    }
    write_graph(dir.path(), 2, edges, false, nodes_with("t", c.node_types));
    HashGnnOptions o;
    o.heterogeneous = true;
    o.node_type_property = "t";
    o.relationship_type_property = "r";
    EmbeddingRequest r;
    r.options = o;
    r.algorithm = kHashGnnIndex;
    auto prepared = prepare(dir.path(), r);
    if (c.error.empty()) {
      ASSERT_TRUE(prepared.has_value()) << prepared.error().to_string();
      ASSERT_TRUE(prepared->type_labels.has_value());
      const auto& labels = *prepared->type_labels;
      // The text "integer:1" is 9 characters long and becomes "string:9:integer:1". The kind
      // prefix and length keep it apart from "integer:1", the label of the integer 1.
      EXPECT_EQ(labels.nodes.begin()->second, "string:9:integer:1");
      EXPECT_EQ(labels.nodes.rbegin()->second, "string:1:a");
      EXPECT_EQ(labels.relationships.size(), 2u);
      EXPECT_EQ(labels.relationships.begin()->second, "string:1:x");
    } else {
      ASSERT_FALSE(prepared.has_value());
      EXPECT_EQ(prepared.error().message(), c.error);
    }
  }
  EXPECT_EQ(hashgnn_integer_label(-3), "integer:-3");
  EXPECT_EQ(hashgnn_string_label("ab"), "string:2:ab");
}

TEST(EmbeddingProjectionTest, HashGnnResourceRefusal) {
  HashGnnOptions o;
  // One million nodes without relationships are charged 1136 bytes each, 1,136,000,000 in total,
  // which is above the limit of 2^30. No graph is needed, as the check works on counts alone.
  const auto refused =
      check_embedding_resources(o, 1'000'000, 0, 0, kEmbeddingMemoryLimit, kEmbeddingWorkLimit);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "embedding memory limit exceeded: observed 1136000000, limit 1073741824");
  EXPECT_EQ(refused.error().kind(), KwError::Kind::kExecution);
  // Counts this large cannot be multiplied within 64 bits. The check must report that instead of
  // wrapping round to a small total that would fit the limit.
  const auto overflow = check_embedding_resources(o, UINT64_MAX / 2, UINT64_MAX / 2, 0,
                                                  kEmbeddingMemoryLimit, kEmbeddingWorkLimit);
  EXPECT_EQ(overflow.error().message(), "embedding resource accounting exceeds UInt64 range");
}

TEST(EmbeddingProjectionTest, RunsEndToEndDeterministically) {
  TempDir dir;
  write_graph(dir.path(), 3, {{"R", 1, 2}, {"R", 2, 3}});
  FastRpOptions o;
  o.dimensions = 64;
  o.seed = 7;
  EmbeddingRequest r;
  r.options = o;
  r.algorithm = kFastRpIndex;
  // Must outlive every call below, because the source keeps a pointer to it.
  const exec::TopologyAdjacencySource adjacency(dir.path(), false);
  EmbeddingGraphSource source{&adjacency, dir.path(), false, std::nullopt};
  auto first = run_analyze_embedding(source, "Paper", r);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  auto second = run_analyze_embedding(source, "Paper", r);
  ASSERT_TRUE(second.has_value());
  // The second argument makes Arrow compare the schema metadata as well as the columns.
  EXPECT_TRUE(first->table->Equals(*second->table, true));
  EXPECT_EQ(first->invocation.label, "Paper");
  EXPECT_EQ(first->table->num_rows(), 3);
  // The prepared form reports the identity of the run without running it.
  auto prepared = prepare_embedding_invocation(source, "Paper", r);
  ASSERT_TRUE(prepared.has_value());
  // Equal digests tie the prepared form to the same projected graph as the run, so either can
  // identify it.
  EXPECT_EQ(prepared->projection_digest, first->projection_digest);
  EXPECT_EQ(prepared->algorithm, first->algorithm);
  EXPECT_EQ(prepared->algorithm_version, "fastrp-v1");
  EXPECT_EQ(prepared->seed, 7u);
  EXPECT_EQ(prepared->limits, first->limits);
  EXPECT_EQ(prepared->options, first->options);
  // A single space is not empty, yet it counts as blank. The request is changed only here, after
  // the comparisons that need it intact.
  r.relationship_type = " ";
  EXPECT_EQ(prepare_embedding_invocation(source, "Paper", r).error().message(),
            "relationship type must be nonblank");
}

}  // namespace
}  // namespace kw::algorithms::embedding_projection_test
