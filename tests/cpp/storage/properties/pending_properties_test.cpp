#include "storage/topology/topology_builder.h"

#include <gtest/gtest.h>

#include "storage/topology/test_workspace.h"

namespace kw::storage::pending_properties_test {
namespace {

using namespace testing;

enum class Op { kAdd, kSet, kRemove, kTake };

struct Step {
  Op op;
  uint8_t entity = 0;
  std::string label;
  PropertyMap properties;
  std::string removed;
};

struct Record {
  uint8_t entity;
  PropertyMap properties;
};

using Tables = std::map<std::string, std::vector<Record>>;

Tables as_tables(const PendingPropertyTables& pending) {
  Tables out;
  for (const auto& [key, records] : pending) {
    for (const PendingProperties& record : records) {
      out[key].push_back(Record{record.uuid.back(), record.properties});
    }
  }
  return out;
}

void expect_tables(const Tables& actual, const Tables& expected, const std::string& name) {
  ASSERT_EQ(actual.size(), expected.size()) << name;
  for (const auto& [key, records] : expected) {
    ASSERT_TRUE(actual.contains(key)) << name << " " << key;
    const std::vector<Record>& got = actual.at(key);
    ASSERT_EQ(got.size(), records.size()) << name << " " << key;
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(got[i].entity, records[i].entity) << name << " " << key << " #" << i;
      EXPECT_EQ(got[i].properties, records[i].properties) << name << " " << key << " #" << i;
    }
  }
}

// Node and edge property writes, each replayed on both sides, must leave the same records in
// the same order whatever the mix of entities, tables and earlier takes.
TEST(TopologyBuilderPendingPropertiesTest, WritesFoldIntoTheRightRecord) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    Tables expected;
  };
  const std::vector<Case> cases = {
      {"interleaved entities keep first-write order, later values win",
       {{Op::kSet, 1, "P", {{"a", int_v(1)}}, ""},
        {Op::kSet, 2, "P", {{"a", int_v(2)}}, ""},
        {Op::kSet, 1, "P", {{"a", int_v(3)}, {"b", int_v(4)}}, ""},
        {Op::kSet, 3, "P", {}, ""},
        {Op::kSet, 2, "P", {{"c", int_v(5)}}, ""}},
       {{"P",
         {{1, {{"a", int_v(3)}, {"b", int_v(4)}}},
          {2, {{"a", int_v(2)}, {"c", int_v(5)}}},
          {3, {}}}}}},
      {"a set folds into the first of several appended records",
       {{Op::kAdd, 1, "P", {{"a", int_v(1)}}, ""},
        {Op::kAdd, 1, "P", {{"a", int_v(2)}}, ""},
        {Op::kSet, 1, "P", {{"a", int_v(3)}, {"b", int_v(3)}}, ""}},
       {{"P", {{1, {{"a", int_v(3)}, {"b", int_v(3)}}}, {1, {{"a", int_v(2)}}}}}}},
      {"a removal reaches every record of the entity in every table and no other",
       {{Op::kAdd, 1, "P", {{"a", int_v(1)}, {"b", int_v(1)}}, ""},
        {Op::kAdd, 2, "P", {{"a", int_v(2)}}, ""},
        {Op::kAdd, 1, "P", {{"a", int_v(3)}}, ""},
        {Op::kSet, 1, "Q", {{"a", int_v(4)}}, ""},
        {Op::kRemove, 1, "", {}, "a"},
        {Op::kRemove, 9, "", {}, "a"}},
       {{"P", {{1, {{"b", int_v(1)}}}, {2, {{"a", int_v(2)}}}, {1, {}}}}, {"Q", {{1, {}}}}}},
      {"one entity in two tables keeps a record in each",
       {{Op::kSet, 1, "Q", {{"a", int_v(1)}}, ""},
        {Op::kSet, 1, "P", {{"a", int_v(2)}}, ""},
        {Op::kSet, 1, "Q", {{"b", int_v(3)}}, ""}},
       {{"P", {{1, {{"a", int_v(2)}}}}}, {"Q", {{1, {{"a", int_v(1)}, {"b", int_v(3)}}}}}}},
      {"after a take, writes start new records rather than reaching taken ones",
       {{Op::kAdd, 1, "P", {{"a", int_v(1)}}, ""},
        {Op::kSet, 2, "P", {{"a", int_v(1)}}, ""},
        {Op::kSet, 3, "P", {{"a", int_v(1)}}, ""},
        {Op::kTake, 0, "", {}, ""},
        {Op::kRemove, 3, "", {}, "a"},
        {Op::kSet, 3, "P", {{"b", int_v(2)}}, ""},
        {Op::kSet, 3, "P", {{"c", int_v(3)}}, ""}},
       {{"P", {{3, {{"b", int_v(2)}, {"c", int_v(3)}}}}}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto opened = TopologyBuilder::open(dir.path(), true, 0);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    TopologyBuilder& builder = *opened;
    for (const Step& step : c.steps) {
      const EntityUuid uuid = uuid_of(step.entity);
      switch (step.op) {
        case Op::kAdd:
          ASSERT_TRUE(builder.add_node_properties(uuid, step.label, step.properties)) << c.name;
          ASSERT_TRUE(builder.add_edge_properties(uuid, step.label, step.properties)) << c.name;
          break;
        case Op::kSet:
          ASSERT_TRUE(builder.set_node_properties(uuid, step.label, step.properties)) << c.name;
          ASSERT_TRUE(builder.set_edge_properties(uuid, step.label, step.properties)) << c.name;
          break;
        case Op::kRemove:
          builder.remove_node_property(uuid, step.removed);
          builder.remove_edge_property(uuid, step.removed);
          break;
        case Op::kTake:
          builder.take_pending_node_properties();
          builder.take_pending_edge_properties();
          break;
      }
    }
    expect_tables(as_tables(builder.take_pending_node_properties()), c.expected,
                  c.name + " (nodes)");
    expect_tables(as_tables(builder.take_pending_edge_properties()), c.expected,
                  c.name + " (edges)");
  }
}

// A MERGE lookup sees every pending value of a node, tables folded in key order and records in
// the order written, later ones winning.
TEST(TopologyBuilderPendingPropertiesTest, MergeLookupFoldsAllRecordsOfANode) {
  TempDir dir;
  auto opened = TopologyBuilder::open(dir.path(), true, 0);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  TopologyBuilder& builder = *opened;
  builder.add_topology_node(uuid_of(1), 7);
  builder.add_topology_node(uuid_of(2), 7);
  ASSERT_TRUE(builder.set_node_properties(uuid_of(2), "Q", {{"k", int_v(9)}}));
  ASSERT_TRUE(builder.set_node_properties(uuid_of(1), "Q", {{"k", int_v(1)}, {"q", int_v(1)}}));
  ASSERT_TRUE(builder.set_node_properties(uuid_of(1), "P", {{"k", int_v(2)}, {"p", int_v(2)}}));
  ASSERT_TRUE(builder.add_node_properties(uuid_of(1), "Q", {{"q", int_v(3)}}));

  const auto matches = builder.find_merge_nodes({7}, {{"q", int_v(3)}});
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].node_uuid, uuid_of(1));
  EXPECT_EQ(matches[0].properties,
            (PropertyMap{{"k", int_v(1)}, {"p", int_v(2)}, {"q", int_v(3)}}));
  EXPECT_TRUE(builder.find_merge_nodes({7}, {{"k", int_v(2)}}).empty());
}

}  // namespace
}  // namespace kw::storage::pending_properties_test
