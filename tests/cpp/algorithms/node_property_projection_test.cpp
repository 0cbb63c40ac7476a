/*
 * Exercises the reading of one node property into an algorithm projection in three forms: vectors
 * of doubles, single numbers and partition labels. Each graph has two nodes, is written to its own
 * temporary directory and is projected from there. The reader then takes both the projection and
 * that same directory, so the directory has to stay alive until the read is over. Error texts are
 * compared whole, since they name the node, the property and the reason.
 */
#include "algorithms/node_property_projection.h"

#include <gtest/gtest.h>

#include "exec/adjacency_construction.h"
#include "exec/graph_fixture.h"

namespace kw::algorithms {
namespace {

using exec::testing::NodeSpec;
using exec::testing::TempDir;
using exec::testing::write_graph;
using storage::PropertyValue;

PropertyValue ints(std::vector<int64_t> values) {
  std::vector<PropertyValue> items;
  for (int64_t v : values) items.push_back(PropertyValue::integer(v));
  return PropertyValue::list(std::move(items));
}

// Two nodes with the given values of property "p" (absent when null()).
AlgorithmProjection projected(const std::filesystem::path& root, PropertyValue first,
                              PropertyValue second) {
  std::vector<NodeSpec> specs(2);
  for (size_t i = 0; i < 2; ++i) {
    const PropertyValue& v = i == 0 ? first : second;
    // Both nodes carry "other", so a node without "p" still has a property, and the missing case
    // tests an absent key rather than an empty property set.
    specs[i].properties.emplace("other", PropertyValue::integer(1));
    if (!std::holds_alternative<storage::NullValue>(v.value)) specs[i].properties.emplace("p", v);
  }
  write_graph(root, 2, {}, false, specs);
  auto p = build_node_projection(root, std::nullopt);
  EXPECT_TRUE(p);
  return std::move(*p);
}

TEST(NodePropertyProjectionTest, Vectors) {
  struct Case {
    std::string name;
    PropertyValue first;
    PropertyValue second;
    std::string error;  // empty: accepted
  };
  // The first node sets the expected dimension: with lists of 2 and 1 values it is the second node
  // that is refused, as "dimension 1; expected 2".
  const std::vector<Case> cases = {
      {"integer lists", ints({1, 2, 3}), ints({4, 5, 6}), ""},
      {"missing", ints({1}), PropertyValue::null(),
       "node 10000000-0000-0000-0000-000000000002 is missing vector property p"},
      {"not a list", ints({1}), PropertyValue::floating(1.0),
       "node 10000000-0000-0000-0000-000000000002 vector property p must be a numeric list"},
      {"empty", PropertyValue::list({}), ints({1}),
       "node 10000000-0000-0000-0000-000000000001 vector property p must not be empty"},
      {"text element", PropertyValue::list({PropertyValue::string("x")}), ints({1}),
       "node 10000000-0000-0000-0000-000000000001 vector property p must contain only finite "
       "numeric values"},
      {"dimensions differ", ints({1, 2}), ints({1}),
       "node 10000000-0000-0000-0000-000000000002 vector property p has dimension 1; expected 2"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto p = projected(dir.path(), c.first, c.second);
    const auto st = build_vector_projection(p, dir.path(), {"_untyped"}, "p");
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().to_string();
      EXPECT_EQ(p.features, (std::vector<std::vector<double>>{{1, 2, 3}, {4, 5, 6}}));
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
      // A refusal leaves no partial result, even where the first node's vector was valid.
      EXPECT_TRUE(p.features.empty());
    }
  }
  AlgorithmProjection big;
  big.nodes.resize(kMaxVectorNodes + 1);
  // The path does not exist, so getting the size message shows that the node count is checked
  // before anything is read from disk.
  const auto refused = build_vector_projection(big, "/nonexistent", {"_untyped"}, "p");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "vector clustering selects 4097 nodes; limit is 4096");
}

TEST(NodePropertyProjectionTest, NumbersAndPartitions) {
  TempDir dir;
  auto p = projected(dir.path(), PropertyValue::integer(7), PropertyValue::floating(-2.5));
  const auto numbers = read_numeric_node_property(p, dir.path(), "p");
  ASSERT_TRUE(numbers) << numbers.error().to_string();
  // Integer 7 is widened to 7.0, so integer and floating values can mix in one property.
  EXPECT_EQ(numbers->at(1), 7.0);
  EXPECT_EQ(numbers->at(2), -2.5);
  EXPECT_EQ(read_numeric_node_property(p, dir.path(), "absent").error().message(),
            "node 10000000-0000-0000-0000-000000000001 is missing property absent");

  TempDir parts;
  auto q = projected(parts.path(), PropertyValue::integer(-3), PropertyValue::string("b"));
  const auto labels = read_partition_node_property(q, parts.path(), "p");
  ASSERT_TRUE(labels) << labels.error().to_string();
  // Integer labels become decimal text and share one space with string labels: -3 turns into "-3"
  // beside "b".
  EXPECT_EQ(labels->begin()->second, "-3");
  EXPECT_EQ(std::next(labels->begin())->second, "b");

  TempDir flags;
  auto r = projected(flags.path(), PropertyValue::boolean(true), PropertyValue::string("b"));
  // The string on the second node does not help: one unsupported value refuses the whole read.
  EXPECT_EQ(read_partition_node_property(r, flags.path(), "p").error().message(),
            "selected node 10000000-0000-0000-0000-000000000001 has unsupported partition type "
            "non-string/non-integer");
}

}  // namespace
}  // namespace kw::algorithms
