/*
 * Runs parallel_for and whole query plans at several thread counts and requires answers that do
 * not depend on the count. Tables come from the seeded generated(), are cut into small slices by
 * many_batches(), and go through same_at_every_thread_count(), which takes a one-thread run as the
 * reference and compares rows and their order. Several tests also work out the expected rows from
 * the raw arrays, because agreement between thread counts would not show a mistake common to them
 * all. The parallel_for tests cover failures, exceptions and nesting, and the last test sends a
 * failing scalar function through several operators.
 */
#include <arrow/api.h>
#include <arrow/util/thread_pool.h>
#include <gtest/gtest.h>

#include "runtime/cpu_pool_threads.h"

#include <atomic>
#include <thread>
#include <new>
#include <optional>
#include <chrono>
#include <cmath>
#include <functional>
#include <cstdio>
#include <limits>
#include <map>
#include <numeric>
#include <set>

#include "fixture.h"
#include "relational/functions/function.h"
#include "relational/parallel.h"

namespace kw::relational::parallel_test {
namespace {

using testing::rows;
using Rows = std::vector<std::string>;

// One thread is listed although the reference run already uses it, so a plan whose answer changes
// from run to run can show up even without parallelism.
constexpr size_t kManyThreadCounts[] = {1, 2, 3, 4, 8};

// A small deterministic generator, so failures reproduce.
struct Lcg {
  uint64_t state;
  uint64_t next(uint64_t bound) {
    // The unsigned arithmetic wraps modulo 2^64, which is well defined and part of the generator.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat after short periods, so the lowest 33 are dropped.
    // That leaves 31 bits, reduced to 0..bound-1; bound must not be zero.
    return (state >> 33) % bound;
  }
};

// Columns: id (row number), k (group key with nulls), s (string key), v (duplicates, nulls),
// f (doubles with NaN, null, -0.0), o (order key with ties).
std::shared_ptr<arrow::RecordBatch> generated(int64_t n, uint64_t seed) {
  // The values depend on the seed and on the order of the draws, so adding or moving a draw
  // changes the data after it. With the same seed, a smaller n gives the first rows of a larger
  // one.
  Lcg rng{seed};
  arrow::Int64Builder id, k, v, o;
  arrow::StringBuilder s;
  arrow::DoubleBuilder f;
  for (int64_t i = 0; i < n; ++i) {
    EXPECT_TRUE(id.Append(i).ok());
    // Draws run from 0 to 36 and 0 becomes null, so there are at most 37 groups: keys 1 to 36 and
    // null.
    const auto key = static_cast<int64_t>(rng.next(37));
    EXPECT_TRUE((key == 0 ? k.AppendNull() : k.Append(key)).ok());
    static constexpr std::string_view kNames[] = {"s0", "s1", "s2", "s3", "s4"};
    EXPECT_TRUE(s.Append(kNames[rng.next(5)]).ok());
    // Values 0 to 10 are kept and 11 becomes null, so duplicates are plentiful in a few thousand
    // rows.
    const auto val = static_cast<int64_t>(rng.next(12));
    EXPECT_TRUE((val == 11 ? v.AppendNull() : v.Append(val)).ok());
    // Three of the 40 outcomes are special values. An ordinary value takes a second draw, which
    // can be 0 and give 0.0, so both signs of zero can occur in the column.
    const auto fc = rng.next(40);
    if (fc == 0) {
      EXPECT_TRUE(f.AppendNull().ok());
    } else if (fc == 1) {
      EXPECT_TRUE(f.Append(std::numeric_limits<double>::quiet_NaN()).ok());
    } else if (fc == 2) {
      EXPECT_TRUE(f.Append(-0.0).ok());
    } else {
      EXPECT_TRUE(f.Append(static_cast<double>(rng.next(1000)) / 7.0).ok());
    }
    EXPECT_TRUE(o.Append(static_cast<int64_t>(rng.next(4))).ok());
  }
  std::shared_ptr<arrow::Array> a_id, a_k, a_s, a_v, a_f, a_o;
  EXPECT_TRUE(id.Finish(&a_id).ok() && k.Finish(&a_k).ok() && s.Finish(&a_s).ok() &&
              v.Finish(&a_v).ok() && f.Finish(&a_f).ok() && o.Finish(&a_o).ok());
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("k", arrow::int64()),
                               arrow::field("s", arrow::utf8()), arrow::field("v", arrow::int64()),
                               arrow::field("f", arrow::float64()), arrow::field("o", arrow::int64())});
  // Tests fetch columns by position (1 for k, 3 for v, 5 for o), so the order here must stay in
  // step with them.
  return arrow::RecordBatch::Make(schema, n, {a_id, a_k, a_s, a_v, a_f, a_o});
}

// The batch as a table of many small input batches.
LogicalPlan many_batches(const std::string& alias, const std::shared_ptr<arrow::RecordBatch>& all,
                         int64_t rows_per_batch) {
  std::vector<std::shared_ptr<arrow::RecordBatch>> parts;
  // Slices share the buffers of the full batch, and Slice shortens the last one: 3000 rows cut by
  // 61 give 49 full slices and one of 11. A rows_per_batch of zero would never advance the loop.
  for (int64_t s = 0; s < all->num_rows(); s += rows_per_batch) parts.push_back(all->Slice(s, rows_per_batch));
  auto t = LogicalPlanBuilder::memory_table(alias, all->schema(), parts).build();
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

// Builds a new session for each run so that the thread count and batch size belong to that run
// alone. The default of 50 lies below the 53 and 61 row slices used by some tests and above the 47
// row slices of others, so input and execution batch sizes differ both ways.
RelResult<Rows> run_at(const LogicalPlan& plan, size_t threads, size_t batch_size = 50) {
  ConfigOptions config;
  config.execution.threads = threads;
  config.execution.batch_size = batch_size;
  SessionContext ctx(SessionStateBuilder().with_config(config).build());
  KW_ASSIGN_OR_RETURN(auto batches, ctx.collect(plan));
  return rows(batches);
}

// The rows at one thread, checked to be the same, in the same order, at every thread count.
Rows same_at_every_thread_count(const std::string& label, const RelResult<LogicalPlan>& plan) {
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // good plan.
  EXPECT_TRUE(plan.has_value()) << label << ": " << plan.error().to_string();
  // An EXPECT lets the function go on, and gtest's ASSERT macros need a function returning void,
  // hence the explicit return before the plan is dereferenced. The caller then gets an empty list.
  if (!plan) return {};
  auto base = run_at(*plan, 1);
  EXPECT_TRUE(base.has_value()) << label << ": " << base.error().to_string();
  if (!base) return {};
  for (const size_t threads : kManyThreadCounts) {
    auto got = run_at(*plan, threads);
    EXPECT_TRUE(got.has_value()) << label << ": " << got.error().to_string();
    if (got) {
      EXPECT_EQ(*got, *base) << label << " at " << threads << " threads";
    }
  }
  return *base;
}

// Builds an aggregate call, by default neither distinct nor ordered. In a SortExpr the first flag
// means ascending and the second nulls first, so {col("o"), false, true} orders by o descending
// with nulls first.
Expr agg(std::string_view name, std::vector<Expr> args, bool distinct = false,
         std::vector<SortExpr> order = {}) {
  auto e = aggregate_builtin(name, std::move(args), distinct, std::move(order));
  EXPECT_TRUE(e.has_value()) << e.error().to_string();
  return *e;
}

TEST(ParallelForTest, RunsEveryTaskOnceAndAnswersTheFirstFailure) {
  struct Case {
    size_t n;
    size_t threads;
    std::vector<size_t> failing;
  };
  // Each failing list is ascending, because its front is taken as the lowest failing index. The
  // case of 3 tasks on 16 threads has more threads than work.
  const Case cases[] = {
      {0, 4, {}}, {1, 4, {}}, {100, 1, {}}, {100, 4, {}}, {3, 16, {}},
      {100, 1, {37, 80}}, {100, 4, {37, 80}}, {100, 8, {5, 6, 7, 99}}, {10, 4, {0}},
  };
  for (const auto& c : cases) {
    // One counter per task, shared by the threads that run them. The vector is sized at once
    // because atomics cannot be moved into a larger one.
    std::vector<std::atomic<int>> runs(c.n);
    auto status = parallel_for(c.n, c.threads, [&](size_t i) -> RelStatus {
      runs[i].fetch_add(1);
      for (size_t f : c.failing) {
        if (f == i) return rel_fail(EngineError::execution("task " + std::to_string(i)));
      }
      return {};
    });
    if (c.failing.empty()) {
      ASSERT_TRUE(status.has_value()) << status.error().to_string();
      for (size_t i = 0; i < c.n; ++i) EXPECT_EQ(runs[i].load(), 1) << "task " << i;
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(), "task " + std::to_string(c.failing.front()));
      // With failures at 37 and 80, tasks 0 to 37 must all have run, since any of them might have
      // been an earlier failure. Tasks after 37 may run or be skipped, but not run twice.
      for (size_t i = 0; i <= c.failing.front(); ++i) EXPECT_EQ(runs[i].load(), 1) << "task " << i;
      for (size_t i = 0; i < c.n; ++i) EXPECT_LE(runs[i].load(), 1) << "task " << i;
    }
  }
}

// A task that throws (running out of memory on a pool thread) must reach the caller, after every
// running task has ended, instead of ending the process; the lowest failing index still wins.
TEST(ParallelForTest, ATasksExceptionReachesTheCaller) {
  struct Case {
    size_t threads;
    size_t thrown_at;
    std::optional<size_t> failed_at;  // a plain error as well
    bool expect_throw;
  };
  // The last two cases set an exception against a plain error. Thrown at 3 and failed at 50, the
  // exception wins; thrown at 50 and failed at 3, the error is returned and nothing is thrown,
  // even if task 50 ran.
  const Case cases[] = {
      {1, 3, std::nullopt, true}, {4, 3, std::nullopt, true}, {8, 60, std::nullopt, true},
      {4, 3, 50, true},           {4, 50, 3, false},
  };
  for (const auto& c : cases) {
    std::atomic<int> running{0};
    std::atomic<int> overlap_after_return{0};
    bool threw = false;
    RelStatus status;
    try {
      status = parallel_for(100, c.threads, [&](size_t i) -> RelStatus {
        running.fetch_add(1);
        // The pause makes it likely that other tasks are still in progress when one of them
        // throws.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // The count drops before the throw, so the throwing task does not count itself as running.
        running.fetch_sub(1);
        if (i == c.thrown_at) throw std::bad_alloc();
        if (c.failed_at && i == *c.failed_at) return rel_fail(EngineError::execution("failed"));
        return {};
      });
    } catch (const std::bad_alloc&) {
      threw = true;
      // Read as soon as the exception arrives. A count above zero would mean that tasks were still
      // using `running` and `c`, which the lambda holds by reference, after parallel_for had
      // ended.
      overlap_after_return.store(running.load());
    }
    EXPECT_EQ(threw, c.expect_throw) << c.threads << " " << c.thrown_at;
    EXPECT_EQ(overlap_after_return.load(), 0);
    if (!c.expect_throw) {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(), "failed");
    }
  }
}

TEST(ParallelForTest, NestedLoopsDoNotExhaustThePool) {
  std::atomic<int> total{0};
  // More outer tasks than pool threads, each waiting for an inner loop of its own.
  auto status = parallel_for(64, 64, [&](size_t) -> RelStatus {
    // The outer task blocks its thread until this inner loop ends. The inner loop must therefore
    // get its work done even when no pool thread is free, or the test would hang.
    return parallel_for(16, 8, [&](size_t) -> RelStatus {
      total.fetch_add(1);
      return {};
    });
  });
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(total.load(), 64 * 16);
}

// Once answered true, a pool runs as many tasks at once as its capacity without starting a
// thread; its own tasks are answered false, since they would wait for themselves.
TEST(ParallelForTest, APoolHasItsThreadsStartedBeforeItIsUsed) {
  // Kept for the process (never destroyed at its exit): the answers are kept by the pool's
  // address.
  static auto* made = new arrow::Result<std::shared_ptr<arrow::internal::ThreadPool>>(
      arrow::internal::ThreadPool::Make(3));
  ASSERT_TRUE(made->ok());
  // The three dereferences go through the static pointer, the arrow Result and the shared_ptr.
  auto& pool = ***made;
  EXPECT_TRUE(runtime::all_threads_started(pool));
  // Asking again must give the same answer, now that the pool has been answered for once.
  EXPECT_TRUE(runtime::all_threads_started(pool));
  // Starts at -1 so that a task that never ran is told apart from one that was answered false (0).
  std::atomic<int> inside{-1};
  auto asked = pool.Submit([&] { inside = runtime::all_threads_started(pool) ? 1 : 0; });
  ASSERT_TRUE(asked.ok());
  asked->Wait();
  EXPECT_EQ(inside.load(), 0);
  // A capacity raised later is started again.
  ASSERT_TRUE(pool.SetCapacity(5).ok());
  EXPECT_TRUE(runtime::all_threads_started(pool));
  // No task may still be ending when the test binary exits and its libraries are torn down.
  pool.WaitForIdle();
}

TEST(ParallelTest, AggregatesAreTheSameAtAnyThreadCount) {
  const auto data = generated(3000, 7);
  const auto t = many_batches("t", data, 61);
  // Besides the grouping itself, this covers results that depend on row order: array_agg, and the
  // sum of f, which in groups without a NaN can change in its last digits when doubles are added
  // in another order.
  const auto got = same_at_every_thread_count(
      "grouped",
      LogicalPlanBuilder(t)
          .aggregate({col("k")},
                     {agg("count", {wildcard()}), agg("count", {col("v")}, true),
                      agg("sum", {col("v")}, true), agg("avg", {col("v")}, true),
                      agg("min", {col("f")}, true), agg("max", {col("f")}, true), agg("sum", {col("f")}),
                      agg("array_agg", {col("id")}, false, {{col("o"), false, true}}),
                      agg("array_agg", {col("v")})})
          .build());
  // An independent count for each group, in the order of each group's first row.
  std::vector<std::string> order;
  // Per key: the number of rows, and the set of v without nulls, whose size and sum are what the
  // distinct count and distinct sum must give.
  std::map<std::string, std::pair<int64_t, std::set<int64_t>>> want;
  // Per key: pairs of o and row number, in row order. The row number equals id, the column that
  // array_agg collects.
  std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> by_o;
  const auto& k = static_cast<const arrow::Int64Array&>(*data->column(1));
  const auto& v = static_cast<const arrow::Int64Array&>(*data->column(3));
  const auto& o = static_cast<const arrow::Int64Array&>(*data->column(5));
  for (int64_t i = 0; i < data->num_rows(); ++i) {
    const std::string key = k.IsNull(i) ? "NULL" : std::to_string(k.Value(i));
    // Must come before want[key], which inserts a missing key; otherwise no key would ever be
    // recorded in order.
    if (!want.contains(key)) order.push_back(key);
    auto& w = want[key];
    ++w.first;
    if (!v.IsNull(i)) w.second.insert(v.Value(i));
    by_o[key].emplace_back(o.Value(i), i);
  }
  ASSERT_EQ(got.size(), order.size());
  for (size_t g = 0; g < order.size(); ++g) {
    auto& ids = by_o[order[g]];
    // Sorts by o alone, descending, and leaves ties in row order. Pairs (1,0), (3,1), (1,2) become
    // ids 1, 0, 2, the order the ordered array_agg has to produce.
    std::stable_sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string list;
    for (const auto& [ov, id] : ids) {
      if (!list.empty()) list.append(", ");
      list.append(std::to_string(id));
    }
    const auto& w = want[order[g]];
    // Covers the first four printed fields: key, row count, distinct count of v and distinct sum
    // of v. The average, minimum, maximum and sum of f are compared between thread counts only.
    const std::string prefix = order[g] + "|" + std::to_string(w.first) + "|" + std::to_string(w.second.size()) +
                               "|" + std::to_string(std::accumulate(w.second.begin(), w.second.end(), int64_t{0})) + "|";
    EXPECT_EQ(got[g].substr(0, prefix.size()), prefix);
    // Searching for the list with both brackets means that a missing, extra or misplaced id fails
    // the check.
    EXPECT_NE(got[g].find("list<item: int64>[" + list + "]"), std::string::npos) << order[g];
  }
  same_at_every_thread_count(
      "two keys, one a string",
      LogicalPlanBuilder(t)
          .aggregate({col("s"), col("v")}, {agg("count", {wildcard()}), agg("sum", {col("f")}),
                                             agg("array_agg", {col("f")}, true)})
          .build());
  // Doubles as keys: -0 beside 0, NaN beside null.
  same_at_every_thread_count(
      "double key", LogicalPlanBuilder(t).aggregate({col("f")}, {agg("count", {wildcard()})}).build());
  // Without keys all rows fall into one group, so the work of all threads has to meet in a single
  // result row.
  same_at_every_thread_count(
      "global", LogicalPlanBuilder(t)
                    .aggregate({}, {agg("count", {col("v")}, true), agg("sum", {col("f")}),
                                    agg("array_agg", {col("id")}, false, {{col("o"), true, false}})})
                    .build());
  // The first aggregate gives at most five rows, one per name, each with a list of distinct v, and
  // the second uses those lists as keys. The lists are ordered because equal sets in different
  // orders would be different keys.
  same_at_every_thread_count(
      "nested key",
      LogicalPlanBuilder(t)
          .aggregate({col("s")}, {agg("array_agg", {col("v")}, true, {{col("v"), true, true}}).alias("vs")})
          .aggregate({col("vs")}, {agg("count", {wildcard()})})
          .build());
}

TEST(ParallelTest, SortsAreTheSameAtAnyThreadCount) {
  const auto t = many_batches("t", generated(2000, 11), 53);
  struct Case {
    std::string label;
    std::vector<SortExpr> keys;
    std::optional<size_t> fetch;
  };
  // Only four values of o occur in 2000 rows, so sorting by o leaves long runs of ties; these
  // agree with the reference only if tied rows come out in the same order at each thread count.
  // The top k cases also cut through ties: v has at most 12 distinct values including null, and 77
  // rows are kept.
  const std::vector<Case> cases = {
      {"doubles ascending, nulls last", {{col("f"), true, false}}, std::nullopt},
      {"doubles descending, nulls first", {{col("f"), false, true}}, std::nullopt},
      {"ties keep input order", {{col("o"), true, false}}, std::nullopt},
      {"strings then nullable ints", {{col("s"), false, false}, {col("k"), true, true}}, std::nullopt},
      {"three keys", {{col("o"), true, true}, {col("v"), false, false}, {col("f"), true, true}}, std::nullopt},
      {"top k", {{col("v"), true, true}}, 77},
      {"top k over doubles", {{col("f"), false, false}}, 5},
      {"computed key", {{binary(col("k"), Operator::kModulo, lit_i64(3)), true, true}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = same_at_every_thread_count(c.label, LogicalPlanBuilder(t).sort(c.keys, c.fetch).build());
    // The 2000 stands for the rows generated above and must change with them. A fetch lowers the
    // expected count to its own value.
    EXPECT_EQ(got.size(), c.fetch.value_or(2000)) << c.label;
  }
}

TEST(ParallelTest, JoinsAreTheSameAtAnyThreadCount) {
  const auto l = many_batches("l", generated(1500, 3), 47);
  const auto r = many_batches("r", generated(300, 5), 300);
  // k holds nulls on both sides, so the null-safe flag has rows to act on; s has none.
  const std::vector<std::pair<Expr, Expr>> on = {{col("l.k"), col("r.k")}, {col("l.s"), col("r.s")}};
  // Compares a column of each side, so it can be decided only for a pair of rows, not on one input
  // beforehand.
  const auto filter = binary(col("l.o"), Operator::kLt, col("r.o"));
  for (const auto type : {JoinType::kInner, JoinType::kLeft, JoinType::kLeftSemi, JoinType::kLeftAnti}) {
    // With no keys the filter has to be tried on pairs of rows, so the tables are small here: 300
    // by 20 is 6000 pairs, where the larger tables would give 450000.
    same_at_every_thread_count(
        std::string(join_type_name(type)) + " without keys",
        LogicalPlanBuilder(many_batches("l", generated(300, 3), 47))
            .join(many_batches("r", generated(20, 5), 20), type, {}, filter, false)
            .build());
    for (const bool filtered : {false, true}) {
      for (const bool nen : {false, true}) {
        same_at_every_thread_count(
            std::string(join_type_name(type)) + (filtered ? " filtered" : "") + (nen ? " null-safe" : ""),
            LogicalPlanBuilder(l)
                .join(r, type, on, filtered ? std::optional<Expr>(filter) : std::nullopt, nen)
                .build());
      }
    }
  }
}

TEST(ParallelTest, ATableHeldAsOneBatchGivesTheRowsOfManyBatches) {
  // The same rows held as one batch far above the batch size and as many small batches.
  const auto data = generated(2500, 19);
  // One batch of 2500 rows, fifty times the batch size that run_at sets.
  auto whole = LogicalPlanBuilder::memory_table("t", data->schema(), {data}).build();
  ASSERT_TRUE(whole.has_value());
  const auto parts = many_batches("t", data, 61);
  const auto r = many_batches("r", generated(300, 5), 300);
  using Shape = std::function<RelResult<LogicalPlan>(const LogicalPlan&)>;
  // Each shape is a function of its input table, so the same plan can be built over both layouts.
  // The join captures r by reference, so r must outlive the list.
  const std::vector<std::pair<std::string, Shape>> shapes = {
      {"filter and projection",
       [](const LogicalPlan& t) {
         return LogicalPlanBuilder(t)
             .filter(binary(col("o"), Operator::kLt, lit_i64(2)))
             .project({col("id"), col("s")})
             .build();
       }},
      {"aggregate",
       [](const LogicalPlan& t) {
         return LogicalPlanBuilder(t).aggregate({col("k")}, {agg("count", {wildcard()})}).build();
       }},
      {"left join",
       [&](const LogicalPlan& t) {
         return LogicalPlanBuilder(t)
             .join(r, JoinType::kLeft, {{col("t.k"), col("r.k")}}, std::nullopt, false)
             .build();
       }},
      {"limit", [](const LogicalPlan& t) { return LogicalPlanBuilder(t).limit(70, 1000).build(); }},
  };
  for (const auto& [label, shape] : shapes) {
    const auto want = same_at_every_thread_count(label + " over batches", shape(parts));
    // Two empty results would compare equal, and the helper also returns an empty list when a plan
    // fails, so an empty reference must not pass.
    EXPECT_FALSE(want.empty()) << label;
    EXPECT_EQ(same_at_every_thread_count(label + " over one batch", shape(*whole)), want) << label;
  }
}

TEST(ParallelTest, ProjectedColumnsOfAFilterAreTheRowsItKeeps) {
  const auto data = generated(2500, 23);
  auto whole = LogicalPlanBuilder::memory_table("t", data->schema(), {data}).build();
  ASSERT_TRUE(whole.has_value());
  const auto parts = many_batches("t", data, 61);
  const auto& k = static_cast<const arrow::Int64Array&>(*data->column(1));
  // The cell as the rows are printed.
  const auto cell = [&](int column, int64_t row) {
    auto s = data->column(column)->GetScalar(row);
    return (*s)->is_valid ? (*s)->ToString() : std::string("NULL");
  };
  // predicate and keeps state one condition twice, for the engine and in plain C++, and columns
  // and printed name the same columns twice. Each pair must be changed together.
  struct Case {
    std::string label;
    Expr predicate;
    std::vector<Expr> columns;
    std::vector<int> printed;  // the data columns the projection prints, in order
    std::function<bool(int64_t)> keeps;
  };
  // Comparing null with a number does not yield true, so rows with a null key are dropped and
  // keeps tests validity first. In the last case any int64 is at or above the minimum, so nulls
  // alone decide which rows go.
  const std::vector<Case> cases = {
      {"nullable key, a column twice", binary(col("k"), Operator::kGt, lit_i64(10)),
       {col("id"), col("k"), col("s"), col("k").alias("k2")}, {0, 1, 2, 1},
       [&](int64_t i) { return k.IsValid(i) && k.Value(i) > 10; }},
      {"every row", binary(col("id"), Operator::kGtEq, lit_i64(0)), {col("f"), col("id")}, {4, 0},
       [](int64_t) { return true; }},
      {"no row", binary(col("id"), Operator::kLt, lit_i64(0)), {col("id")}, {0},
       [](int64_t) { return false; }},
      {"every row with a key, none without",
       binary(col("k"), Operator::kGtEq, lit_i64(std::numeric_limits<int64_t>::min())),
       {col("id"), col("k")}, {0, 1}, [&](int64_t i) { return k.IsValid(i); }},
  };
  for (const auto& c : cases) {
    Rows want;
    for (int64_t i = 0; i < data->num_rows(); ++i) {
      if (!c.keeps(i)) continue;
      std::string line;
      for (size_t p = 0; p < c.printed.size(); ++p) {
        if (p > 0) line += "|";
        line += cell(c.printed[p], i);
      }
      want.push_back(line);
    }
    // The cast gives both list elements the type const LogicalPlan*, which the braced list needs:
    // parts is const and whole is not.
    for (const LogicalPlan* table : {&parts, static_cast<const LogicalPlan*>(&*whole)}) {
      const auto got = same_at_every_thread_count(
          c.label, LogicalPlanBuilder(*table).filter(c.predicate).project(c.columns).build());
      EXPECT_EQ(got, want) << c.label;
    }
  }
}

// "k<n>", written without string concatenation, which g++ 12 misreads as an overflow here.
arrow::Status append_name(arrow::StringBuilder& b, int64_t k) {
  // A 64-bit number takes at most 20 characters with its sign, so with the letter and the
  // terminator 22 bytes are enough. snprintf returns the length without the terminator, which is
  // what Append needs.
  char buf[32];
  const int len = std::snprintf(buf, sizeof buf, "k%lld", static_cast<long long>(k));
  return b.Append(buf, len);
}

// Build keys that are all distinct, in shuffled order: every joined row must pair a left key
// with the right row of that key.
TEST(ParallelTest, JoinsPairEachKeyWithItsOwnRow) {
  Lcg rng{17};
  std::vector<int64_t> keys(5000);
  std::iota(keys.begin(), keys.end(), 0);
  // A Fisher-Yates shuffle: position i is swapped with one from 0 to i, itself included, hence the
  // bound i + 1. Swapping keeps the keys distinct, on which the row counts below rely.
  for (size_t i = keys.size() - 1; i > 0; --i) std::swap(keys[i], keys[rng.next(i + 1)]);
  arrow::Int64Builder rk, rp, lk;
  arrow::StringBuilder rs, ls;
  for (const int64_t k : keys) {
    // p is three times the key, so a joined row shows through p which right row it came from.
    ASSERT_TRUE(rk.Append(k).ok() && rp.Append(k * 3).ok() && append_name(rs, k).ok());
  }
  for (int i = 0; i < 20000; ++i) {
    // Left keys reach 5999 while right keys end at 4999, so about one left row in six finds no
    // partner.
    const auto k = static_cast<int64_t>(rng.next(6000));
    ASSERT_TRUE(lk.Append(k).ok() && append_name(ls, k).ok());
  }
  std::shared_ptr<arrow::Array> a_rk, a_rp, a_rs, a_lk, a_ls;
  ASSERT_TRUE(rk.Finish(&a_rk).ok() && rp.Finish(&a_rp).ok() && rs.Finish(&a_rs).ok() &&
              lk.Finish(&a_lk).ok() && ls.Finish(&a_ls).ok());
  auto right = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("k", arrow::int64()), arrow::field("p", arrow::int64()),
                     arrow::field("s", arrow::utf8())}),
      5000, {a_rk, a_rp, a_rs});
  auto left = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("k", arrow::int64()), arrow::field("s", arrow::utf8())}), 20000,
      {a_lk, a_ls});
  const auto l = many_batches("l", left, 999);
  const auto r = many_batches("r", right, 700);
  // The string key is made from the integer key, so both joins must form the same pairs while
  // hashing or comparing different types.
  for (const auto& key : {std::string("k"), std::string("s")}) {
    for (const auto type : {JoinType::kInner, JoinType::kLeft}) {
      const auto got = same_at_every_thread_count(
          key, LogicalPlanBuilder(l).join(r, type, {{col("l." + key), col("r." + key)}}).build());
      // Rows are "lk|ls|rk|p|rs".
      size_t matched = 0;
      for (const auto& row : got) {
        const auto lk_end = row.find('|');
        const int64_t k = std::stoll(row.substr(0, lk_end));
        // Skips two more bars to reach the fourth field. In "42|k42|42|126|k42" the bars are at 2,
        // 6 and 9, so p starts at 10 and reads 126, which is 42 * 3.
        const auto p_start = row.find('|', row.find('|', lk_end + 1) + 1) + 1;
        const auto p_text = row.substr(p_start, row.find('|', p_start) - p_start);
        if (p_text == "NULL") {
          // A row without a partner has NULL in the right columns. That is correct only for keys
          // from 5000 up, since each smaller key exists on the right.
          EXPECT_GE(k, 5000) << row;
          continue;
        }
        ++matched;
        EXPECT_EQ(std::stoll(p_text), k * 3) << row;
      }
      // Guards against an empty result, for which the loop above would have checked nothing.
      EXPECT_GT(matched, 0u);
      // Right keys are distinct, so a left row matches at most once and a left join returns
      // exactly the 20000 left rows. For an inner join the equality means that no row had NULL for
      // p.
      EXPECT_EQ(got.size(), type == JoinType::kLeft ? 20000u : matched);
    }
  }
}

// Fails on the first value at or above `limit` in a batch, naming it.
class Below final : public ScalarFunction {
 public:
  explicit Below(int64_t limit) : limit_(limit) {}
  std::string name() const override { return "below"; }
  const Signature& signature() const override { return sig_; }
  RelResult<std::shared_ptr<arrow::DataType>> return_type(const DataTypes&) const override {
    return arrow::int64();
  }
  // Returns its argument unchanged when nothing fails, so a plan sees the plain ids. Nulls and
  // arguments that are not arrays pass without a check.
  RelResult<arrow::Datum> invoke(const ScalarFunctionArgs& a) const override {
    if (a.args[0].is_array()) {
      const auto arr = a.args[0].make_array();
      const auto& ints = static_cast<const arrow::Int64Array&>(*arr);
      // Scans upward so that the error names the first offending row of the batch: for ids 1000 to
      // 1039 it is 1000.
      for (int64_t i = 0; i < ints.length(); ++i) {
        if (ints.IsValid(i) && ints.Value(i) >= limit_) {
          return rel_fail(EngineError::execution("value " + std::to_string(ints.Value(i)) + " is too large"));
        }
      }
    }
    return a.args[0];
  }

 private:
  int64_t limit_;
  // signature() returns a reference, so the object has to be a member. It allows exactly one
  // argument, which invoke reads without checking the count.
  Signature sig_ = Signature::exact(1);
};

TEST(ParallelTest, AnErrorInOneThreadEndsTheQueryWithTheSameError) {
  // Rows 1000 and up fail; with batches of 40 rows, many batches fail at once on many threads,
  // and the error is the one of the first failing row.
  const auto t = many_batches("t", generated(3000, 13), 40);
  // id is the row number, so the limit of 1000 is also the first failing row. In slices of 40 rows
  // the first 25 pass and row 1000 opens the next one.
  const auto below = call(std::make_shared<Below>(1000), {col("id")});
  // The function sits in a different place in each plan: a projection, a predicate, an aggregate's
  // argument, a sort key and a join key. Ids are never negative, so comparing with -1 keeps each
  // row that does not fail.
  const std::vector<std::pair<std::string, RelResult<LogicalPlan>>> plans = {
      {"projection", LogicalPlanBuilder(t).project({below.alias("x")}).build()},
      {"filter", LogicalPlanBuilder(t).filter(binary(below, Operator::kGt, lit_i64(-1))).build()},
      {"projection of a filter", LogicalPlanBuilder(t)
                                     .filter(binary(below, Operator::kGt, lit_i64(-1)))
                                     .project({col("s")})
                                     .build()},
      {"aggregate", LogicalPlanBuilder(t).aggregate({col("k")}, {agg("sum", {below})}).build()},
      {"sort", LogicalPlanBuilder(t).sort({{below, true, false}}).build()},
      {"join probe", LogicalPlanBuilder(t)
                         .join(many_batches("r", generated(10, 1), 10), JoinType::kInner,
                               {{below, col("r.id")}}, std::nullopt, false)
                         .build()},
  };
  for (const auto& [label, plan] : plans) {
    ASSERT_TRUE(plan.has_value()) << label << ": " << plan.error().to_string();
    for (const size_t threads : kManyThreadCounts) {
      ConfigOptions config;
      config.execution.threads = threads;
      config.execution.batch_size = 40;
      SessionContext ctx(SessionStateBuilder().with_config(config).build());
      // Streams instead of collecting, so that next() can be called again after the error.
      auto stream = ctx.execute_stream(*plan);
      ASSERT_TRUE(stream.has_value()) << label;
      std::optional<EngineError> error;
      // next() has three outcomes: an error, a null batch at the end, or a batch, which is
      // dropped. The first two leave the loop, and only an error fills `error`.
      while (true) {
        auto b = (*stream)->next();
        if (!b) {
          error = b.error();
          break;
        }
        if (!*b) break;
      }
      ASSERT_TRUE(error.has_value()) << label << " at " << threads << " threads";
      // Other threads may meet 1040 or 1080 first, yet the error reported must be the one a single
      // thread would reach first.
      EXPECT_EQ(error->to_string(), "Execution error: value 1000 is too large")
          << label << " at " << threads << " threads";
      // The stream stays ended.
      auto after = (*stream)->next();
      // After the error, next() must answer with a null batch, the normal end of a stream, and not
      // repeat the error or go on with later rows.
      EXPECT_TRUE(after.has_value() && !*after) << label << " at " << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace kw::relational::parallel_test
