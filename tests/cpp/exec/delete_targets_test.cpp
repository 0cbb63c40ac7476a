// g++ 12 reports a false overflow in std::string concatenations inlined into test bodies.
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Warray-bounds"

#include "exec/delete_targets.h"

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rel/expr/entity_calls.h"
#include "rel/values/het_value.h"

namespace kw::exec {
namespace {

// Sixteen bytes is the width the resolver accepts; the cases with another type or width build
// their own field instead.
const auto kUuid = arrow::fixed_size_binary(16);

// Parses the text as the only element of a JSON array and takes that element, so "null" gives a
// null scalar that still carries the given type. A parse error is reported together with the
// offending text.
std::shared_ptr<arrow::Scalar> value(const std::shared_ptr<arrow::DataType>& type,
                                     const std::string& json) {
  auto array = arrow::json::ArrayFromJSONString(type, "[" + json + "]");
  EXPECT_TRUE(array.ok()) << array.status().ToString() << " for " << json;
  return *(*array)->GetScalar(0);
}

// The first byte of every UUID of the set, sorted: the fixtures' UUIDs repeat one letter.
std::string letters(const UuidSet& uuids) {
  std::string out;
  for (const auto& uuid : uuids) out.push_back(static_cast<char>(uuid[0]));
  // Sorting makes the string independent of the order in which the set is iterated, so it can be
  // compared with a literal such as "ab".
  std::sort(out.begin(), out.end());
  return out;
}

// Arrow reads a JSON string for a fixed-size binary column as its raw bytes, so sixteen equal
// letters fill the width exactly: 'a' becomes "aaaaaaaaaaaaaaaa" in quotes.
std::string uuid_of(char letter) { return "\"" + std::string(16, letter) + "\""; }

TEST(DeleteTargetsTest, ValuesResolveToTheEntitiesTheyHold) {
  // What marks a struct as a node here is its node_uuid field; labels and n are ordinary content.
  // The relationship type below is marked by edge_uuid in the same way.
  const auto node = arrow::struct_({arrow::field("node_uuid", kUuid, false),
                                    arrow::field("labels", arrow::list(arrow::utf8())),
                                    arrow::field("n", arrow::int64())});
  const auto rel = arrow::struct_({arrow::field("edge_uuid", kUuid, false),
                                   arrow::field("src_uuid", kUuid),
                                   arrow::field("dst_uuid", kUuid)});
  const auto path = arrow::struct_({arrow::field("nodes", arrow::list(node)),
                                    arrow::field("relationships", arrow::list(rel))});
  const auto node_a = R"({"node_uuid":)" + uuid_of('a') + R"(,"labels":[],"n":1})";
  const auto node_b = R"({"node_uuid":)" + uuid_of('b') + R"(,"labels":["L"],"n":null})";
  // The end nodes a and b are named inside the relationship, yet the relationship case expects no
  // nodes: deleting a relationship does not target its ends.
  const auto rel_r = R"({"edge_uuid":)" + uuid_of('r') + R"(,"src_uuid":)" + uuid_of('a') +
                     R"(,"dst_uuid":)" + uuid_of('b') + "}";
  // A tagged variant: the tag gives the number of the value field that counts, and the fields left
  // out of the JSON are null. Tag 0 selects the node and resolves to a; tag 1 selects the integer
  // 3 and is refused like a plain number.
  const auto variants = arrow::struct_({arrow::field("__het_tag", arrow::int8(), false),
                                        arrow::field("__het_value_0", node),
                                        arrow::field("__het_value_1", arrow::int64())});
  struct Case {
    std::string name;
    std::shared_ptr<arrow::Scalar> value;
    std::string nodes;
    std::string edges;
    std::string error;  // empty: resolves
  };
  // A null target, alone or inside a list, resolves to nothing and is no error, but a struct whose
  // node_uuid is null is refused. Lists are followed to any depth shown here, and a path gives
  // both its nodes and its relationships. A path that visits a, b and a again yields "ab", since
  // the sets drop duplicates. A UUID field of the wrong type or width gets a message that names
  // the field.
  const Case cases[] = {
      {"null", value(node, "null"), "", "", ""},
      {"untyped null", std::make_shared<arrow::NullScalar>(), "", "", ""},
      {"node", value(node, node_a), "a", "", ""},
      {"relationship", value(rel, rel_r), "", "r", ""},
      {"path, a node twice", value(path, R"({"nodes":[)" + node_a + "," + node_b + "," + node_a +
                                             R"(],"relationships":[)" + rel_r + "]}"),
       "ab", "r", ""},
      {"path without relationships",
       value(arrow::struct_({arrow::field("nodes", arrow::list(node))}),
             R"({"nodes":[)" + node_b + "]}"),
       "b", "", ""},
      {"list with a null", value(arrow::list(node), "[" + node_a + ", null, " + node_b + "]"), "ab",
       "", ""},
      {"list of lists", value(arrow::list(arrow::list(rel)), "[[" + rel_r + "], []]"), "", "r", ""},
      {"variant node", value(variants, R"({"__het_tag":0,"__het_value_0":)" + node_a + "}"),
       "a", "", ""},
      {"variant integer", value(variants, R"({"__het_tag":1,"__het_value_1":3})"), "", "",
       "DELETE target must evaluate to a node, relationship, or path"},
      {"number", value(arrow::int64(), "3"), "", "",
       "DELETE target must evaluate to a node, relationship, or path"},
      {"text", value(arrow::utf8(), "\"a\""), "", "",
       "DELETE target must evaluate to a node, relationship, or path"},
      {"map", value(arrow::struct_({arrow::field("k", arrow::int64())}), R"({"k":1})"), "", "",
       "DELETE target must evaluate to a node, relationship, or path"},
      {"node whose uuid is null",
       value(arrow::struct_({arrow::field("node_uuid", kUuid), arrow::field("n", arrow::int64())}),
             R"({"node_uuid":null,"n":1})"),
       "", "", "DELETE target must evaluate to a node, relationship, or path"},
      {"uuid of another type",
       value(arrow::struct_({arrow::field("node_uuid", arrow::utf8())}), R"({"node_uuid":"x"})"),
       "", "", "DELETE node_uuid is not a UUID"},
      {"uuid of another width",
       value(arrow::struct_({arrow::field("edge_uuid", arrow::fixed_size_binary(4))}),
             R"({"edge_uuid":"abcd"})"),
       "", "", "DELETE edge_uuid has invalid UUID width"},
      {"bare uuid without identities", value(kUuid, uuid_of('u')), "", "",
       "DELETE target must evaluate to a node, relationship, or path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New sets for each case, because the resolver reports through its arguments and leftovers
    // from an earlier case would show up in the comparison.
    UuidSet nodes, edges;
    const auto resolved = resolve_delete_targets(*c.value, nodes, edges);
    if (!c.error.empty()) {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().message(), c.error);
      // After a refusal only the message is checked; what the sets hold at that point is left
      // open.
      continue;
    }
    ASSERT_TRUE(resolved) << resolved.error().message();
    EXPECT_EQ(letters(nodes), c.nodes);
    EXPECT_EQ(letters(edges), c.edges);
  }
}

// An entity the lowering tagged is left for the caller to settle; a bare UUID is a plain value
// (`n.node_uuid`) and never denotes an entity, even where the caller settles identities.
TEST(DeleteTargetsTest, OnlyTaggedUuidsAreIdentities) {
  // The field name comes from the lowering's own constant, in the type here and in the JSON below,
  // so both stay in step if the constant changes.
  const auto tag = arrow::struct_({arrow::field(std::string(rel::kEntityIdentityField), kUuid)});
  const auto tagged = [](char letter) {
    return "{\"" + std::string(rel::kEntityIdentityField) + "\":" + uuid_of(letter) + "}";
  };
  struct Case {
    std::string name;
    std::shared_ptr<arrow::Scalar> value;
    // Letters expected in the identities set; a refused case leaves this empty.
    std::string identities;
    bool refused;
  };
  const Case cases[] = {
      {"tagged", value(tag, tagged('u')), "u", false},
      {"tagged null", value(tag, "null"), "", false},
      {"list of tagged",
       value(arrow::list(tag), "[" + tagged('u') + ", null, " + tagged('v') + "]"), "uv", false},
      {"bare uuid", value(kUuid, uuid_of('u')), "", true},
      {"list of bare uuids", value(arrow::list(kUuid), "[" + uuid_of('u') + "]"), "", true},
      {"map holding a bare uuid", value(arrow::struct_({arrow::field("k", kUuid)}),
                                        R"({"k":)" + uuid_of('u') + "}"),
       "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UuidSet nodes, edges, identities;
    // The fourth argument is what lets tagged entities through: they are collected in identities,
    // since a tag alone does not tell a node from a relationship.
    const auto resolved = resolve_delete_targets(*c.value, nodes, edges, &identities);
    // Checked before the refusal branch, so it holds for both outcomes: an identity is never also
    // filed as a node or an edge.
    EXPECT_TRUE(nodes.empty());
    EXPECT_TRUE(edges.empty());
    if (c.refused) {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().message(), kDeleteTargetShapeError);
      continue;
    }
    ASSERT_TRUE(resolved) << resolved.error().message();
    EXPECT_EQ(letters(identities), c.identities);
    // Without a caller to settle them, tagged entities are refused as well.
    UuidSet unsettled_nodes, unsettled_edges;
    // The tagged null is left out, as it names no entity and so gives nothing to refuse.
    if (!c.identities.empty()) {
      EXPECT_FALSE(resolve_delete_targets(*c.value, unsettled_nodes, unsettled_edges));
    }
  }
}

}  // namespace
}  // namespace kw::exec
