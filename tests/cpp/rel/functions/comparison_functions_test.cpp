/*
 * Checks Cypher equality, membership, ordering predicates and sort keys, mostly through tables of
 * JSON operands invoked as one-row batches. Several tests run the same data along two routes, a
 * vectorised kernel or constant argument and a row-by-row one, and require the same three-valued
 * answers. Sort keys are strings whose byte order must give the Cypher order, so those tests
 * compare keys instead of calling a comparator. The last tests cover when equality may be
 * simplified in a plan and how membership treats constant lists and entity identities.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>

#include "rel/expr/lower_expr.h"
#include "rel/values/value_compare.h"
#include "rel/values/value_text.h"
#include "function_fixture.h"

namespace kw::rel::comparison_functions_test {
namespace {

using testing::arr;
using testing::het1;
using testing::het_int;
using testing::het_str;
using testing::invoke;
using testing::sc;
using testing::show;

const auto i64 = arrow::int64();
const auto f64 = arrow::float64();
const auto utf8 = arrow::utf8();
const auto list_i64 = arrow::list(arrow::int64());
// This struct and the next have the same fields in opposite order, to show that field position
// does not matter when maps are compared.
const auto map_ab = arrow::struct_({arrow::field("a", arrow::int64()), arrow::field("b", arrow::int64())});
const auto map_ba = arrow::struct_({arrow::field("b", arrow::int64()), arrow::field("a", arrow::int64())});

// In the one-row tests the text is a single element and one_row adds the brackets. In the constant
// list test it is a whole array, brackets included.
struct Operand {
  std::shared_ptr<arrow::DataType> type;
  std::string json;
};

struct BinaryCase {
  Operand left;
  Operand right;
  std::string expected;  // "true", "false" or "null"
};

// Wraps each operand in a one-row column, appends the extra arguments after them and returns the
// single answer as text. A failed call returns its error text instead, so a case can expect
// either.
std::string one_row(const std::string& function, const Operand& l, const Operand& r,
                    std::vector<arrow::Datum> extra = {}) {
  std::vector<arrow::Datum> args{arr(l.type, "[" + l.json + "]"), arr(r.type, "[" + r.json + "]")};
  for (auto& e : extra) args.push_back(e);
  auto out = invoke(function, args, 1);
  if (!out) return out.error().to_string();
  // Strips the brackets of the printed column: "[true]" has six characters, and the four from
  // index 1 are "true".
  return show(*out).substr(1, show(*out).size() - 2);
}

TEST(CypherEqTest, ValuesFollowCypherEquality) {
  // Integers and floats compare exactly: 9007199254740993 is 2^53 + 1, which a double cannot hold,
  // so it differs from the float 2^53 even though converting it would round to that float. The
  // largest UInt64 is not -1 despite the equal bits. In lists a certain difference outweighs a
  // null: [null, 2] against [1, 3] is false because 2 and 3 differ, while [1, null] against itself
  // stays null. A different length is a certain difference too.
  const std::vector<BinaryCase> cases = {
      {{i64, "1"}, {f64, "1.0"}, "true"},
      {{i64, "1"}, {utf8, "\"1\""}, "false"},
      {{i64, "null"}, {i64, "null"}, "null"},
      {{f64, "NaN"}, {f64, "NaN"}, "false"},
      {{f64, "0.0"}, {f64, "-0.0"}, "true"},
      {{i64, "9007199254740993"}, {f64, "9007199254740992.0"}, "false"},
      {{i64, "9007199254740992"}, {f64, "9007199254740992.0"}, "true"},
      {{i64, "9007199254740993"}, {i64, "9007199254740992"}, "false"},
      {{arrow::uint64(), "18446744073709551615"}, {i64, "-1"}, "false"},
      {{list_i64, "[1, null]"}, {list_i64, "[1, null]"}, "null"},
      {{list_i64, "[1, null]"}, {list_i64, "[1]"}, "false"},
      {{list_i64, "[null, 2]"}, {list_i64, "[1, 3]"}, "false"},
      {{list_i64, "[]"}, {list_i64, "[]"}, "true"},
      {{list_i64, "[1]"}, {arrow::large_list(arrow::int64()), "[1]"}, "false"},
      {{map_ab, R"({"a":1,"b":2})"}, {map_ba, R"({"b":2,"a":1})"}, "true"},
      {{arrow::struct_({arrow::field("a", i64)}), R"({"a":1})"}, {map_ab, R"({"a":1,"b":null})"}, "false"},
      {{arrow::struct_({arrow::field("a", i64)}), R"({"a":null})"},
       {arrow::struct_({arrow::field("a", i64)}), R"({"a":null})"}, "null"},
      {{utf8, "\"a\""}, {arrow::large_utf8(), "\"a\""}, "false"},
      {{het1(), het_int(7)}, {i64, "7"}, "true"},
      {{het1(), het_str("x")}, {utf8, "\"x\""}, "true"},
      {{utf8, "\"a\""}, {utf8, "\"a\""}, "true"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(one_row("cypher_eq", c.left, c.right), c.expected)
        << c.left.json << " = " << c.right.json;
  }
}

// Entities are equal when they are the same entity, whatever fields and nullability the structs
// that carry them have.
TEST(CypherEqTest, EntityValuesCompareByIdentity) {
  const auto uuid = arrow::fixed_size_binary(16);
  // Sixteen characters, to fill the sixteen bytes of the identity type exactly.
  const std::string u1 = R"("0000000000000001")";
  const std::string u2 = R"("0000000000000002")";
  const auto node = arrow::struct_({arrow::field("node_uuid", i64), arrow::field("x", i64)});
  // Differs from the node type above in nullability of the identity and in an additional field, so
  // equality cannot rest on the two struct types matching.
  const auto wide = arrow::struct_({arrow::field("node_uuid", i64, false), arrow::field("x", i64),
                                    arrow::field("y", utf8)});
  const auto rel = arrow::struct_({arrow::field("edge_uuid", uuid, false),
                                   arrow::field("src_uuid", uuid), arrow::field("w", i64)});
  const auto rel_wide = arrow::struct_({arrow::field("edge_uuid", uuid),
                                        arrow::field("src_uuid", uuid),
                                        arrow::field("dst_uuid", uuid)});
  const auto rels = arrow::list(rel);
  const auto rels_wide = arrow::list(rel_wide);
  // Uses one item type for both lists, which is enough here because the relationship lists in the
  // cases are empty.
  const auto path_of = [](const std::shared_ptr<arrow::DataType>& item) {
    return arrow::struct_({arrow::field("nodes", arrow::list(item)),
                           arrow::field("relationships", arrow::list(item))});
  };
  // Only the identity counts. The first pair has null in x on both sides and is still true, where
  // a plain map with a null entry would give null. The third pair is true although x is 2 on one
  // side and 3 on the other. The rule also holds inside lists and paths, and an entity never
  // equals the plain map of the last case.
  const std::vector<BinaryCase> cases = {
      {{node, R"({"node_uuid":1,"x":null})"}, {node, R"({"node_uuid":1,"x":null})"}, "true"},
      {{node, R"({"node_uuid":1,"x":2})"}, {node, R"({"node_uuid":2,"x":2})"}, "false"},
      {{node, R"({"node_uuid":1,"x":2})"}, {wide, R"({"node_uuid":1,"x":3,"y":"a"})"}, "true"},
      {{node, R"({"node_uuid":1,"x":2})"}, {wide, R"({"node_uuid":2,"x":2,"y":null})"}, "false"},
      {{rel, R"({"edge_uuid":)" + u1 + R"(,"src_uuid":null,"w":1})"},
       {rel_wide, R"({"edge_uuid":)" + u1 + R"(,"src_uuid":null,"dst_uuid":null})"}, "true"},
      {{rels, R"([{"edge_uuid":)" + u1 + R"(,"src_uuid":null,"w":1}, {"edge_uuid":)" + u2 +
                  R"(,"src_uuid":null,"w":null}])"},
       {rels_wide, R"([{"edge_uuid":)" + u1 + R"(,"src_uuid":null,"dst_uuid":null}, {"edge_uuid":)" +
                       u2 + R"(,"src_uuid":null,"dst_uuid":null}])"},
       "true"},
      {{rels, R"([{"edge_uuid":)" + u1 + R"(,"src_uuid":null,"w":1}])"},
       {rels_wide, R"([{"edge_uuid":)" + u2 + R"(,"src_uuid":null,"dst_uuid":null}])"}, "false"},
      // An entity carried as its bare UUID equals the struct of the same entity.
      {{rel, R"({"edge_uuid":)" + u1 + R"(,"src_uuid":null,"w":1})"}, {uuid, u1}, "true"},
      {{uuid, u2}, {rel, R"({"edge_uuid":)" + u1 + R"(,"src_uuid":null,"w":1})"}, "false"},
      {{path_of(node), R"({"nodes":[{"node_uuid":1,"x":1}],"relationships":[]})"},
       {path_of(wide), R"({"nodes":[{"node_uuid":1,"x":5,"y":null}],"relationships":[]})"}, "true"},
      {{node, R"({"node_uuid":1,"x":2})"}, {map_ab, R"({"a":1,"b":2})"}, "false"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(one_row("cypher_eq", c.left, c.right), c.expected)
        << c.left.json << " = " << c.right.json;
  }
}

TEST(CypherEqTest, ScalarArgumentsGiveOneRowPerBatchRow) {
  // Neither argument has a length of its own, so the row count passed to the call decides the
  // result: three equal rows for a batch of three.
  auto out = invoke("cypher_eq", {sc(i64, "1"), sc(f64, "1.0")}, 3);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(show(*out), "[true, true, true]");
  // An empty batch must still give a Boolean column, just one without rows.
  auto empty = invoke("cypher_eq", {arr(i64, "[]"), arr(i64, "[]")}, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->length(), 0);
  EXPECT_EQ((*empty)->type_id(), arrow::Type::BOOL);
}

TEST(CypherInTest, MembershipIsThreeValued) {
  // A match is true even when the list also holds a null. A miss becomes null if a null element
  // was there, as for 2 in [1, null]. An empty list gives false even for a null on the left, since
  // nothing is compared. A null list gives null, and so does a right-hand column of plain integers
  // or text.
  const std::vector<BinaryCase> cases = {
      {{i64, "1"}, {list_i64, "[]"}, "false"},
      {{i64, "null"}, {list_i64, "[]"}, "false"},
      {{i64, "null"}, {list_i64, "[1, 2]"}, "null"},
      {{i64, "2"}, {list_i64, "[1, null]"}, "null"},
      {{i64, "1"}, {list_i64, "[1, null]"}, "true"},
      {{f64, "2.0"}, {list_i64, "[1, 2]"}, "true"},
      {{i64, "1"}, {list_i64, "null"}, "null"},
      {{i64, "1"}, {i64, "1"}, "null"},
      {{i64, "1"}, {utf8, "\"1\""}, "null"},
      {{list_i64, "[1]"}, {arrow::list(list_i64), "[[2], [1]]"}, "true"},
      {{utf8, "\"b\""}, {arrow::list(utf8), R"(["a", null])"}, "null"},
      {{utf8, "\"b\""}, {arrow::list(utf8), R"(["a", "b"])"}, "true"},
      {{utf8, "null"}, {arrow::list(utf8), R"([])"}, "false"},
      {{arrow::boolean(), "false"}, {arrow::list(arrow::boolean()), "[true]"}, "false"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(one_row("cypher_in", c.left, c.right), c.expected) << c.left.json << " IN " << c.right.json;
  }
}

TEST(CypherInTest, HeterogeneousListColumn) {
  // One heterogeneous value that itself holds a list of an integer and a text, so the membership
  // test has to unwrap the list first and then each element.
  const std::string list_row = R"({"__het_tag":4,"__het_list":[)" + het_int(1) + "," + het_str("a") + "]}";
  EXPECT_EQ(one_row("cypher_in", {utf8, "\"a\""}, {het1(), list_row}), "true");
  EXPECT_EQ(one_row("cypher_in", {i64, "2"}, {het1(), list_row}), "false");
  // A row holding no list is refused, as a right-hand side typed as no list is.
  EXPECT_EQ(one_row("cypher_in", {i64, "1"}, {het1(), het_int(1)}),
            "Execution error: invalid argument type: IN requires a list or null right-hand operand");
}

TEST(CypherCmpPredTest, OrderingPredicates) {
  // The time field counts nanoseconds of the local day and the offset counts seconds:
  // 36000000000000 is 10:00 and 3600 is one hour.
  const auto time = arrow::struct_({arrow::field("time", arrow::time64(arrow::TimeUnit::NANO)),
                                    arrow::field("offset", arrow::int32())});
  const auto date = arrow::struct_({arrow::field("epoch_day", i64)});
  struct Case {
    Operand left;
    Operand right;
    int64_t opcode;
    std::string expected;
  };
  // Opcode 0 asks whether the left side is smaller and 2 whether it is larger; 3 also passes when
  // both are equal. Kinds with no common order, such as an integer and a text or a date and a
  // time, give null, and so do two maps. NaN against a number is false, not null. A list that is a
  // prefix of the other is the smaller one. Opcodes outside the known ones, 7 and -1 here, give
  // false without an error.
  const std::vector<Case> cases = {
      {{i64, "1"}, {utf8, "\"a\""}, 0, "null"},
      {{f64, "NaN"}, {i64, "1"}, 0, "false"},
      {{f64, "NaN"}, {f64, "NaN"}, 3, "false"},
      {{i64, "null"}, {i64, "1"}, 0, "null"},
      {{list_i64, "[1, 2]"}, {list_i64, "[1, 3]"}, 0, "true"},
      {{list_i64, "[1]"}, {list_i64, "[1, 0]"}, 0, "true"},
      {{list_i64, "[1, null]"}, {list_i64, "[1, 2]"}, 0, "null"},
      {{map_ab, R"({"a":1,"b":2})"}, {map_ab, R"({"a":1,"b":3})"}, 0, "null"},
      {{date, R"({"epoch_day":1})"}, {time, R"({"time":0,"offset":0})"}, 0, "null"},
      {{date, R"({"epoch_day":1})"}, {date, R"({"epoch_day":2})"}, 0, "true"},
      {{i64, "1"}, {i64, "2"}, 7, "false"},
      {{i64, "1"}, {i64, "2"}, -1, "false"},
      {{i64, "2"}, {f64, "1.5"}, 2, "true"},
      {{i64, "9007199254740993"}, {i64, "9007199254740992"}, 2, "true"},
      {{utf8, "\"b\""}, {utf8, "\"ab\""}, 3, "true"},
      // 10:00+01:00 is 09:00 UTC, before 09:30Z.
      {{time, R"({"time":36000000000000,"offset":3600})"}, {time, R"({"time":34200000000000,"offset":0})"}, 0,
       "true"},
  };
  for (const auto& c : cases) {
    // The opcode is passed as a column of one row, not as a scalar, and so counts as varying.
    EXPECT_EQ(one_row("cypher_cmp_pred", c.left, c.right, {arr(i64, "[" + std::to_string(c.opcode) + "]")}),
              c.expected)
        << c.left.json << " op" << c.opcode << " " << c.right.json;
  }
}

TEST(CypherCmpPredTest, VectorisedAndRowPathsAgree) {
  // The same rows once with a constant opcode (one kernel) and once with varying opcodes.
  auto l = arr(f64, "[1.0, NaN, null, 2.0, -0.0]");
  auto r = arr(f64, "[2.0, 1.0, 1.0, 2.0, 0.0]");
  // Opcode 1 accepts equal values, so 2.0 with 2.0 and -0.0 with 0.0 are true. NaN against 1.0 is
  // false and the null row stays null.
  auto constant = invoke("cypher_cmp_pred", {l, r, sc(arrow::int8(), "1")}, 5);
  auto varying = invoke("cypher_cmp_pred", {l, r, arr(arrow::int8(), "[1, 1, 1, 1, 1]")}, 5);
  // Changes only the last opcode to 9, which turns that row from true to false. This shows that
  // the opcode is read for each row and not taken from the first one.
  auto per_row = invoke("cypher_cmp_pred", {l, r, arr(i64, "[1, 1, 1, 1, 9]")}, 5);
  ASSERT_TRUE(constant && varying && per_row);
  EXPECT_EQ(show(*constant), "[true, false, null, true, true]");
  EXPECT_EQ(show(*varying), show(*constant));
  EXPECT_EQ(show(*per_row), "[true, false, null, true, false]");
}

TEST(CypherEqTest, ColumnsOfTwoNumericTypesFollowTheRowRule) {
  // Columns of two numeric types take one kernel after widening; every row must match the
  // value rule applied row by row.
  struct Case {
    std::shared_ptr<arrow::Array> left;
    std::shared_ptr<arrow::Array> right;
  };
  // The pairs are those where careless widening would go wrong: 2^53 + 1 against the float 2^53,
  // -1 against 4294967295 and against the largest UInt64, whose bits match it at their widths, and
  // 0.1, whose Float32 value is not the Float64 one. The value 0.5 is exact in both float types.
  const std::vector<Case> cases = {
      {arr(i64, "[1, 9007199254740993, null, 0, 2, 3]"), arr(f64, "[1.0, 9007199254740992.0, 1.0, -0.0, NaN, 3.5]")},
      {arr(arrow::int32(), "[5, -1, 7]"), arr(i64, "[5, 4294967295, 6]")},
      {arr(arrow::uint64(), "[18446744073709551615, 1]"), arr(i64, "[-1, 1]")},
      {arr(arrow::float32(), "[0.5, 0.1]"), arr(f64, "[0.5, 0.1]")},
  };
  for (const auto& c : cases) {
    // The value -1 is no opcode here but selects plain equality, which takes no third argument; 0
    // to 3 select the ordering predicate with that opcode.
    for (int64_t op = -1; op <= 3; ++op) {
      const std::string function = op < 0 ? "cypher_eq" : "cypher_cmp_pred";
      std::vector<arrow::Datum> args{c.left, c.right};
      if (op >= 0) args.push_back(sc(arrow::int8(), std::to_string(op)));
      auto out = invoke(function, args, c.left->length());
      ASSERT_TRUE(out) << out.error().to_string();
      for (int64_t i = 0; i < c.left->length(); ++i) {
        const auto l = *c.left->GetScalar(i);
        const auto r = *c.right->GetScalar(i);
        // The expected answer comes from the scalar rule and not from a written table, so this
        // test checks that the two agree, while the tables in the other tests fix what the rule
        // says.
        const auto want = op < 0 ? cypher_values_equal(l, r) : compare_with_opcode(l, r, static_cast<uint8_t>(op));
        const auto got = *(*out)->GetScalar(i);
        // A null row becomes an empty optional, which keeps null apart from false in the
        // comparison; the value is read only when the scalar is valid.
        EXPECT_EQ(got->is_valid ? std::optional<bool>(static_cast<const arrow::BooleanScalar&>(*got).value)
                                : std::nullopt,
                  want)
            << function << " op " << op << " row " << i << ": " << l->ToString() << " vs " << r->ToString();
      }
    }
  }
}

TEST(CypherCmpPredTest, BadOpcodesFail) {
  struct Case {
    arrow::Datum opcode;
    std::string message;
  };
  // 200 is refused because it does not fit in eight bits, unlike the unknown opcodes 7 and 9,
  // which fit and merely give false. An Int32 opcode is refused although it is an integer: the
  // accepted types in these tests are Int8 and Int64. A null opcode fails as well.
  const std::vector<Case> cases = {
      {sc(i64, "200"), "Error during planning: comparison opcode 200 is outside i8 range"},
      {sc(utf8, "\"<\""), "Error during planning: comparison opcode must be an integer, got Utf8(\"<\")"},
      {sc(arrow::int32(), "0"), "Error during planning: comparison opcode must be an integer, got Int32(0)"},
      {sc(i64, "null"), "Error during planning: comparison opcode must be an integer, got Int64(NULL)"},
  };
  for (const auto& c : cases) {
    // The left operand is null, yet the bad opcode must still be reported and not hidden behind a
    // null answer.
    auto out = invoke("cypher_cmp_pred", {arr(i64, "[null]"), arr(i64, "[1]"), c.opcode}, 1);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), c.message);
  }
}

TEST(CypherOrderKeyTest, KeysSortInCypherOrder) {
  // Ascending order: map, node, list, date-time, time, text, boolean, numbers, NaN, other, null.
  const auto node = arrow::struct_({arrow::field("node_uuid", i64)});
  // Two entries look out of place. The negative zero sorts just before the positive one although
  // the two are equal, and the Int32 value 1 comes after NaN, among the other values, because it
  // is not ranked with the Int64 and Float64 numbers.
  const std::vector<std::shared_ptr<arrow::Scalar>> ascending = {
      sc(map_ab, R"({"a":1,"b":2})"),
      sc(node, R"({"node_uuid":1})"),
      sc(list_i64, "[]"),
      sc(list_i64, "[null]"),
      sc(utf8, "\"a\""),
      sc(arrow::boolean(), "false"),
      sc(arrow::boolean(), "true"),
      sc(f64, "-2.5"),
      sc(f64, "-0.0"),
      sc(f64, "0.0"),
      sc(i64, "1"),
      sc(f64, "1.5"),
      sc(f64, "NaN"),
      sc(arrow::int32(), "1"),
      sc(i64, "null"),
  };
  // Comparing neighbours is enough, as string order is transitive.
  for (size_t i = 1; i < ascending.size(); ++i) {
    EXPECT_LT(value_order_key(ascending[i - 1]), value_order_key(ascending[i]))
        << ascending[i - 1]->ToString() << " vs " << ascending[i]->ToString();
  }
  EXPECT_EQ(value_order_key(sc(i64, "1")), value_order_key(sc(f64, "1.0")));
  // The digits are the bits of the double 1.0, 3ff0000000000000, with the sign bit set. That lifts
  // zero and positive numbers above negative ones when the keys are compared as text.
  EXPECT_EQ(value_order_key(sc(i64, "1")), "80:num:bff0000000000000");
  // An octal escape takes at most three digits, so the literal holds the text a, the byte 1, and
  // then 00:end, which closes the list.
  EXPECT_EQ(value_order_key(sc(arrow::list(utf8), R"(["a"])")), "40:list:60:str:a\00100:end");
  // No float holds 2^53 + 1: it sorts after the float 2^53 and before the next float.
  EXPECT_LT(value_order_key(sc(f64, "9007199254740992.0")), value_order_key(sc(i64, "9007199254740993")));
  // Together with the line above this places the integer strictly between two neighbouring floats,
  // so its key must carry more than the rounded double. The same holds for the largest i64, which
  // would round up to 2^63 but has to sort below it.
  EXPECT_LT(value_order_key(sc(i64, "9007199254740993")), value_order_key(sc(f64, "9007199254740994.0")));
  EXPECT_LT(value_order_key(sc(i64, "9223372036854775807")),
            value_order_key(sc(f64, "9223372036854775808.0")));
}

TEST(CypherOrderKeyTest, TemporalValuesInsideListsSortByValue) {
  const auto date = arrow::struct_({arrow::field("epoch_day", i64)});
  const auto ldt = arrow::struct_({arrow::field("date", i64), arrow::field("time", arrow::time64(arrow::TimeUnit::NANO))});
  const auto dur = arrow::struct_({arrow::field("months", i64), arrow::field("days", i64),
                                   arrow::field("seconds", i64), arrow::field("nanos", i64)});
  struct Case {
    std::shared_ptr<arrow::DataType> item;
    std::string lower;
    std::string higher;
  };
  // Forty days sort below one month, so durations are ordered by months before days and not by
  // their total length. The date-times share a date and differ by one nanosecond, which must still
  // show in the key.
  const std::vector<Case> cases = {
      {date, R"({"epoch_day":-5})", R"({"epoch_day":3})"},
      {ldt, R"({"date":1,"time":5})", R"({"date":1,"time":6})"},
      {dur, R"({"months":0,"days":40,"seconds":0,"nanos":0})", R"({"months":1,"days":0,"seconds":0,"nanos":0})"},
      {dur, R"({"months":0,"days":0,"seconds":-1,"nanos":0})", R"({"months":0,"days":0,"seconds":0,"nanos":0})"},
  };
  for (const auto& c : cases) {
    // Both values are wrapped in a one-element list, because the nested form of the key is what is
    // tested here.
    const auto list = arrow::list(c.item);
    const auto lo = value_order_key(sc(list, "[" + c.lower + "]"));
    const auto hi = value_order_key(sc(list, "[" + c.higher + "]"));
    EXPECT_LT(lo, hi) << c.lower << " vs " << c.higher;
  }
  // A date is no map.
  EXPECT_FALSE(value_order_key(sc(date, R"({"epoch_day":1})")).starts_with("10:map"));
}

// A shorter text or list sorts before a longer one it begins, inside lists and maps too, and
// maps order by their entries taken in key order.
TEST(CypherOrderKeyTest, ListsAndMapsOrderByTheirElements) {
  const auto map_a = arrow::struct_({arrow::field("a", i64)});
  const auto map_b = arrow::struct_({arrow::field("b", i64)});
  const auto list_utf8 = arrow::list(utf8);
  struct Case {
    ScalarPtr lower;
    ScalarPtr higher;
  };
  const std::vector<Case> cases = {
      {sc(list_utf8, R"(["a"])"), sc(list_utf8, R"(["ab"])")},
      {sc(list_utf8, R"(["a"])"), sc(list_utf8, R"(["a|b"])")},
      {sc(list_utf8, R"(["a"])"), sc(list_utf8, R"(["a", "b"])")},
      {sc(list_utf8, R"(["a", "b"])"), sc(list_utf8, R"(["ab"])")},
      {sc(list_utf8, "[\"a\\u0000\"]"), sc(list_utf8, "[\"a\\u0001\"]")},
      {sc(list_utf8, "[\"a\\u0002\"]"), sc(list_utf8, R"(["a "])")},
      {sc(utf8, "\"a\\u0000\""), sc(utf8, R"("a!")")},
      {sc(map_a, R"({"a":0})"), sc(map_a, R"({"a":1})")},
      {sc(map_ab, R"({"a":1,"b":2})"), sc(map_ab, R"({"a":3,"b":2})")},
      {sc(map_a, R"({"a":5})"), sc(map_ab, R"({"a":5,"b":0})")},
      {sc(map_a, R"({"a":5})"), sc(map_b, R"({"b":0})")},
      {sc(arrow::list(map_a), R"([{"a":0}])"), sc(arrow::list(map_a), R"([{"a":1}])")},
  };
  for (const auto& c : cases) {
    EXPECT_LT(value_order_key(c.lower), value_order_key(c.higher))
        << c.lower->ToString() << " vs " << c.higher->ToString();
  }
  // The fields are declared in opposite order, and the key must come out the same because entries
  // are taken by name.
  EXPECT_EQ(value_order_key(sc(map_ab, R"({"a":1,"b":2})")),
            value_order_key(sc(arrow::struct_({arrow::field("b", i64), arrow::field("a", i64)}),
                                 R"({"b":2,"a":1})")));
}

TEST(CypherOrderKeyTest, SameUtcInstantTimesShareAKey) {
  const auto time = arrow::struct_({arrow::field("time", arrow::time64(arrow::TimeUnit::NANO)),
                                    arrow::field("offset", arrow::int32())});
  // 10:00 at an offset of one hour is 36000 - 3600 = 32400 seconds after midnight UTC, the same
  // instant as the second value.
  EXPECT_EQ(value_order_key(sc(time, R"({"time":36000000000000,"offset":3600})")),
            value_order_key(sc(time, R"({"time":32400000000000,"offset":0})")));
  // A null input gives the key 99:null and not a null output, so it has a place in the order,
  // after the numbers. For 2 the bits 4000000000000000 become c000000000000000 once the sign bit
  // is set.
  auto out = invoke("cypher_order_key", {arr(het1(), "[" + het_int(2) + ", null]")}, 2);
  ASSERT_TRUE(out);
  EXPECT_EQ(show(*out), "[80:num:c000000000000000, 99:null]");
}

}  // namespace
}  // namespace kw::rel::comparison_functions_test

namespace kw::rel::comparison_functions_test {
namespace {

TEST(CypherEqTest, SimplifiesToTheEngineEqualityOnlyForOnePlainType) {
  const auto f = cypher_scalar_function("cypher_eq");
  ASSERT_TRUE(f);
  // Provides pairs of one type (i with j, f with g), a pair of different integer widths (i with k)
  // and a list column, so that each reason to keep the Cypher function has a case.
  auto schema = relational::PlanSchema::from_arrow(
      "t", *arrow::schema({arrow::field("i", arrow::int64()), arrow::field("j", arrow::int64()),
                           arrow::field("k", arrow::int32()), arrow::field("f", arrow::float64()),
                           arrow::field("g", arrow::float64()), arrow::field("s", arrow::utf8()),
                           arrow::field("l", arrow::list(arrow::int64()))}));
  ASSERT_TRUE(schema.has_value());
  struct Case {
    const char* left;
    const char* right;
    bool simplified;
  };
  // Only two Int64 columns or two text columns are simplified. Float columns and list columns keep
  // the Cypher function even when both sides have one type, and so do integers of different
  // widths.
  const Case cases[] = {
      {"t.i", "t.j", true},   {"t.s", "t.s", true},   {"t.i", "t.k", false},
      {"t.f", "t.g", false},  {"t.l", "t.l", false},  {"t.i", "t.missing", false},
  };
  for (const auto& c : cases) {
    const std::vector<relational::Expr> args{relational::col(c.left), relational::col(c.right)};
    // The result has two layers: the outer one reports failure, the inner one is empty when the
    // call should stay as it is. An unknown column such as t.missing is not a failure; it only
    // leaves the inner layer empty.
    auto with_schema = f->simplify(args, schema->get());
    ASSERT_TRUE(with_schema.has_value()) << c.left << " = " << c.right;
    EXPECT_EQ(with_schema->has_value(), c.simplified) << c.left << " = " << c.right;
    if (*with_schema) {
      EXPECT_TRUE((*with_schema)->template is<relational::BinaryExpr>());
    }
    // Without the input's types the Cypher rules stay.
    auto without = f->simplify(args, nullptr);
    ASSERT_TRUE(without.has_value());
    EXPECT_FALSE(without->has_value());
  }
}

}  // namespace
}  // namespace kw::rel::comparison_functions_test

namespace kw::rel::comparison_functions_test {
namespace {

// Wraps the items as one list literal. The items may be of different kinds, and an empty vector
// gives an empty list.
ir::LiteralValue listed(std::vector<ir::LiteralValue> items) {
  ir::LiteralValue::List list;
  list.items = std::move(items);
  return ir::LiteralValue(std::move(list));
}

// A constant list of several kinds (as a statement's literal list arrives) answers each row as
// the same list read row by row does.
TEST(CypherInTest, ConstantListsOfSeveralKindsAnswerAsRowByRow) {
  using V = ir::LiteralValue;
  const V one{V::Int{1}};
  const V two_and_a_half{V::Float{2.5}};
  const V text_a{V::Str{"a"}};
  const V yes{V::Bool{true}};
  const V none{V::Null{}};
  struct Case {
    Operand rows;
    V list;
    std::string expected;
  };
  // A list with a null turns misses into null but leaves matches true. Integers match equal
  // floats, so 2 is found in [2.0, "a"], yet 2^53 + 1 is not found through the float 2^53. NaN
  // does not match a NaN in the list. Kinds do not mix: the text "1" does not match the integer 1,
  // nor does the integer 1 match true or the list [1]. An empty list gives false for a null row
  // too.
  const std::vector<Case> cases = {
      {{i64, "[1, 2, 3, null]"}, listed({one, two_and_a_half}), "[true, false, false, null]"},
      {{i64, "[1, 2, 3]"}, listed({one, two_and_a_half, none}), "[true, null, null]"},
      {{i64, "[1, 2]"}, listed({V{V::Float{2.0}}, text_a}), "[false, true]"},
      {{i64, "[0, 1]"}, listed({V{V::Float{-0.0}}, text_a}), "[true, false]"},
      {{f64, "[1.0, 2.5, 3.5, -0.0, NaN]"}, listed({one, two_and_a_half, V{V::Int{0}}}),
       "[true, true, false, true, false]"},
      {{f64, "[1.0, NaN]"}, listed({V{V::Float{std::nan("")}}, one}), "[true, false]"},
      {{f64, "[0.5, 1.5]"}, listed({V{V::Float{0.5}}, V{V::Float{0.25}}}), "[true, false]"},
      {{utf8, R"(["a", "1", "b", null])"}, listed({one, text_a}), "[true, false, false, null]"},
      {{utf8, R"(["b"])"}, listed({one, text_a, none}), "[null]"},
      {{arrow::boolean(), "[true, false]"}, listed({one, yes}), "[true, false]"},
      {{i64, "[1]"}, listed({yes, text_a, listed({one})}), "[false]"},
      {{i64, "[9007199254740993, 9007199254740992]"},
       listed({V{V::Float{9007199254740992.0}}, text_a}), "[false, true]"},
      {{i64, "[null, 1]"}, listed({}), "[false, false]"},
  };
  for (const auto& c : cases) {
    const auto rows = arr(c.rows.type, c.rows.json);
    const auto list = ir_literal_to_arrow(c.list);
    const int64_t n = rows->length();
    auto constant = invoke("cypher_in", {rows, list}, n);
    // Repeats the constant as a column with one copy per row, which makes the function read the
    // list row by row instead of treating it as one constant.
    auto repeated = arrow::MakeArrayFromScalar(*list, n);
    ASSERT_TRUE(constant && repeated.ok()) << c.rows.json;
    auto per_row = invoke("cypher_in", {rows, *repeated}, n);
    ASSERT_TRUE(per_row) << c.rows.json;
    // Both routes are held to the written expectation and not merely to each other, so an error
    // they shared would still show.
    EXPECT_EQ(show(*constant), c.expected) << c.rows.json << " IN " << list->ToString();
    EXPECT_EQ(show(*per_row), c.expected) << c.rows.json << " IN " << list->ToString();
  }
}

// An identity tested against a list of entities (a path's nodes) compares with each entity's
// identity; a missing entity or identity makes a miss null.
TEST(CypherInTest, IdentitiesInListsOfEntities) {
  const auto uuid = arrow::fixed_size_binary(16);
  const auto nodes = arrow::list(arrow::struct_({arrow::field("node_uuid", uuid)}));
  // Sixteen letters fill the sixteen-byte identity, so no padding is involved.
  const std::string a = R"("aaaaaaaaaaaaaaaa")";
  const std::string b = R"("bbbbbbbbbbbbbbbb")";
  const auto node = [](const std::string& id) { return R"({"node_uuid":)" + id + "}"; };
  const auto rows = arr(uuid, "[" + a + "," + b + "," + b + ",null," + a + "," + a + "," + b + "]");
  // Each list belongs to the identity at the same position. In turn: a in [a, b] is true, b in [a]
  // is false, b in [a, null] is null, a null identity in [a] is null, a in [] is false, a in a
  // null list is null, and b in [a, an entity without identity] is null.
  const auto lists = arr(nodes, "[[" + node(a) + "," + node(b) + "],[" + node(a) + "],[" +
                                    node(a) + ",null],[" + node(a) + "],[],null,[" + node(a) +
                                    R"(,{"node_uuid":null}]])");
  auto out = invoke("cypher_in", {rows, lists}, rows->length());
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(show(*out), "[true, false, null, null, false, null, null]");
}

}  // namespace
}  // namespace kw::rel::comparison_functions_test
