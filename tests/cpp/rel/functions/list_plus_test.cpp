/*
 * Covers list concatenation, the list literal with one element per argument, and the encoding of
 * scalars into heterogeneous arrays. Results are mostly compared through order keys, which read
 * the same whichever encoding holds the values; where the encoding itself matters, the tests open
 * the struct and check its tag and value fields. Two encodings appear: a fixed form with a nesting
 * depth, and a variant form with one value field per type. Later tests feed earlier results back
 * in, so that encoded values must survive another round.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "rel/values/het_arrays.h"
#include "rel/values/value_text.h"
#include "function_fixture.h"

namespace kw::rel::list_plus_test {
namespace {

using testing::arr;
using testing::het1;
using testing::het_int;
using testing::het_str;
using testing::invoke;
using testing::sc;

// Rows through order keys, which decode heterogeneous values: "[1, 'a']" reads as numbers and
// texts whatever the encoding.
std::string keys(const std::shared_ptr<arrow::Array>& a) {
  std::string out;
  for (int64_t i = 0; i < a->length(); ++i) {
    if (i) out += " ; ";
    out += value_order_key(*a->GetScalar(i));
  }
  return out;
}

// Gives the rows as order keys, or the error text when the call fails, so that both kinds of
// outcome fit in one table of cases.
std::string plus(const arrow::Datum& l, const arrow::Datum& r, int64_t n = 1) {
  auto out = invoke("cypher_list_plus", {l, r}, n);
  return out ? keys(*out) : out.error().to_string();
}

const auto i64 = arrow::int64();
const auto list_i64 = arrow::list(arrow::int64());
const auto list_utf8 = arrow::list(arrow::utf8());
const auto list_het1 = arrow::list(arrow::field("item", het1(), true));

TEST(CypherListPlusTest, ConcatenateAppendPrepend) {
  // The key of the list [1, 'a']. The number appears as the bits of the double 1.0,
  // 3ff0000000000000, with the sign bit flipped, which gives bff0000000000000; 2 becomes
  // c000000000000000 in the same way. An octal escape takes at most three digits, so \00160 is the
  // byte 1 followed by the text 60.
  const std::string one_a = "40:list:80:num:bff0000000000000\00160:str:a\00100:end";
  struct Case {
    arrow::Datum left;
    arrow::Datum right;
    std::string expected;
  };
  // The first five cases reach the same list by concatenating, appending and prepending. A null
  // operand makes the whole sum null, whereas a null inside a list operand is an ordinary element
  // and is kept.
  const std::vector<Case> cases = {
      {arr(list_i64, "[[1]]"), arr(list_utf8, R"([["a"]])"), one_a},
      {arr(list_i64, "[[1]]"), arr(arrow::utf8(), R"(["a"])"), one_a},
      {arr(i64, "[1]"), arr(list_utf8, R"([["a"]])"), one_a},
      // A list-valued heterogeneous value is concatenated, any other one appended.
      {arr(list_i64, "[[1]]"), arr(het1(), "[{\"__het_tag\":4,\"__het_list\":[" + het_str("a") + "]}]"), one_a},
      {arr(list_i64, "[[1]]"), arr(het1(), "[" + het_str("a") + "]"), one_a},
      // A null operand or a null list row makes the sum null.
      {arr(list_i64, "[[1, 2]]"), arr(i64, "[null]"), "99:null"},
      {arr(list_i64, "[[1, 2]]"), arr(arrow::null(), "[null]"), "99:null"},
      {arr(list_i64, "[null]"), arr(arrow::utf8(), R"(["a"])"), "99:null"},
      {arr(list_i64, "[[1]]"), arr(list_utf8, "[null]"), "99:null"},
      {arr(list_i64, "[[1]]"), arr(list_utf8, "[[null]]"), "40:list:80:num:bff0000000000000\00199:null\00100:end"},
      {arr(i64, "[1]"), arr(i64, "[2]"), "Execution error: list + requires at least one list operand"},
      // Heterogeneous values appended to lists of them of the same depth (copied as ranges).
      {arr(list_het1, "[[" + het_int(1) + "]]"), arr(het1(), "[" + het_str("a") + "]"), one_a},
      {arr(list_het1, "[[" + het_int(1) + "]]"),
       arr(het1(), "[{\"__het_tag\":4,\"__het_list\":[" + het_str("a") + "]}]"), one_a},
      {arr(list_het1, "[[" + het_int(1) + "]]"), arr(het1(), "[null]"), "99:null"},
      {arr(list_het1, "[null]"), arr(het1(), "[" + het_str("b") + "]"), "99:null"},
      {arr(list_het1, "[[]]"), arr(het1(), "[{\"__het_tag\":4,\"__het_list\":[]}]"),
       "40:list:00:end"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plus(c.left, c.right), c.expected) << c.left.ToString() << " + " << c.right.ToString();
  }
}

TEST(CypherListPlusTest, ResultTypes) {
  const auto f = cypher_scalar_function("cypher_list_plus");
  const auto node = arrow::struct_({arrow::field("node_uuid", arrow::fixed_size_binary(16)), arrow::field("x", i64)});
  struct Case {
    std::shared_ptr<arrow::DataType> left;
    std::shared_ptr<arrow::DataType> right;
    std::shared_ptr<arrow::DataType> item;
  };
  // The second argument of the fixed form is its nesting depth: a list of integers is itself an
  // element in the second case, so it needs depth 1. Equal node types keep their plain type. A
  // node mixed with an integer uses variant fields, because nodes have no place in the fixed form.
  const std::vector<Case> cases = {
      {list_i64, list_utf8, het_value_type(0)},
      {arrow::list(list_i64), arrow::utf8(), het_value_type(1)},
      {arrow::list(node), node, node},
      {arrow::list(node), i64,
       arrow::struct_({arrow::field("__het_tag", arrow::int8(), false), arrow::field("__het_value_0", node),
                       arrow::field("__het_value_1", i64)})},
  };
  for (const auto& c : cases) {
    // Only types are passed, so the item type has to follow from them without looking at any row.
    auto t = f->return_type({c.left, c.right});
    ASSERT_TRUE(t);
    EXPECT_TRUE(static_cast<const arrow::ListType&>(**t).value_type()->Equals(*c.item)) << (*t)->ToString();
  }
  // Nodes and an integer: the node elements carry tag 0 and the integer tag 1.
  auto out = invoke("cypher_list_plus",
                    {arr(arrow::list(node), R"([[{"node_uuid":"AAAAAAAAAAAAAAAA","x":1}]])"), arr(i64, "[7]")}, 1);
  ASSERT_TRUE(out) << out.error().to_string();
  // The single row's list has two items, so the child array shows both. Each item fills the field
  // its tag points to and leaves the others null, which is why __het_value_1 reads null, 7.
  const auto& items = static_cast<const arrow::StructArray&>(*static_cast<const arrow::ListArray&>(**out).values());
  EXPECT_EQ(testing::show(items.GetFieldByName("__het_tag")), "[0, 1]");
  EXPECT_EQ(testing::show(items.GetFieldByName("__het_value_1")), "[null, 7]");
}

// A list of value variants extended again keeps every element's value, placed by the value it
// holds: ([a] + [n]) + [b] with two node shapes, a of the first and n, b of the second.
TEST(CypherListPlusTest, VariantListsExtendedAgainKeepTheirValues) {
  const auto uuid = arrow::fixed_size_binary(16);
  const auto with_p = arrow::struct_({arrow::field("node_uuid", uuid), arrow::field("p", i64)});
  const auto bare = arrow::struct_({arrow::field("node_uuid", uuid)});
  // This first sum already yields variants of two node shapes, tagged 0 and 1. The next call must
  // then match the added node to the existing second shape instead of wrapping the whole variant
  // as a new value.
  auto first = invoke("cypher_list_plus",
                      {arr(arrow::list(with_p), R"([[{"node_uuid":"AAAAAAAAAAAAAAAA","p":1}]])"),
                       arr(arrow::list(bare), R"([[{"node_uuid":"NNNNNNNNNNNNNNNN"}]])")}, 1);
  ASSERT_TRUE(first) << first.error().to_string();
  auto out = invoke("cypher_list_plus",
                    {*first, arr(arrow::list(bare), R"([[{"node_uuid":"BBBBBBBBBBBBBBBB"}]])")}, 1);
  ASSERT_TRUE(out) << out.error().to_string();
  const auto& list = static_cast<const arrow::ListArray&>(**out);
  const auto& items = static_cast<const arrow::StructArray&>(*list.values());
  // Both bare nodes share tag 1, so the tag follows the shape of the value and not the operand it
  // came from.
  EXPECT_EQ(testing::show(items.GetFieldByName("__het_tag")), "[0, 1, 1]");
  std::string uuids;
  for (int64_t i = 0; i < items.length(); ++i) {
    // Decoding replaces the variant struct by the node it holds, so node_uuid can be looked up
    // directly. An element whose value was lost would fail the checks below instead of adding a
    // letter.
    const auto element = normalize_het_scalar(*items.GetScalar(i));
    ASSERT_EQ(element->type->id(), arrow::Type::STRUCT) << element->ToString();
    const auto field = static_cast<const arrow::StructScalar&>(*element).field("node_uuid");
    ASSERT_TRUE(field.ok() && (*field)->is_valid) << element->ToString();
    const auto& bytes = static_cast<const arrow::FixedSizeBinaryScalar&>(**field);
    // Every uuid repeats one letter, so its first byte is enough to identify the node.
    uuids += bytes.value->ToString().substr(0, 1);
  }
  EXPECT_EQ(uuids, "ANB");
}

TEST(CypherDynamicHetListTest, OneElementPerArgument) {
  auto out = invoke("cypher_dynamic_het_list", {arr(i64, "[1, 2]"), arr(arrow::utf8(), R"(["a", null])")}, 2);
  ASSERT_TRUE(out) << out.error().to_string();
  // Arguments are columns and the lists are rows: the columns [1, 2] and ['a', null] become [1,
  // 'a'] and [2, null]. The null argument turns into a null element and does not make its row
  // null.
  EXPECT_EQ(keys(*out),
            "40:list:80:num:bff0000000000000\00160:str:a\00100:end ; 40:list:80:num:c000000000000000\00199:null\00100:end");
  // Without arguments there is no array to take a length from, so the two empty lists come from
  // the row count alone.
  auto none = invoke("cypher_dynamic_het_list", {}, 2);
  ASSERT_TRUE(none);
  EXPECT_EQ(keys(*none), "40:list:00:end ; 40:list:00:end");
  const auto f = cypher_scalar_function("cypher_dynamic_het_list");
  // The limit is checked from the argument types, before any value exists: 128 is refused and 127
  // is the largest count shown to pass.
  relational::DataTypes many(128, i64);
  EXPECT_EQ(f->return_type(many).error().to_string(),
            "Error during planning: heterogeneous list literal exceeds 127 elements");
  relational::DataTypes most(127, i64);
  EXPECT_TRUE(f->return_type(most));
  auto field = f->return_field({arrow::field("a", i64)});
  ASSERT_TRUE(field);
  // The result is not nullable even though the input field is, since a null argument only becomes
  // an element.
  EXPECT_FALSE((*field)->nullable());
}

TEST(ValuesToArrowArrayTest, EncodingsAndDepths) {
  const std::vector<ScalarPtr> flat = {sc(i64, "1"), sc(arrow::float64(), "2.5"), sc(arrow::utf8(), "\"a\""),
                                       sc(arrow::boolean(), "true"), sc(i64, "null")};
  auto a = values_to_arrow_array(flat, 0);
  ASSERT_TRUE(a);
  const auto& s = static_cast<const arrow::StructArray&>(**a);
  // Integers, floats, texts and booleans take tags 0 to 3. The null row also shows 0 here, so the
  // tag alone does not reveal it; the struct's own validity does. The key column carries both
  // numeric kinds and is null for the rest.
  EXPECT_EQ(testing::show(s.GetFieldByName("__het_tag")), "[0, 1, 2, 3, 0]");
  EXPECT_EQ(testing::show(s.GetFieldByName("__het_key")), "[1, 2.5, null, null, null]");
  EXPECT_TRUE(s.IsNull(4));
  // Nested values need their depth; nodes, dates and byte strings have no encoding.
  EXPECT_FALSE(values_to_arrow_array({sc(list_i64, "[1]")}, 0));
  EXPECT_TRUE(values_to_arrow_array({sc(list_i64, "[1]")}, 1));
  EXPECT_FALSE(values_to_arrow_array({sc(arrow::list(list_i64), "[[1]]")}, 1));
  EXPECT_TRUE(values_to_arrow_array({sc(arrow::list(list_i64), "[[1]]")}, 2));
  // A struct with an epoch_day field is taken for a date and not for a map, so extra depth does
  // not help it.
  EXPECT_FALSE(values_to_arrow_array({sc(arrow::struct_({arrow::field("epoch_day", i64)}), R"({"epoch_day":1})")}, 2));
  EXPECT_FALSE(values_to_arrow_array({sc(arrow::binary(), "\"x\"")}, 2));
  // Other integer widths and Float32 are held as Int64 and Float64, as their types promise, so
  // a list of Int32 plus a text concatenates instead of failing.
  auto widened = values_to_arrow_array({sc(arrow::int32(), "5"), sc(arrow::float32(), "0.5")}, 0);
  ASSERT_TRUE(widened);
  EXPECT_EQ(testing::show(static_cast<const arrow::StructArray&>(**widened).GetFieldByName("__het_key")), "[5, 0.5]");
  EXPECT_EQ(plus(arr(arrow::list(arrow::int32()), "[[1]]"), arr(arrow::utf8(), R"(["a"])")),
            "40:list:80:num:bff0000000000000\00160:str:a\00100:end");
  // This value lies above the Int64 maximum, so it is refused and not wrapped or rounded.
  EXPECT_FALSE(values_to_arrow_array({sc(arrow::uint64(), "18446744073709551615")}, 0));
  // Exact integers beyond 2^53; a map keeps its field order; re-encoding gives the same row.
  const auto map = arrow::struct_({arrow::field("b", i64), arrow::field("a", i64)});
  // 9007199254740993 is 2^53 + 1, which a double cannot represent; a separate integer field keeps
  // it exact.
  auto m = values_to_arrow_array({sc(i64, "9007199254740993"), sc(map, R"({"b":1,"a":2})")}, 1);
  ASSERT_TRUE(m);
  // The order key sorts the map's entries by name, a before b, while the stored map keeps b first,
  // as the key listing at the end shows.
  EXPECT_EQ(value_order_key(*(*m)->GetScalar(1)),
            "10:map:a\00180:num:c000000000000000\001b\00180:num:bff0000000000000\00100:end");
  EXPECT_EQ(testing::show(static_cast<const arrow::StructArray&>(**m).GetFieldByName("__het_int")),
            "[9007199254740993, null]");
  // These scalars are already in encoded form, so the second pass must recognise them and not nest
  // them one level deeper.
  auto again = values_to_arrow_array({*(*m)->GetScalar(0), *(*m)->GetScalar(1)}, 1);
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->Equals(**m));
  // The slice leaves just the map row, because the integer in row 0 has no keys and would make the
  // call fail.
  auto keys_of = invoke("cypher_map_keys", {(*m)->Slice(1)}, 1);
  ASSERT_TRUE(keys_of);
  EXPECT_EQ(testing::show(*keys_of), "[[b, a]]");
}

}  // namespace
}  // namespace kw::rel::list_plus_test
