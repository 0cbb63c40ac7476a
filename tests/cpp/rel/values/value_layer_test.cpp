/*
 * Checks the layer that moves values between plain Arrow scalars and the tagged heterogeneous
 * form, and the helpers that read lists, maps and identities out of either. The tests encode rows
 * with values_to_arrow_array and normalise them back, measure nesting depth on values and on
 * types, and look up elements by index or key. Others work out the result type of such a lookup
 * before any row is read, compare maps with three-valued logic and print uuids. Most are tables of
 * cases, with "none" or "null" standing for an absent result.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "../functions/function_fixture.h"
#include "rel/values/dynamic_access.h"
#include "rel/values/het_arrays.h"
#include "rel/values/list_values.h"
#include "rel/values/map_values.h"
#include "rel/values/value_text.h"

namespace kw::rel::value_layer_test {
namespace {

using testing::arr;
using testing::het1;
using testing::het_int;
using testing::het_str;
using testing::sc;

const auto i64 = arrow::int64();

// Turns a missing depth into the word "none", so a depth of zero and no depth stay distinct in the
// tables.
std::string depth_text(std::optional<uint32_t> d) { return d ? std::to_string(*d) : "none"; }

TEST(HetArraysTest, TemporalValuesRideInTheKindsTheCallerCarries) {
  const auto date = arrow::struct_({arrow::field("epoch_day", i64)});
  const auto local_time = arrow::time64(arrow::TimeUnit::NANO);
  const auto d5 = sc(date, R"({"epoch_day": 5})");
  const auto null_date = sc(date, "null");
  const auto noon = sc(local_time, "43200000000000");
  const auto list_of_date = std::make_shared<arrow::ListScalar>(arr(date, R"([{"epoch_day": 5}])"));
  // One slot per temporal kind, indexed by the kind's tag minus kHetTagDate; an empty slot means
  // that the kind is not carried. The date is therefore slot 0.
  HetTemporalTypes dates;
  dates[0] = date;
  HetTemporalTypes both = dates;
  both[kHetTagLocalTime - kHetTagDate] = local_time;
  struct Case {
    std::string name;
    std::vector<ScalarPtr> values;
    HetTemporalTypes carried;
    bool encodes;
  };
  // A temporal value can be encoded only if its own kind is carried: noon fails when only dates
  // are. A carried kind that no row uses does no harm, as the last case shows.
  const std::vector<Case> cases = {
      {"a kind not carried", {d5}, {}, false},
      {"a date carried", {d5, sc(i64, "1"), null_date, list_of_date}, dates, true},
      {"two kinds across rows", {noon, d5}, both, true},
      {"another kind than the one carried", {noon}, dates, false},
      {"only plain values", {sc(i64, "1")}, both, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = values_to_arrow_array(c.values, 1, c.carried);
    // ASSERT stops the test on a mismatch, so below this line a missing result can only be an
    // expected one.
    ASSERT_EQ(out.has_value(), c.encodes);
    if (!out) continue;
    // The type follows from the depth and the kinds carried alone, the list items included.
    EXPECT_TRUE((*out)->type()->Equals(*het_value_type_carrying(1, c.carried)));
    // Each row is read back and normalised, which must give the scalar that went in.
    for (size_t i = 0; i < c.values.size(); ++i) {
      const auto row = (*out)->GetScalar(static_cast<int64_t>(i));
      ASSERT_TRUE(row.ok());
      const auto back = normalize_het_scalar(*row);
      if (!c.values[i]->is_valid) {
        // A null keeps no type in the tagged form: the null date comes back as a null of Arrow's
        // null type, so it cannot be compared with the input directly.
        EXPECT_EQ(back->type->id(), arrow::Type::NA);
      } else if (c.values[i]->type->id() == arrow::Type::LIST) {
        ASSERT_EQ(back->type->id(), arrow::Type::LIST);
        const auto& items = static_cast<const arrow::ListScalar&>(*back).value;
        ASSERT_EQ(items->length(), 1);
        // Normalising the list leaves its items tagged, so the item has to be normalised
        // separately before it equals the date.
        EXPECT_TRUE(normalize_het_scalar(*items->GetScalar(0))->Equals(*d5));
      } else {
        EXPECT_TRUE(back->Equals(*c.values[i])) << back->ToString();
      }
    }
  }
  // Carrying nothing keeps the plain type.
  EXPECT_TRUE(het_value_type_carrying(3, {})->Equals(*het_value_type(3)));
  // The search goes into struct fields and list items: the date sits in field d and the time
  // inside a list, and the time is found in its own slot.
  EXPECT_EQ(temporal_types_within({arrow::struct_({arrow::field("d", date)}), arrow::list(local_time)})
                .value()[kHetTagLocalTime - kHetTagDate]
                ->id(),
            arrow::Type::TIME64);
}

TEST(ValueDepthTest, ValuesAndTypes) {
  const auto date = arrow::struct_({arrow::field("epoch_day", i64)});
  const auto map_with_date = arrow::struct_({arrow::field("a", i64), arrow::field("d", date)});
  const auto node = arrow::struct_({arrow::field("node_uuid", arrow::fixed_size_binary(16)),
                                    arrow::field("labels", arrow::list(arrow::utf8()))});
  struct ValueCase {
    std::shared_ptr<arrow::Scalar> value;
    std::string expected;
  };
  // Depth counts nested containers: a plain value is 0, an empty list or map already 1, a list of
  // lists 2. The answer is "none" for int32 and float32 and for containers that hold a node or a
  // date.
  const std::vector<ValueCase> values = {
      {sc(i64, "1"), "0"},
      {sc(arrow::utf8(), "\"x\""), "0"},
      {sc(arrow::null(), "null"), "0"},
      {sc(arrow::boolean(), "true"), "0"},
      {sc(arrow::list(i64), "[]"), "1"},
      {sc(arrow::struct_({}), "{}"), "1"},
      {sc(arrow::list(arrow::list(i64)), "[[1], []]"), "2"},
      {sc(arrow::int32(), "1"), "none"},
      {sc(arrow::float32(), "1"), "none"},
      {sc(arrow::list(node), R"([{"node_uuid": "0123456789abcdef", "labels": []}])"), "none"},
      {sc(map_with_date, R"({"a": 1, "d": {"epoch_day": 3}})"), "none"},
      // A heterogeneous value is judged by what it carries.
      {sc(het1(), het_int(4)), "0"},
  };
  for (const auto& c : values) {
    EXPECT_EQ(depth_text(value_depth(c.value)), c.expected) << c.value->ToString();
  }

  // type_depth is the nesting read from the type alone; het_list is the answer of het_list_depth
  // for the same type.
  struct TypeCase {
    std::shared_ptr<arrow::DataType> type;
    std::string type_depth;
    std::string het_list;
  };
  // Types are judged more loosely than values: int32 and float32 have depth 0 here but none as
  // values above, and the map with a date has depth 1. A large list counts as a level like a list.
  const std::vector<TypeCase> types = {
      {arrow::int32(), "0", "none"},
      {arrow::float32(), "0", "none"},
      {arrow::list(arrow::large_list(arrow::utf8())), "2", "none"},
      {arrow::utf8_view(), "none", "none"},
      {map_with_date, "1", "0"},
      {het_value_type(0), "0", "0"},
      {het_value_type(2), "2", "2"},
  };
  for (const auto& c : types) {
    EXPECT_EQ(depth_text(value_type_depth(*c.type)), c.type_depth) << c.type->ToString();
    EXPECT_EQ(depth_text(het_list_depth(*c.type)), c.het_list) << c.type->ToString();
  }
  const auto variant = arrow::struct_({arrow::field("__het_tag", arrow::int8(), false),
                                       arrow::field("__het_value_0", i64),
                                       arrow::field("__het_value_1", arrow::utf8())});
  // True for the variant form, with its numbered __het_value_ fields, and false for the fixed
  // form.
  EXPECT_TRUE(has_het_value_fields(*variant));
  EXPECT_FALSE(has_het_value_fields(*het1()));
  // A variant yields its member types without the tag; a type that is no variant yields one type.
  EXPECT_EQ(het_value_variant_types(variant).size(), 2u);
  EXPECT_EQ(het_value_variant_types(i64).size(), 1u);
}

TEST(ListValuesTest, ScalarElementsAndRowMembership) {
  // The result has two layers: the outer one tells whether the call succeeded, the inner one
  // whether there is a list. A null list and a plain integer both succeed with no list, while []
  // gives a list with no elements.
  auto items = list_scalar_elements(*sc(arrow::list(i64), "null"));
  ASSERT_TRUE(items);
  EXPECT_FALSE(items->has_value());
  items = list_scalar_elements(*sc(i64, "3"));
  ASSERT_TRUE(items);
  EXPECT_FALSE(items->has_value());
  items = list_scalar_elements(*sc(arrow::list(i64), "[]"));
  ASSERT_TRUE(items && items->has_value());
  EXPECT_TRUE((*items)->empty());

  const auto lists = arr(arrow::list(i64), "[[1, 2, null], [1, 2], [], null]");
  const auto het = arr(het1(), "[" + het_int(2) + "]");
  struct Case {
    int64_t x;
    std::shared_ptr<arrow::Array> column;
    int64_t row;
    std::string expected;
  };
  // Membership has three answers. In [1, 2, null], 2 is found and gives true, but 3 gives null,
  // because the null item might be equal to it. In [1, 2] and in [] it is surely false. A null
  // row, or a tagged value that is no list, gives null.
  const std::vector<Case> cases = {
      {2, lists, 0, "true"},  {3, lists, 0, "null"}, {3, lists, 1, "false"},
      {3, lists, 2, "false"}, {3, lists, 3, "null"}, {2, het, 0, "null"},
  };
  for (const auto& c : cases) {
    const auto r = list_row_contains(std::make_shared<arrow::Int64Scalar>(c.x), *c.column, c.row);
    EXPECT_EQ(r ? (*r ? "true" : "false") : "null", c.expected) << c.x << " row " << c.row;
  }

  const auto no_nulls = ListContainer::of(arr(arrow::large_list(i64), "[[1], [2, 3]]"));
  ASSERT_TRUE(no_nulls);
  EXPECT_EQ(no_nulls->kind, 2);
  EXPECT_FALSE(list_container_row_is_null(*no_nulls, 1));
  EXPECT_EQ(list_container_row_values(*no_nulls, 1)->length(), 2);
  // The slice keeps rows 2 and 3, [] and null, and numbers them from 0. Row 1 of the slice is
  // therefore null, and row 0 is empty without being null.
  const auto sliced = ListContainer::of(lists->Slice(2));
  EXPECT_TRUE(list_container_row_is_null(*sliced, 1));
  EXPECT_FALSE(list_container_row_is_null(*sliced, 0));
  // A column that is no list gives no container.
  EXPECT_FALSE(ListContainer::of(arr(i64, "[1]")));
}

TEST(DynamicAccessTest, NullValueIsTheCallersAndIndexesCountFromTheEnd) {
  const auto container =
      *ListContainer::of(arr(arrow::fixed_size_list(i64, 3), "[[10, 20, 30], null]"));
  // The caller passes the value to return when nothing is found. A text among integers makes it
  // plain that the marker itself came back and not a null of the element type.
  const ScalarPtr marker = std::make_shared<arrow::StringScalar>("none");
  struct Case {
    int64_t row;
    std::string index;
    std::string expected;
  };
  // Index -1 is the last of three elements, 30. Both -4 and 3 lie just outside, and a null index
  // or a null row finds nothing either.
  const std::vector<Case> cases = {
      {0, "-1", "30"}, {0, "-4", "none"}, {0, "3", "none"}, {0, "null", "none"}, {1, "0", "none"},
  };
  for (const auto& c : cases) {
    // The index column needs an entry for each row of the container, since the same row number is
    // used for both; the value is repeated so that rows 0 and 1 read the same one.
    const auto index = arr(i64, "[" + c.index + ", " + c.index + "]");
    auto r = dynamic_list_element(container, *index, c.row, marker);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ((*r)->ToString(), c.expected) << c.row << " " << c.index;
  }
  // Left open after the key; the next line adds the value and closes the entry, the map, the
  // tagged struct and the array.
  const std::string entry = R"({"__het_tag":5,"__het_map":[{"__het_mkey":"a","__het_mval":)";
  const auto map = arr(het1(), "[" + entry + het_str("x") + "}]}]");
  auto found = dynamic_het_map_value(static_cast<const arrow::StructArray&>(*map),
                                     *arr(arrow::utf8(), R"(["b"])"), 0, marker);
  ASSERT_TRUE(found);
  // The map holds only the key a, so the lookup of b gives the caller's marker.
  EXPECT_EQ((*found)->ToString(), "none");
}

TEST(DynamicAccessTest, ResultTypes) {
  const auto map = arrow::struct_({arrow::field("a", i64), arrow::field("b", arrow::null()),
                                   arrow::field("c", i64)});
  struct Case {
    std::shared_ptr<arrow::DataType> container;  // null: no argument
    std::string expected;
  };
  // With a key unknown until run time, all fields of a map must share one type. A field of null
  // type fits any other, so int64, null and int64 give int64. No argument or no fields gives null,
  // and a node's differing fields are refused with the first two types named.
  const std::vector<Case> dynamic = {
      {nullptr, "null"},
      {arrow::list(i64), "int64"},
      {map, "int64"},
      {arrow::struct_({}), "null"},
      {arrow::struct_({arrow::field("node_uuid", arrow::fixed_size_binary(16)),
                       arrow::field("labels", arrow::list(arrow::utf8()))}),
       "Error during planning: dynamic value access over mixed field types is not supported: "
       "FixedSizeBinary(16) and List(Utf8)"},
  };
  for (const auto& c : dynamic) {
    const auto r = dynamic_access_result_type(c.container.get());
    EXPECT_EQ(r ? (*r)->ToString() : r.error().to_string(), c.expected);
  }
  // A variant of two maps that each have a field k, with the given types.
  auto variant_of = [](std::shared_ptr<arrow::DataType> a, std::shared_ptr<arrow::DataType> b) {
    return arrow::struct_({arrow::field("__het_tag", arrow::int8(), false),
                           arrow::field("__het_value_0", arrow::struct_({arrow::field("k", a)})),
                           arrow::field("__het_value_1", arrow::struct_({arrow::field("k", b)}))});
  };
  // Values of mixed kinds a parameter gave: what a member map's fields or a member list's items
  // hold, one type when they agree, values of mixed kinds when they do not.
  auto variant = [](std::vector<std::shared_ptr<arrow::DataType>> members) {
    arrow::FieldVector fields{arrow::field("__het_tag", arrow::int8(), false)};
    for (size_t i = 0; i < members.size(); ++i) {
      // The field name carries the member's position, which is how variant members are numbered.
      fields.push_back(arrow::field("__het_value_" + std::to_string(i), members[i]));
    }
    return arrow::struct_(fields);
  };
  const auto identity = arrow::fixed_size_binary(16);
  // Members that are neither map nor list, such as a text, hold nothing and are passed over: {a:
  // int64}, a text and a list of int64 give int64. Int64 against text gives a heterogeneous type
  // of depth 0, but a 16-byte identity against int64 is refused.
  const std::vector<Case> per_row = {
      {variant_of(i64, arrow::null()), "int64"},
      {variant({arrow::struct_({arrow::field("a", i64)}), arrow::utf8(), arrow::list(i64)}),
       "int64"},
      {variant({arrow::struct_({arrow::field("a", arrow::utf8())}), arrow::list(i64)}),
       het_value_type(0)->ToString()},
      {variant({arrow::utf8(), arrow::boolean()}), "null"},
      // The refusal names the first type found and the first that differs from it.
      {variant({arrow::list(identity), arrow::list(identity),
                arrow::struct_({arrow::field("a", i64)})}),
       "Error during planning: dynamic value access over mixed field types is not supported: "
       "FixedSizeBinary(16) and Int64"},
  };
  for (const auto& c : per_row) {
    const auto r = dynamic_access_result_type(c.container.get());
    EXPECT_EQ(r ? (*r)->ToString() : r.error().to_string(), c.expected);
  }
  const auto large_map = arrow::struct_(
      {arrow::field("__het_tag", arrow::int8(), false),
       arrow::field("__het_map",
                    arrow::large_list(arrow::struct_({arrow::field("__het_mval", i64)})))});
  // With the key known beforehand only field k matters. A null type yields to the other member's
  // type, a struct without k gives null, and Integer against Float is an error.
  const std::vector<Case> fixed_key = {
      {variant_of(i64, arrow::null()), "int64"},
      {variant_of(i64, arrow::float64()),
       "Error during planning: property `k` has incompatible graph-value types Integer and Float"},
      {variant_of(i64, arrow::fixed_size_binary(16)),
       "Error during planning: property `k` has incompatible graph-value types Integer and "
       "FixedSizeBinary(16)"},
      {large_map, "Error during planning: tagged map field must be a list"},
      {arrow::struct_({arrow::field("name", arrow::utf8())}), "null"},
  };
  for (const auto& c : fixed_key) {
    const auto r = static_access_result_type(c.container.get(), "k");
    EXPECT_EQ(r ? (*r)->ToString() : r.error().to_string(), c.expected);
  }
}

TEST(MapValuesTest, EntriesEqualityAndRelationshipIds) {
  // No entries give a struct with no fields, not a null pointer.
  EXPECT_EQ(struct_scalar_from_entries({})->type->num_fields(), 0);
  const auto made = struct_scalar_from_entries(
      {{"b", std::make_shared<arrow::Int64Scalar>(1)},
       {"a", std::make_shared<arrow::StringScalar>("x")}});
  ASSERT_TRUE(made);
  // Building keeps the order of the entries, b before a; sorted_map_entries is what orders them by
  // key.
  EXPECT_EQ(made->type->ToString(), "struct<b: int64, a: string>");
  const auto& map = static_cast<const arrow::StructScalar&>(*made);
  const auto sorted = sorted_map_entries(map);
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(sorted[0].first, "a");

  // A map of Int64 values, one field per letter of `keys`.
  auto m = [](const std::string& keys, const std::string& value) {
    arrow::FieldVector fields;
    for (char k : keys) fields.push_back(arrow::field(std::string(1, k), i64));
    return std::static_pointer_cast<arrow::StructScalar>(sc(arrow::struct_(fields), value));
  };
  struct Case {
    std::shared_ptr<arrow::StructScalar> a, b;
    std::string expected;
  };
  // Equality ignores the order of the fields but not their number. A null against 1 leaves the
  // answer open and gives null, unless another key settles it: with b at 1 against 2 the maps
  // differ whatever a is.
  const std::vector<Case> cases = {
      {m("ab", R"({"a":1,"b":2})"), m("ba", R"({"b":2,"a":1})"), "true"},
      {m("a", R"({"a":1})"), m("ab", R"({"a":1,"b":2})"), "false"},
      {m("a", R"({"a":null})"), m("a", R"({"a":1})"), "null"},
      {m("ab", R"({"a":null,"b":1})"), m("ab", R"({"a":1,"b":2})"), "false"},
      {m("", "{}"), m("", "{}"), "true"},
  };
  for (const auto& c : cases) {
    const auto r = map_values_equal(*c.a, *c.b);
    EXPECT_EQ(r ? (*r ? "true" : "false") : "null", c.expected)
        << c.a->ToString() << c.b->ToString();
  }

  const auto rel = arrow::struct_({arrow::field("edge_uuid", arrow::fixed_size_binary(16))});
  // collect_relationship_ids appends to this vector, so the calls below share it and the final
  // comparison covers them together.
  std::vector<std::string> ids;
  collect_relationship_ids(
      sc(arrow::list(rel),
         R"([{"edge_uuid":"aaaaaaaaaaaaaaaa"}, null, {"edge_uuid":"bbbbbbbbbbbbbbbb"}])"),
      ids);
  collect_relationship_ids(sc(arrow::list(rel), "null"), ids);
  collect_relationship_ids(sc(arrow::large_list(rel), R"([{"edge_uuid":"cccccccccccccccc"}])"),
                           ids);
  // Only the first call adds anything: its null item is skipped, the null list holds no ids, and
  // the large list is not read.
  EXPECT_EQ(ids, (std::vector<std::string>{"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb"}));
}

TEST(ValueTextTest, UuidsPrintInCanonicalForm) {
  // The length is passed explicitly, so the string holds exactly the 16 bytes a uuid needs.
  const std::string bytes("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef", 16);
  EXPECT_EQ(uuid_bytes_text(bytes), "01234567-89ab-cdef-0123-456789abcdef");
  const auto text = value_to_string(
      arrow::FixedSizeBinaryScalar(std::make_shared<arrow::Buffer>(bytes),
                                   arrow::fixed_size_binary(16)));
  ASSERT_TRUE(text && text->has_value());
  // Each byte prints as two hex digits, with dashes after bytes 4, 6, 8 and 10.
  EXPECT_EQ(**text, "01234567-89ab-cdef-0123-456789abcdef");
  const auto other = value_to_string(
      arrow::FixedSizeBinaryScalar(std::make_shared<arrow::Buffer>("abcd"),
                                   arrow::fixed_size_binary(4)));
  // Four bytes are no uuid, so there is no text at all, where the 16-byte value gave one.
  EXPECT_FALSE(other);
  const auto rows = testing::invoke(
      "cypher_to_string", {arrow::Datum(arr(arrow::fixed_size_binary(16),
                                            R"(["aaaaaaaaaaaaaaaa", null])"))});
  ASSERT_TRUE(rows) << rows.error().to_string();
  // The same conversion run over a column: the letter a is byte 0x61, and the null row stays null
  // instead of turning into a text.
  EXPECT_EQ(testing::show(*rows), "[61616161-6161-6161-6161-616161616161, null]");
}

}  // namespace
}  // namespace kw::rel::value_layer_test
