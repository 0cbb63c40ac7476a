/*
 * Checks how a variable number is mapped to the columns of a plan schema that hold its node or
 * edge. The schemas are built by hand from qualified fields, flat or struct, and no data is read.
 * Node references accept several layouts in a fixed order of preference, create references may
 * fall back to a struct under another name, and delete targets accept only a flat column qualified
 * with their own variable.
 */
#include "exec/variable_columns.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

namespace kw::exec::variable_columns_test {
namespace {

using relational::PlanSchema;
using relational::QualifiedField;
using Kind = NodeReferenceColumns::Kind;

// The type defaults to the 16-byte UUID, so only id and struct columns name one. A nullopt
// qualifier makes the field unqualified.
QualifiedField qf(std::optional<std::string> q, std::string name,
                  std::shared_ptr<arrow::DataType> type = arrow::fixed_size_binary(16)) {
  return {std::move(q), arrow::field(std::move(name), std::move(type))};
}

// node_uuid is child 1, which is where the 1 in the expected kStructChild results comes from.
std::shared_ptr<arrow::DataType> node_struct() {
  return arrow::struct_({arrow::field("node_id", arrow::uint64()),
                         arrow::field("node_uuid", arrow::fixed_size_binary(16))});
}

// A tag column next to a single variant. The variant's name is a parameter because the resolver
// goes by it: a name with the number left off is not taken as a variant.
std::shared_ptr<arrow::DataType> het_struct(const std::string& variant) {
  return arrow::struct_({arrow::field("__het_tag", arrow::int8()),
                         arrow::field(variant, node_struct())});
}

relational::SchemaPtr schema_of(std::vector<QualifiedField> fields) {
  auto schema = PlanSchema::make(std::move(fields));
  EXPECT_TRUE(schema.has_value());
  return *schema;
}

TEST(VariableColumnsTest, ResolvesNodeReferences) {
  struct Case {
    std::string name;
    std::vector<QualifiedField> fields;
    std::optional<NodeReferenceColumns> expected;
  };
  const auto u64 = arrow::uint64();
  // In the expected values the first number is the position of the UUID or struct column, the next
  // the position of the id column, then the child index within a struct, and last the variable
  // number. In the first case var_3's pair sits at 2 and 3, so the earlier pair of var_1 is passed
  // over. Where two qualifiers offer node_uuid and neither is var_3, the result is nullopt and not
  // a guess.
  const std::vector<Case> cases = {
      {"qualified pair wins over others",
       {qf("var_1", "node_uuid"), qf("var_1", "node_id", u64), qf("var_3", "node_uuid"),
        qf("var_3", "node_id", u64)},
       NodeReferenceColumns{Kind::kFlat, 2, 3, std::nullopt, 3}},
      {"unique unqualified pair",
       {qf(std::nullopt, "node_uuid"), qf(std::nullopt, "node_id", u64)},
       NodeReferenceColumns{Kind::kFlat, 0, 1, std::nullopt, 3}},
      {"another variable's pair is never taken",
       {qf("var_1", "node_uuid"), qf("var_1", "node_id", u64)},
       std::nullopt},
      {"an ambiguous unqualified name is not taken",
       {qf("t", "node_uuid"), qf("t", "node_id", u64), qf("s", "node_uuid"),
        qf("s", "node_id", u64)},
       std::nullopt},
      {"unqualified node_uuid without node_id",
       {qf(std::nullopt, "node_uuid")},
       std::nullopt},
      {"own node_uuid without node_id: a node unwound from a list",
       {qf("var_3", "node_uuid"), qf("var_1", "node_uuid"), qf("var_1", "node_id", u64)},
       NodeReferenceColumns{Kind::kFlat, 0, std::nullopt, std::nullopt, 3}},
      {"a struct named after the variable wins over its bare node_uuid",
       {qf("var_3", "node_uuid"), qf(std::nullopt, "var_3", node_struct())},
       NodeReferenceColumns{Kind::kStructChild, 1, std::nullopt, 1, 3}},
      {"struct named after the variable",
       {qf(std::nullopt, "var_3", node_struct())},
       NodeReferenceColumns{Kind::kStructChild, 0, std::nullopt, 1, 3}},
      {"heterogeneous struct",
       {qf(std::nullopt, "x"), qf(std::nullopt, "var_3", het_struct("__het_value_2"))},
       NodeReferenceColumns{Kind::kHetStruct, 1, std::nullopt, std::nullopt, 3}},
      {"a variant name too short is no variant",
       {qf(std::nullopt, "var_3", het_struct("__het_value"))},
       std::nullopt},
      {"struct without children",
       {qf(std::nullopt, "var_3", arrow::struct_({}))},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto schema = schema_of(c.fields);
    EXPECT_EQ(resolve_node_variable_columns(*schema, 3, "var_3"), c.expected);
  }
}

TEST(VariableColumnsTest, FallbackScanClaimsEachStructOnceAndSkipsOtherVariables) {
  const auto schema = schema_of({qf(std::nullopt, "var_9", node_struct()),
                                 qf(std::nullopt, "a", node_struct()),
                                 qf(std::nullopt, "b", het_struct("__het_value_0"))});
  // Shared by the calls below, whose order therefore matters: each fallback match adds its column,
  // and later calls skip it.
  std::set<size_t> claimed;
  // No column is named for variable 1, so it takes the first free struct. Column 0 is skipped
  // because its name ties it to variable 9, which leaves column 1.
  EXPECT_EQ(resolve_create_reference(*schema, claimed, 1),
            (NodeReferenceColumns{Kind::kStructChild, 1, std::nullopt, 1, 1}));
  EXPECT_EQ(resolve_create_reference(*schema, claimed, 2),
            (NodeReferenceColumns{Kind::kHetStruct, 2, std::nullopt, std::nullopt, 2}));
  // Both freely named structs are claimed by now, and var_9 is still not up for taking.
  EXPECT_EQ(resolve_create_reference(*schema, claimed, 4), std::nullopt);
  // The struct named after variable 9 is still its own.
  EXPECT_EQ(resolve_create_reference(*schema, claimed, 9),
            (NodeReferenceColumns{Kind::kStructChild, 0, std::nullopt, 1, 9}));
}

TEST(VariableColumnsTest, DeleteTargetsNeedTheirOwnQualifiedColumn) {
  const auto schema = schema_of({qf("var_7", "edge_uuid"), qf("var_4", "edge_uuid"),
                                 qf("var_5", "node_uuid"), qf(std::nullopt, "var_6",
                                     node_struct())});
  // Variable 5 has only a node_uuid. Asked for an edge, it gets nothing, though other variables
  // have edge columns: taking one of those would delete the wrong entity.
  EXPECT_EQ(resolve_delete_target(*schema, 5, true), std::nullopt);
  EXPECT_EQ(resolve_delete_target(*schema, 4, true), std::optional<size_t>(1));
  EXPECT_EQ(resolve_delete_target(*schema, 5, false), std::optional<size_t>(2));
  // A struct named after the variable is enough for a node reference, but not for a delete.
  EXPECT_EQ(resolve_delete_target(*schema, 6, false), std::nullopt);
}

}  // namespace
}  // namespace kw::exec::variable_columns_test
