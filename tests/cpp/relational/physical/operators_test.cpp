/*
 * Builds small logical plans over in-memory tables, runs them with and without the optimizer, and
 * compares the resulting rows as text. Plans pass from the builder to a result that is checked
 * before use, and then to execution or to a rendered plan string. The later tests call lower
 * layers directly: table and catalog registration, sort index computation, and the spreading of a
 * constant into an array. Expected values are written out by hand, except for list constants,
 * where Arrow's own expansion is the reference.
 */
#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include "relational/fixture.h"
#include "relational/functions/function.h"
#include "relational/functions/function_util.h"
#include "relational/physical/operators.h"

namespace kw::relational::operators_test {
namespace {

using testing::run;
using testing::run_unoptimized;
using testing::sorted;
using testing::table;
using Rows = std::vector<std::string>;

// The data holds the edge cases the tests rely on: id 2 has a null age, id 3 has a null name, and
// ids 1 and 5 share age 30, so they tie in a sort and form one group. Changing a value here
// changes expected rows in several cases.
LogicalPlan people(bool split = false) {
  return table("p",
               {{"id", arrow::int64(), "[1, 2, 3, 4, 5]"},
                {"name", arrow::utf8(), R"(["ann", "bob", null, "dan", "eve"])"},
                {"age", arrow::int64(), "[30, null, 25, 41, 30]"}},
               split);
}

// One query with its expected result. A row is one string with its columns joined by "|" and a
// null written as NULL, so id 10 with name ann is "10|ann".
struct PlanCase {
  std::string label;
  // A callable rather than a finished plan, so that a failure to build reaches check_cases as an
  // error and is reported under the label.
  std::function<RelResult<LogicalPlan>()> build;
  Rows want;
  // Set to false where the operator promises no row order; both sides are then sorted before they
  // are compared.
  bool ordered = true;
};

// Must return void because the ASSERT macros return from the enclosing function. A plan that fails
// to build or run therefore ends the whole list, while a mismatch in rows is recorded and the loop
// goes on.
void check_cases(const std::vector<PlanCase>& cases) {
  for (const auto& c : cases) {
    auto plan = c.build();
    ASSERT_TRUE(plan.has_value()) << c.label << ": " << plan.error().to_string();
    // The same plan object runs both ways against one expected result, so a rewrite that changes
    // the meaning of a query shows up as a failure marked optimized only.
    for (const bool optimized : {true, false}) {
      auto got = optimized ? run(*plan, 2) : run_unoptimized(*plan);
      ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error().to_string();
      EXPECT_EQ(c.ordered ? *got : sorted(*got), c.ordered ? c.want : sorted(c.want))
          << c.label << (optimized ? " (optimized)" : " (unoptimized)");
    }
  }
}

TEST(OperatorTest, SingleInputOperators) {
  const std::vector<PlanCase> cases = {
      {"filter drops nulls",
       [] {
         // For id 2 the comparison null >= 30 yields null, not false; a filter keeps only rows
         // where the predicate is true, so id 2 goes along with id 3, whose age is 25.
         return LogicalPlanBuilder(people(true))
             .filter(binary(col("age"), Operator::kGtEq, lit_i64(30)))
             .project({col("id")})
             .build();
       },
       {"1", "4", "5"}},
      {"projection with qualified alias",
       [] {
         // The alias gives the computed column the qualifier q, and the filter above must find it
         // as q.x. No id is null, so the filter removes nothing and the limit alone cuts the
         // result to two rows.
         return LogicalPlanBuilder(people())
             .project({binary(col("p.id"), Operator::kMultiply, lit_i64(10)).alias_qualified("q", "x"),
                       col("name")})
             .filter(is_not_null(col("q.x")))
             .limit(0, 2)
             .build();
       },
       {"10|ann", "20|bob"}},
      {"sort desc nulls first, then name",
       [] {
         // The flags after the column are ascending and nulls first. Descending age gives null (id
         // 2), 41 (id 4), 30 twice, then 25 (id 3); the tie at 30 is settled by name, ann (id 1)
         // before eve (id 5).
         return LogicalPlanBuilder(people(true))
             .sort({{col("age"), false, true}, {col("name"), true, false}})
             .project({col("id")})
             .build();
       },
       {"2", "4", "1", "5", "3"}},
      {"limit skip and fetch across batches",
       [] {
         // The arguments are skip and fetch: one row is passed over and the next three are kept,
         // giving ids 2 to 4.
         return LogicalPlanBuilder(people(true))
             .limit(1, 3)
             .project({col("id")})
             .build();
       },
       {"2", "3", "4"}},
      {"sort then limit (top-k)",
       [] {
         // Descending ids are 5, 4, 3, 2, 1. Skipping one and taking two gives 4, 3, so a sort
         // bounded by the limit must keep three rows, not two.
         return LogicalPlanBuilder(people())
             .sort({{col("id"), false, false}})
             .limit(1, 2)
             .project({col("id")})
             .build();
       },
       {"4", "3"}},
      {"distinct",
       [] {
         // Null counts as one distinct value here, and the two ages of 30 collapse into one row.
         return LogicalPlanBuilder(people())
             .project({col("age")})
             .distinct()
             .build();
       },
       {"30", "NULL", "25", "41"},
       false},
      {"union keeps duplicates and first names",
       [] {
         // The id 1 occurs in both inputs and must come out twice. The second input has one row
         // with 1 and one with a typed null, which matches the int64 column of the first.
         auto other = *LogicalPlanBuilder::values({{lit_i64(1)}, {lit_null(arrow::int64())}}).build();
         return LogicalPlanBuilder(people())
             .project({col("id")})
             .union_all(std::move(other))
             .build();
       },
       {"1", "2", "3", "4", "5", "1", "NULL"}},
      {"filter above a union reaches every branch",
       [] {
         // The predicate names id, the first input's column, yet must also act on the literal
         // rows: 7 passes and 2 is dropped.
         auto other = *LogicalPlanBuilder::values({{lit_i64(7)}, {lit_i64(2)}}).build();
         return LogicalPlanBuilder(people())
             .project({col("id")})
             .union_all(std::move(other))
             .filter(binary(col("id"), Operator::kGt, lit_i64(3)))
             .build();
       },
       {"4", "5", "7"}},
      {"filter on a group column goes below the aggregate",
       [] {
         // Grouping gives 30 with count 2, and null, 25 and 41 with count 1. The age condition can
         // run before grouping because age is the group key; the count condition can't, since
         // count(id) exists only after it. Together they leave "30|2".
         return LogicalPlanBuilder(people())
             .aggregate({col("age")}, {*aggregate_builtin("count", {col("id")})})
             .filter(and_(binary(col("age"), Operator::kGtEq, lit_i64(30)),
                          binary(col("count(id)"), Operator::kGt, lit_i64(1))))
             .build();
       },
       {"30|2"}},
      {"empty relation with one row",
       [] {
         // A projection of literals still needs an input row to produce output, and the single row
         // without columns supplies it.
         return LogicalPlanBuilder::empty(true)
             .project({lit_i64(7).alias("seven")})
             .build();
       },
       {"7"}},
      {"empty relation without rows",
       [] {
         // The schema is passed so that id can be resolved although there are no rows.
         return LogicalPlanBuilder::empty(false, people().schema())
             .project({col("id")})
             .build();
       },
       {}},
      {"unnest drops empty and null lists",
       [] {
         // The list of k=1 has two items and yields two rows with k repeated. The empty list of
         // k=2 and the null of k=3 contribute no row at all.
         return LogicalPlanBuilder(table("t", {{"k", arrow::int64(), "[1, 2, 3]"},
                                               {"l", arrow::list(arrow::utf8()),
                                                R"([["a", "b"], [], null])"}}))
             .unnest_column(Column::from_qualified_name("l"))
             .build();
       },
       {"1|a", "1|b"}},
  };
  check_cases(cases);
}

TEST(OperatorTest, UnionSchemaAndErrors) {
  auto b = *LogicalPlanBuilder::values({{lit_i64(2)}}).build();
  // Two columns against one: the mismatch is reported when the plan is built, before anything
  // runs.
  auto bad = LogicalPlanBuilder::values({{lit_i64(1), lit_str("x")}}).union_all(b).build();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("same number of columns"), std::string::npos);

  // Placeholders are typed when they are bound.
  auto plan = LogicalPlanBuilder::empty(true)
                  .project({binary(placeholder("$n"), Operator::kPlus, lit_i64(1)).alias("v")})
                  .build();
  ASSERT_TRUE(plan);
  // The parameter is bound under n, without the dollar sign used in the placeholder. With 4 bound,
  // the projection computes 4 + 1 = 5.
  auto bound = plan->with_param_values({{"n", std::make_shared<arrow::Int64Scalar>(4)}});
  ASSERT_TRUE(bound) << bound.error().to_string();
  EXPECT_EQ(*run(*bound), Rows({"5"}));
  // Binding returned a new plan and left the original with its placeholder, so the same plan can
  // be bound again; with no value for n this is a plan error.
  auto missing = plan->with_param_values({});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), EngineError::Kind::kPlan);
}

TEST(OperatorTest, MemTableRefusesMismatchedBatches) {
  const auto b = testing::batch({{"a", arrow::int64(), "[1]"}});
  struct Case {
    std::shared_ptr<arrow::Schema> schema;
    bool ok;
  };
  // Against the batch's single nullable int64 column a, the refused schemas differ in name,
  // nullability, type and column count, in that order. A non-nullable field is refused even though
  // the batch contains no null.
  const Case cases[] = {
      {arrow::schema({arrow::field("a", arrow::int64())}), true},
      {arrow::schema({arrow::field("b", arrow::int64())}), false},
      {arrow::schema({arrow::field("a", arrow::int64(), false)}), false},
      {arrow::schema({arrow::field("a", arrow::int32())}), false},
      {arrow::schema({arrow::field("a", arrow::int64()), arrow::field("c", arrow::int64())}), false},
  };
  for (const auto& c : cases) {
    auto t = MemTable::make(c.schema, {{b}});
    EXPECT_EQ(t.has_value(), c.ok) << c.schema->ToString();
    if (!t) {
      EXPECT_EQ(t.error().message(), "Mismatch between schema and batches");
    }
  }
  // The schema matches here, so the refusal below comes from the insert itself and not from the
  // construction of the table.
  auto t = *MemTable::make(arrow::schema({arrow::field("a", arrow::int64())}), {{b}});
  SessionContext ctx;
  auto insert = t->insert_into(ctx.state(), nullptr);
  ASSERT_FALSE(insert);
  EXPECT_EQ(insert.error().message(), "Insert into not implemented for this table");
}

TEST(OperatorTest, ExplainShowsIndentedPlansWithSchemas) {
  auto plan = LogicalPlanBuilder(people())
                  .filter(binary(col("age"), Operator::kGt, lit_i64(26)))
                  .project({col("p.name")})
                  .build();
  ASSERT_TRUE(plan);
  // Before optimization the scan and the filter carry all three columns, and only the projection
  // narrows them to name.
  EXPECT_EQ(plan->display_indent_schema(),
            "Projection: p.name [p.name:Utf8;N]\n"
            "  Filter: age > Int64(26) [p.id:Int64;N, p.name:Utf8;N, p.age:Int64;N]\n"
            "    TableScan: p [p.id:Int64;N, p.name:Utf8;N, p.age:Int64;N]");
  SessionContext ctx;
  auto optimized = ctx.optimize(*plan);
  ASSERT_TRUE(optimized);
  // The scan now reads two columns: name for the output and age for the filter. The unused id is
  // gone.
  EXPECT_EQ(optimized->display_indent(),
            "Projection: p.name\n"
            "  Filter: age > Int64(26)\n"
            "    TableScan: p projection=[name, age]");
  // The unoptimized plan is passed in, yet the scan below comes out already narrowed to name and
  // age, so physical planning includes the optimization.
  auto physical = ctx.create_physical_plan(*plan);
  ASSERT_TRUE(physical);
  EXPECT_EQ(display_physical_plan(**physical),
            "ProjectionExec: expr=[p.name as name]\n"
            "  FilterExec: age > Int64(26)\n"
            "    MemoryExec: partitions=1, partition_sizes=[1], projection=[name, age]");

  // 59 is the length of the expected text, so the comparison covers just the start of the first
  // line. Changing the text means changing the number.
  EXPECT_EQ(display_physical_plan(**physical, DisplayFormat::kVerbose).substr(0, 59),
            "ProjectionExec: expr=[p.name as name], schema=[name:Utf8;N]");
  // A row limit reaches the scan through the projection; sorts take it as a top-k.
  auto limited = LogicalPlanBuilder(people()).project({col("id")}).limit(1, 2).build();
  ASSERT_TRUE(limited);
  auto limited_physical = ctx.create_physical_plan(*limited);
  ASSERT_TRUE(limited_physical);
  // The scan fetches 3 rows because the limit skips 1 and returns 2. The limit operator must stay
  // on top, since the scan doesn't drop the skipped row.
  EXPECT_EQ(display_physical_plan(**limited_physical),
            "GlobalLimitExec: skip=1, fetch=2\n"
            "  ProjectionExec: expr=[id as id]\n"
            "    MemoryExec: partitions=1, partition_sizes=[1], projection=[id], fetch=3");
  auto top = LogicalPlanBuilder(people()).sort({{col("id"), false, false}}).limit(0, 1).build();
  auto top_physical = ctx.create_physical_plan(*top);
  ASSERT_TRUE(top_physical);
  // A skip of 0 and a fetch of 1 let the sort keep a single row. Only this fragment is searched
  // for, so the rest of the plan may change freely.
  EXPECT_NE(display_physical_plan(**top_physical).find("SortExec: TopK(fetch=1), expr=[id DESC NULLS LAST]"),
            std::string::npos)
      << display_physical_plan(**top_physical);
}

}  // namespace
}  // namespace kw::relational::operators_test

namespace kw::relational::operators_test {
namespace {

TEST(CatalogTest, RegisteredTablesResolveByName) {
  auto t = *MemTable::make(arrow::schema({arrow::field("a", arrow::int64())}),
                           {{testing::batch({{"a", arrow::int64(), "[1, 2]"}})}});
  auto schema = std::make_shared<MemorySchemaProvider>();
  ASSERT_TRUE(schema->register_table("t", t));
  // A second registration under a taken name is an error in a schema, unlike in the session's
  // catalogs below, where it replaces the earlier one.
  EXPECT_FALSE(schema->register_table("t", t));
  auto catalog = std::make_shared<MemoryCatalogProvider>();
  ASSERT_TRUE(catalog->register_schema("graph", schema));
  SessionContext ctx;
  EXPECT_EQ(ctx.register_catalog("graph", catalog), nullptr);
  EXPECT_EQ(ctx.register_catalog("graph", catalog), catalog);  // replaced, old one returned
  // The lookup goes through catalog, schema and table name; here the first two happen to share the
  // name graph.
  auto found = ctx.state().resolve_table("graph", "graph", "t");
  ASSERT_TRUE(found);
  auto rows = testing::run(*LogicalPlanBuilder::scan("t", *found).build());
  EXPECT_EQ(*rows, std::vector<std::string>({"1", "2"}));
  // Each triple gets one part wrong: the table, then the schema, then the catalog. The first
  // element spells out std::tuple because the element type of the list is deduced from it; the
  // plain braces then convert to that type.
  for (const auto& [c, s, n] : {std::tuple{"graph", "graph", "u"}, {"graph", "public", "t"}, {"x", "graph", "t"}}) {
    auto missing = ctx.state().resolve_table(c, s, n);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), EngineError::Kind::kPlan);
  }
  // The default answers of the interfaces that refuse changes.
  class Fixed final : public SchemaProvider {
   public:
    std::vector<std::string> table_names() const override { return {}; }
    RelResult<TableProviderPtr> table(std::string_view) const override { return nullptr; }
    bool table_exist(std::string_view) const override { return false; }
  } fixed;
  // Fixed overrides only the lookups, so both calls reach the inherited answers. to_string() puts
  // the error kind in front of the text, while message() returns the text alone.
  EXPECT_EQ(fixed.register_table("x", t).error().to_string(),
            "Execution error: schema provider does not support registering tables");
  EXPECT_EQ(fixed.deregister_table("x").error().message(),
            "schema provider does not support deregistering tables");
}

std::shared_ptr<arrow::Array> json_array(const std::shared_ptr<arrow::DataType>& type,
                                         const std::string& json) {
  // ASSERT macros can't be used in a function that returns a value. The EXPECT records Arrow's
  // message first, as dereferencing a failed result aborts the process.
  auto a = arrow::json::ArrayFromJSONString(type, json);
  EXPECT_TRUE(a.ok()) << a.status().ToString();
  return *a;
}

// Arrow's sort on several keys does not check nested key types and reads past their buffers; a
// key of such a type is refused before it, alone or beside another key.
TEST(SortIndicesTest, NestedKeyTypesAreRefusedBeforeArrowSorts) {
  // Rows 1 and 2 tie on this key, so a second key is needed to order them.
  const auto ints = json_array(arrow::int64(), "[2, 1, 1]");
  const auto list = json_array(arrow::list(arrow::int64()), "[[2], [1], [1, 3]]");
  // The list sits inside a struct, so looking at the outer type of the key alone would not find
  // it.
  const auto with_list = json_array(
      arrow::struct_({arrow::field("t", arrow::int8()), arrow::field("l", arrow::list(arrow::int64()))}),
      R"([{"t": 0, "l": [1]}, {"t": 0, "l": null}, {"t": 4, "l": [2]}])");
  const auto flat = json_array(arrow::struct_({arrow::field("d", arrow::int32())}),
                               R"([{"d": 3}, {"d": 1}, {"d": 2}])");
  struct Case {
    std::string label;
    std::vector<std::shared_ptr<arrow::Array>> keys;
    std::optional<std::vector<uint64_t>> want;  // none: refused
  };
  // With ints and flat the rows compare as (2, 3), (1, 1), (1, 2), giving the order 1, 2, 0. With
  // ints twice, rows 1 and 2 are equal in both keys and keep their input order.
  const std::vector<Case> cases = {
      {"list alone", {list}, std::nullopt},
      {"list second", {ints, list}, std::nullopt},
      {"struct holding a list second", {ints, with_list}, std::nullopt},
      {"struct of plain fields second", {ints, flat}, std::vector<uint64_t>{1, 2, 0}},
      {"plain keys", {ints, ints}, std::vector<uint64_t>{1, 2, 0}},
  };
  for (const auto& c : cases) {
    // The direction and null flags run parallel to the keys, one entry for each key.
    const std::vector<bool> asc(c.keys.size(), true);
    const std::vector<bool> nulls_first(c.keys.size(), false);
    auto got = sort_indices(c.keys, asc, nulls_first);
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << c.label;
      EXPECT_NE(got.error().to_string().find("cannot be a sort key"), std::string::npos)
          << c.label << ": " << got.error().to_string();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error().to_string();
    std::vector<uint64_t> order;
    const auto& idx = static_cast<const arrow::UInt64Array&>(**got);
    for (int64_t i = 0; i < idx.length(); ++i) order.push_back(idx.Value(i));
    EXPECT_EQ(order, *c.want) << c.label;
  }
}

// A constant spread over no rows is an empty column of its type, lists included (Arrow repeats a
// list scalar by concatenating copies, and refuses to concatenate none).
TEST(ToArrayTest, ScalarsSpreadOverAnyRowCount) {
  const auto list = *json_array(arrow::list(arrow::int64()), "[[1, 2]]")->GetScalar(0);
  const auto text = std::make_shared<arrow::StringScalar>("x");
  // The element type is written out because the two pointers have different static types, one to
  // the base Scalar and one to StringScalar.
  for (const auto& scalar : std::vector<std::shared_ptr<arrow::Scalar>>{list, text}) {
    for (const int64_t rows : {0, 1, 3}) {
      auto got = to_array(arrow::Datum(scalar), rows);
      ASSERT_TRUE(got.has_value()) << scalar->ToString() << " x" << rows << ": "
                                   << got.error().to_string();
      EXPECT_EQ((*got)->length(), rows);
      // With zero rows there are no values to compare, so the type is what shows that the empty
      // column is the right one.
      EXPECT_TRUE((*got)->type()->Equals(*scalar->type));
    }
  }
}

// A list value stands as a column of one row over its own items (a parameter of many maps is
// not copied to be unwound), and as repeated copies for more rows: either way the rows are the
// ones Arrow makes from the value.
TEST(ToArrayTest, ListValuesAsRowsOfTheirOwn) {
  struct Case {
    const char* name;
    std::shared_ptr<arrow::DataType> item;
    std::string items;
    int64_t offset;  // the value is this slice of the items
    int64_t length;
  };
  const auto map_like = arrow::struct_(
      {arrow::field("src", arrow::int64()), arrow::field("w", arrow::float64())});
  // The two cases with a nonzero offset catch code that ignores where a slice starts: the map
  // slice must give src 2 and 3, and the text slice must give null and "dd".
  const std::vector<Case> cases = {
      {"numbers with nulls", arrow::int64(), "[1, null, 3]", 0, 3},
      {"maps", map_like, R"([{"src": 1, "w": 0.5}, null, {"src": null, "w": 2}])", 0, 3},
      {"a slice of maps", map_like,
       R"([{"src": 1, "w": 0.5}, {"src": 2, "w": 1}, {"src": 3, "w": 1.5}])", 1, 2},
      {"texts", arrow::utf8(), R"(["a", "", null, "dd"])", 2, 2},
      {"lists", arrow::list(arrow::int64()), "[[1], [], null, [2, 3]]", 0, 4},
      {"empty", arrow::int64(), "[]", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto items = arrow::json::ArrayFromJSONString(c.item, c.items);
    ASSERT_TRUE(items.ok()) << items.status().ToString();
    const auto value = (*items)->Slice(c.offset, c.length);
    const auto scalar = std::make_shared<arrow::ListScalar>(value);
    for (const int64_t rows : {1, 3}) {
      SCOPED_TRACE(rows);
      auto want = arrow::MakeArrayFromScalar(*scalar, rows);
      ASSERT_TRUE(want.ok());
      auto got = to_array(arrow::Datum(scalar), rows);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      // Full validation comes before the comparison because Equals follows the list offsets and
      // presumes that they are well formed.
      ASSERT_TRUE((*got)->ValidateFull().ok()) << (*got)->ValidateFull().ToString();
      EXPECT_TRUE((*got)->Equals(**want)) << (*got)->ToString() << " vs " << (*want)->ToString();
      if (rows == 1) {
        const auto& list = static_cast<const arrow::ListArray&>(**got);
        // Comparing the buffer vectors compares shared pointers, so equality means the same memory
        // and not merely equal contents. This holds for slices too, since a slice keeps its
        // parent's buffers and records its own offset. It is checked for one row only, as more
        // rows need repeated copies.
        EXPECT_EQ(list.values()->data()->buffers, value->data()->buffers);
      }
    }
  }
  // A null list must become a null row and not an empty list; the null count tells the two apart.
  auto null_list = arrow::MakeNullScalar(arrow::list(arrow::int64()));
  auto got = to_array(arrow::Datum(null_list), 1);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->null_count(), 1);
}

}  // namespace
}  // namespace kw::relational::operators_test
