/*
 * Checks how entity_identity_field finds the field of a struct type that identifies a node or a
 * relationship. Every case is asked three times: for either kind, for a node and for a
 * relationship. The answer gives the field's index and whether it belongs to an edge, and is empty
 * when the type carries no such identity.
 */
#include "rel/values/value_kind.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "rel/values/map_mark.h"

namespace kw::rel::value_kind_test {
namespace {

// The identity an entity's struct carries is found by name, width and kind; a user's map or a
// struct of another width carries none, and asking for one kind never yields the other.
TEST(EntityIdentityFieldTest, FindsTheIdentityOfTheKindAsked) {
  const auto uuid = arrow::fixed_size_binary(16);
  const auto labels = arrow::list(arrow::utf8());
  // The defaults describe a type without any identity, so those cases are written as {}.
  struct Expected {
    std::optional<int> either;  // index found when either kind will do
    // Checked only when either holds an index.
    bool either_edge = false;
    std::optional<int> node;
    std::optional<int> relationship;
  };
  struct Case {
    const char* what;
    std::shared_ptr<arrow::DataType> type;
    Expected expected;
  };
  // With edge_uuid at 0 and node_uuid at 1, asking for either kind gives index 0 with edge set,
  // while asking for a node skips it and gives 1. A node_uuid of 8 bytes, or of variable-length
  // binary, does not count.
  const std::vector<Case> cases = {
      {"node",
       arrow::struct_({arrow::field("labels", labels), arrow::field("node_uuid", uuid)}),
       {1, false, 1, std::nullopt}},
      {"relationship",
       arrow::struct_({arrow::field("src_uuid", uuid), arrow::field("edge_uuid", uuid)}),
       {1, true, std::nullopt, 1}},
      {"user's map with a 16-byte node_uuid",
       user_map_type({arrow::field("node_uuid", uuid)}),
       {}},
      {"node_uuid of another width",
       arrow::struct_({arrow::field("node_uuid", arrow::fixed_size_binary(8))}),
       {}},
      {"node_uuid as text", arrow::struct_({arrow::field("node_uuid", arrow::binary())}), {}},
      {"empty struct", arrow::struct_(arrow::FieldVector{}), {}},
      {"edge_uuid before node_uuid",
       arrow::struct_({arrow::field("edge_uuid", uuid), arrow::field("node_uuid", uuid)}),
       {0, true, 1, 0}},
      {"not a struct", uuid, {}},
  };
  // Reduces the result to its index so that a missing identity compares as nullopt.
  const auto index = [](const std::optional<EntityIdentityField>& f) {
    return f ? std::optional<int>(f->index) : std::nullopt;
  };
  for (const auto& c : cases) {
    const auto either = entity_identity_field(*c.type);
    EXPECT_EQ(index(either), c.expected.either) << c.what;
    if (either) {
      EXPECT_EQ(either->edge, c.expected.either_edge) << c.what;
    }
    const auto node = entity_identity_field(*c.type, IdentityOf::kNode);
    EXPECT_EQ(index(node), c.expected.node) << c.what;
    if (node) {
      // The edge flag must agree with the kind asked for, even when the struct holds both
      // identities.
      EXPECT_FALSE(node->edge) << c.what;
    }
    const auto relationship = entity_identity_field(*c.type, IdentityOf::kRelationship);
    EXPECT_EQ(index(relationship), c.expected.relationship) << c.what;
    if (relationship) {
      EXPECT_TRUE(relationship->edge) << c.what;
    }
  }
}

}  // namespace
}  // namespace kw::rel::value_kind_test
