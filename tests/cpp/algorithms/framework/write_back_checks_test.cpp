/*
 * Exercises the checks made before an algorithm result is written back as a node property. They
 * cover which property names are accepted, whether the type to be written clashes with data
 * already stored, and how the set of node UUIDs is read from the topology. The collision tests
 * write a small graph to a temporary directory and query it by label, property and Arrow type. An
 * optional callback narrows the check to the nodes that count, and a counter shows when it is
 * called.
 */
#include "algorithms/framework/write_back_checks.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "exec/graph_fixture.h"
#include "storage/catalog/topology_reads.h"

namespace kw::algorithms::write_back_checks_test {
namespace {

using exec::testing::node_uuid;
using exec::testing::NodeSpec;
using exec::testing::TempDir;
using exec::testing::write_graph;
using storage::PropertyValue;

TEST(WriteBackChecksTest, PropertyNames) {
  // Empty names, names with a space at either end and names with a control character are refused,
  // as are the reserved ones. Reserved names match by exact case, so "score" is refused but
  // "Score" passes.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},         {" rank", false},     {"rank ", false},     {"pr\t1", false},
      {"score", false},    {"community_id", false}, {"node_uuid", false}, {"dst_uuid", false},
      {"Score", true},     {"pagerank_2", true},
  };
  for (const auto& [name, accepted] : cases) {
    const auto st = validate_write_property_name(name);
    EXPECT_EQ(st.has_value(), accepted) << name;
    if (!accepted) {
      EXPECT_EQ(st.error().code(), "KW_VALIDATION");
      // rfind with start position 0 can match only at the very beginning, so this is a prefix
      // test.
      EXPECT_EQ(st.error().message().rfind("invalid algorithm write_property name \"", 0), 0u)
          << st.error().message();
    }
  }
  // The tab comes back escaped: the expected text holds a backslash and a t, not a tab character.
  EXPECT_EQ(validate_write_property_name("a\tb").error().message(),
            "invalid algorithm write_property name \"a\\tb\"");
}

TEST(WriteBackChecksTest, TypeCollisionAndNodeSet) {
  TempDir dir;
  storage::PropertyMap props;
  props.emplace("nickname", PropertyValue::string("x"));
  props.emplace("pr", PropertyValue::floating(0.5));
  // Two nodes are written but only one spec is given, so the second node has no properties.
  write_graph(dir.path(), 2, {}, false, {NodeSpec{{}, props, std::nullopt}});
  // The next three pass for different reasons: no column of that name, a column of the same type,
  // and a label with no stored data, where even utf8 for "pr" is fine.
  EXPECT_TRUE(check_write_property_collision(dir.path(), "_untyped", "fresh", *arrow::float64()));
  EXPECT_TRUE(check_write_property_collision(dir.path(), "_untyped", "pr", *arrow::float64()));
  EXPECT_TRUE(check_write_property_collision(dir.path(), "Absent", "pr", *arrow::utf8()));
  const auto clash =
      check_write_property_collision(dir.path(), "_untyped", "nickname", *arrow::float64());
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "write_property \"nickname\" collides with existing Utf8 data");
  // The type would match here; the label is refused because it contains a path step.
  EXPECT_FALSE(check_write_property_collision(dir.path(), "../x", "pr", *arrow::float64()));

  const auto batches = storage::read_topology_nodes(dir.path());
  ASSERT_TRUE(batches) << batches.error().to_string();
  const auto nodes = node_uuid_set(*batches);
  ASSERT_TRUE(nodes) << nodes.error().to_string();
  // Both nodes must appear, including the one without properties.
  EXPECT_EQ(*nodes, (std::set<std::array<uint8_t, 16>>{node_uuid(1), node_uuid(2)}));
}

// Node 1 holds text, node 2 a float, in one mixed-kind column; node 3 holds a float column
// beside it. Which rows count decides the clash, and the rows are only asked for once a column
// of another type is met.
TEST(WriteBackChecksTest, CollisionCountsOnlyTheHoldersRows) {
  TempDir dir;
  storage::PropertyMap text, number, other;
  text.emplace("mark", PropertyValue::string("kept"));
  number.emplace("mark", PropertyValue::floating(0.5));
  other.emplace("pr", PropertyValue::floating(0.25));
  write_graph(dir.path(), 3, {}, false, {NodeSpec{{}, text}, NodeSpec{{}, number},
                                         NodeSpec{{}, other}});
  using Uuids = std::set<std::array<uint8_t, 16>>;
  struct Case {
    const char* property;
    std::shared_ptr<arrow::DataType> written;
    Uuids holders;
    std::string refused;  // the kind named, empty when accepted
    int asked;
  };
  // With holders {1, 2} the text of node 1 clashes with a float64 write, but with {2} alone only
  // the float counts and the write passes. Node 3 has no "mark" at all, so it cannot clash. An
  // int64 write over stored floats is refused too, so numeric kinds are not interchangeable.
  const std::vector<Case> cases = {
      {"pr", arrow::float64(), {node_uuid(1)}, "", 0},
      {"fresh", arrow::int64(), {node_uuid(1)}, "", 0},
      {"mark", arrow::float64(), {node_uuid(2)}, "", 1},
      {"mark", arrow::float64(), {node_uuid(3)}, "", 1},
      {"mark", arrow::float64(), {node_uuid(1), node_uuid(2)}, "Utf8", 1},
      {"mark", arrow::int64(), {node_uuid(2)}, "Float64", 1},
      {"pr", arrow::int64(), {node_uuid(3)}, "Float64", 1},
      {"pr", arrow::int64(), {node_uuid(1)}, "", 1},
  };
  for (const auto& c : cases) {
    int asked = 0;
    // Counts its calls, so the test can tell a source that was never needed (0) from one that was
    // asked once. It hands out a pointer into the current case, which outlives the check.
    const HolderSource holders = [&]() -> Result<const Uuids*> {
      ++asked;
      return &c.holders;
    };
    const auto st = check_write_property_collision(dir.path(), "_untyped", c.property, *c.written,
                                                   holders);
    const std::string context = std::string(c.property) + " " + c.written->ToString();
    EXPECT_EQ(asked, c.asked) << context;
    if (c.refused.empty()) {
      EXPECT_TRUE(st) << context << ": " << st.error().to_string();
    } else {
      ASSERT_FALSE(st) << context;
      EXPECT_EQ(st.error().message(), "write_property \"" + std::string(c.property) +
                                          "\" collides with existing " + c.refused + " data");
    }
  }
  // Without holders every row counts: the text among the mixed kinds clashes.
  const auto all =
      check_write_property_collision(dir.path(), "_untyped", "mark", *arrow::float64());
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "write_property \"mark\" collides with existing Utf8 data");
}

}  // namespace
}  // namespace kw::algorithms::write_back_checks_test
