/*
 * Calls the row-level operators directly on small in-memory batches: the optional match join, the
 * list unwind, and the guard that stops a plan once enough rows have passed. A last test covers
 * the planner rule for demand. Inputs are mostly uint64 columns k and v built by keyed, and
 * results are read back by column position, so the expected lists depend on the output schema each
 * test declares.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "exec/demand/demand_rule.h"
#include "exec/operators/optional_match_exec.h"
#include "exec/operators/unwind_exec.h"
#include "exec/operator_fixture.h"
#include "relational/physical/operators.h"

namespace kw::exec::row_operators_test {
namespace {

namespace rel = relational;
using U64s = std::vector<std::optional<uint64_t>>;

// The row count comes from keys, so both lists must have the same length. A nullopt becomes a null
// value.
std::shared_ptr<arrow::RecordBatch> keyed(const U64s& keys, const U64s& values) {
  auto schema = arrow::schema({arrow::field("k", arrow::uint64()), arrow::field("v",
      arrow::uint64())});
  arrow::UInt64Builder k, v;
  for (const auto& x : keys) EXPECT_TRUE((x ? k.Append(*x) : k.AppendNull()).ok());
  for (const auto& x : values) EXPECT_TRUE((x ? v.Append(*x) : v.AppendNull()).ok());
  return arrow::RecordBatch::Make(schema, static_cast<int64_t>(keys.size()),
                                  {k.Finish().ValueOrDie(), v.Finish().ValueOrDie()});
}

// The join emits outer rows in order, each followed by its matches, and an outer row without a
// match once with nulls on the inner side.
TEST(OptionalMatchTest, KeepsEveryOuterRow) {
  auto output = arrow::schema({arrow::field("k", arrow::uint64()), arrow::field("v",
      arrow::uint64()),
                               arrow::field("w", arrow::uint64())});
  const auto outer = keyed({1, 2, std::nullopt}, {10, 20, 30});
  // outer_v and inner_v are read side by side, one entry per output row; a nullopt in inner_v
  // marks an outer row that found no match.
  struct Case {
    std::string name;
    JoinKeys keys;
    std::shared_ptr<arrow::RecordBatch> inner;
    U64s outer_v;
    U64s inner_v;
  };
  // In the first case outer key 1 meets inner rows 0, 2 and 4 and gives 100, 102, 104; key 2 meets
  // none and keeps 20 with a null; the null key meets the null inner key and gives 101. Without
  // keys, 3 outer rows times 2 inner rows give 6.
  const std::vector<Case> cases = {
      {"matches in inner row order, a null key meets only a null key",
       {{0, 0}},
       keyed({1, std::nullopt, 1, 3, 1}, {100, 101, 102, 103, 104}),
       {10, 10, 10, 20, 30},
       {100, 102, 104, std::nullopt, 101}},
      {"a null outer key with no null inner key keeps the outer row",
       {{0, 0}},
       keyed({1, 3}, {100, 103}),
       {10, 20, 30},
       {100, std::nullopt, std::nullopt}},
      {"empty inner side", {{0, 0}}, keyed({}, {}), {10, 20, 30},
       {std::nullopt, std::nullopt, std::nullopt}},
      {"no keys is a cross product", {}, keyed({5, 6}, {50, 60}), {10, 10, 20, 20, 30, 30},
       {50, 60, 50, 60, 50, 60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The {1} keeps only the inner v, which lands after the two outer columns as output column 2.
    auto out = optional_match_join(c.keys, {1}, output, outer->schema(), c.inner->schema(),
                                   {outer}, {c.inner});
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(testing::u64_values({*out}, 1), c.outer_v);
    EXPECT_EQ(testing::u64_values({*out}, 2), c.inner_v);
  }
  // The batches and keys are valid here, so only the inner column index can cause the error.
  auto bad = optional_match_join({{0, 0}}, {5}, output, outer->schema(), outer->schema(), {outer},
                                 {outer});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "OptionalMatch inner_keep_idx 5 out of range (2 inner columns)");
}

// Keys of different types count as no match, not as an error, so the outer row survives with a
// null.
TEST(OptionalMatchTest, IdAndUuidKeysNeverMeet) {
  auto uuid_schema = arrow::schema({arrow::field("k", arrow::fixed_size_binary(16))});
  arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(16));
  uint8_t bytes[16] = {};
  // Makes the UUID the 16-byte big-endian form of 1, the value of the outer key, so a comparison
  // by number would wrongly match them.
  bytes[15] = 1;
  ASSERT_TRUE(b.Append(bytes).ok());
  auto inner = arrow::RecordBatch::Make(uuid_schema, 1, {b.Finish().ValueOrDie()});
  const auto outer = keyed({1}, {10});
  auto output = arrow::schema({arrow::field("k", arrow::uint64()), arrow::field("v",
      arrow::uint64()),
                               arrow::field("u", arrow::fixed_size_binary(16))});
  auto out = optional_match_join({{0, 0}}, {0}, output, outer->schema(), uuid_schema, {outer},
                                 {inner});
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ((*out)->num_rows(), 1);
  EXPECT_TRUE((*out)->column(2)->IsNull(0));
}

// A null list and an empty list both give no rows, but a null element inside a list gives a row
// with a null.
TEST(UnwindTest, OneRowPerElement) {
  const auto input = keyed({1, 2, 3, 4}, {0, 0, 0, 0});
  auto logical = rel::PlanSchema::from_arrow(std::nullopt, *input->schema());
  ASSERT_TRUE(logical.has_value());
  auto output = arrow::schema({arrow::field("k", arrow::uint64()), arrow::field("v",
      arrow::uint64()),
                               arrow::field("x", arrow::int64())});
  // make_array over the row's key: [k, null] for rows 1 and 3, nothing otherwise.
  arrow::ListBuilder lists(arrow::default_memory_pool(), std::make_shared<arrow::Int64Builder>());
  // Elements go into the shared child builder and belong to the list opened last, so each
  // lists.Append() must come before its items.
  auto& items = static_cast<arrow::Int64Builder&>(*lists.value_builder());
  // The four rows become [1, null], a null list, [3] and an empty list.
  ASSERT_TRUE(lists.Append().ok());
  ASSERT_TRUE(items.Append(1).ok());
  ASSERT_TRUE(items.AppendNull().ok());
  ASSERT_TRUE(lists.AppendNull().ok());
  ASSERT_TRUE(lists.Append().ok());
  ASSERT_TRUE(items.Append(3).ok());
  ASSERT_TRUE(lists.Append().ok());
  auto list_scalar_rows = lists.Finish().ValueOrDie();
  auto with_list = input->AddColumn(2, arrow::field("l", list_scalar_rows->type()),
      list_scalar_rows)
                       .ValueOrDie();
  auto logical_list = rel::PlanSchema::from_arrow(std::nullopt, *with_list->schema());
  auto out_schema = arrow::schema({arrow::field("k", arrow::uint64()), arrow::field("v",
      arrow::uint64()),
                                   with_list->schema()->field(2), arrow::field("x",
                                       arrow::int64())});
  // Splitting the input into two slices makes the second batch start at a non-zero offset in the
  // list array; its rows must still follow the first batch's in one output.
  auto out = unwind_batches(rel::col("l"), **logical_list, with_list->schema(), out_schema,
                            {0, 1, 2}, {with_list->Slice(0, 2), with_list->Slice(2, 2)});
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  // Row 1 appears twice for its two elements, row 3 once; rows 2 and 4 vanish.
  EXPECT_EQ(testing::u64_values({*out}, 0), (U64s{1, 1, 3}));
  const auto& x = static_cast<const arrow::Int64Array&>(*(*out)->column(3));
  EXPECT_EQ(x.Value(0), 1);
  EXPECT_TRUE(x.IsNull(1));
  EXPECT_EQ(x.Value(2), 3);

  // The list itself left out: each element's row carries only the columns passed on, not a copy
  // of the whole list.
  auto narrow_schema = arrow::schema({arrow::field("k", arrow::uint64()),
                                      arrow::field("x", arrow::int64())});
  // The list expression is still evaluated against the full input schema, though {0} passes on
  // only k.
  auto narrow = unwind_batches(rel::col("l"), **logical_list, with_list->schema(), narrow_schema,
                               {0}, {with_list});
  ASSERT_TRUE(narrow.has_value()) << narrow.error().to_string();
  ASSERT_EQ((*narrow)->num_columns(), 2);
  EXPECT_EQ(testing::u64_values({*narrow}, 0), (U64s{1, 1, 3}));
  EXPECT_EQ(static_cast<const arrow::Int64Array&>(*(*narrow)->column(1)).Value(2), 3);

  // A value of a non-list type is an error, while the untyped null below counts as a list with
  // nothing in it and succeeds with no rows.
  auto scalar =
      unwind_batches(rel::lit_i64(5), **logical, input->schema(), output, {0, 1}, {input});
  ASSERT_FALSE(scalar.has_value());
  EXPECT_EQ(scalar.error().message(), "UNWIND expression must evaluate to a list, got Int64");
  auto null = unwind_batches(rel::lit_null(arrow::null()), **logical, input->schema(), output,
                             {0, 1}, {input});
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ((*null)->num_rows(), 0);
}

// Batches of 3, 4 and 3 rows meet a threshold of 5. The count is 3 after the first and 7 after the
// second, so the cell is cancelled there and the third batch never comes out. The second batch
// passes whole with its 4 rows, not cut to the 2 still wanted.
TEST(DemandGuardTest, CountsRowsCancelsAndNeverTruncates) {
  auto schema = arrow::schema({arrow::field("k", arrow::uint64())});
  const auto three = keyed({1, 2, 3}, {0, 0, 0})->SelectColumns({0}).ValueOrDie();
  const auto four = keyed({1, 2, 3, 4}, {0, 0, 0, 0})->SelectColumns({0}).ValueOrDie();
  auto input = std::make_shared<rel::MemoryExec>(
      schema, std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>>{{three, four, three}},
      std::nullopt);
  auto cell = DemandCell::make();
  auto guard = std::make_shared<DemandGuardExec>(input, cell, 5);
  EXPECT_EQ(guard->explain_line(rel::DisplayFormat::kDefault), "DemandGuardExec: cancel_after=5");
  const auto out = testing::run_plan(guard);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1]->num_rows(), 4);
  EXPECT_TRUE(cell->is_cancelled());

  // A threshold of 0 is met before any row is read, so not even the first batch passes.
  auto zero = std::make_shared<DemandGuardExec>(input, DemandCell::make(), 0);
  EXPECT_TRUE(testing::run_plan(zero).empty());
  EXPECT_FALSE(guard->with_new_children({}).has_value());
  // A rebuilt guard keeps its cell.
  auto rebuilt = guard->with_new_children({input});
  ASSERT_TRUE(rebuilt.has_value());
  // Compares the cell pointers: a rebuilt guard with a fresh cell would cancel something nobody
  // else watches.
  EXPECT_EQ(static_cast<const DemandGuardExec&>(**rebuilt).cell(), cell);
}

// Checks pointer identity, not equality, so a rule that rebuilds an equivalent plan fails as well.
TEST(DemandRuleTest, PlansWithoutAReachableExpansionStayUnchanged) {
  auto input = testing::node_id_input({1, 2});
  const FixedHopDemandRule rule;
  rel::ConfigOptions config;
  // The explicit ExecPlanPtr conversions give the braced list a single element type, which the
  // loop needs.
  for (const rel::ExecPlanPtr& plan :
       {rel::ExecPlanPtr(std::make_shared<rel::GlobalLimitExec>(input, 0, 2)),
        rel::ExecPlanPtr(std::make_shared<rel::GlobalLimitExec>(input, 3, std::nullopt)),
        input}) {
    auto out = rule.optimize(plan, config);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->get(), plan.get());
  }
}

}  // namespace
}  // namespace kw::exec::row_operators_test
