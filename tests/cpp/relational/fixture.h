/*
 * Turns JSON text into in-memory Arrow tables, wraps them as logical plans, runs those plans and
 * returns the rows as text for a test to compare. The usual path is table() to a plan, a builder
 * around it, then run() or run_unoptimized(), which both go through run_at_thread_counts() and end
 * in rows(). A table that can't be built is recorded as a gtest failure, while an error from
 * running the plan comes back in the RelResult, so a test can examine it.
 */
#pragma once

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "relational/logical_plan.h"
#include "relational/session.h"

namespace kw::relational::testing {

struct ColumnData {
  // The json text holds the whole column as one array, such as "[1, null, 3]", and its element
  // count is the column's length.
  std::string name;
  std::shared_ptr<arrow::DataType> type;
  std::string json;
};

inline std::shared_ptr<arrow::RecordBatch> batch(const std::vector<ColumnData>& cols) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const auto& c : cols) {
    auto a = arrow::json::ArrayFromJSONString(c.type, c.json);
    EXPECT_TRUE(a.ok()) << a.status().ToString();
    fields.push_back(arrow::field(c.name, c.type));
    arrays.push_back(*a);
  }
  // The first column sets the row count, and Make does not compare the other lengths with it, so
  // the columns passed in must be equally long.
  const int64_t n = arrays.empty() ? 0 : arrays[0]->length();
  return arrow::RecordBatch::Make(arrow::schema(fields), n, arrays);
}

// A scan of an in-memory table under `alias`; the batch may be split in two to exercise
// several input batches.
inline LogicalPlan table(const std::string& alias, const std::vector<ColumnData>& cols,
                         bool split = false) {
  auto b = batch(cols);
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches{b};
  if (split && b->num_rows() > 1) {
    // Both slices share the buffers of b, and the second has a non-zero offset. Five rows become
    // batches of 2 and 3.
    const int64_t half = b->num_rows() / 2;
    batches = {b->Slice(0, half), b->Slice(half)};
  }
  auto t = LogicalPlanBuilder::memory_table(alias, b->schema(), batches).build();
  EXPECT_TRUE(t.has_value()) << t.error().to_string();
  return std::move(*t);
}

// Rows as "a|b|c" texts, nulls as "NULL".
inline std::vector<std::string> rows(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  std::vector<std::string> out;
  for (const auto& b : batches) {
    for (int64_t r = 0; r < b->num_rows(); ++r) {
      std::string line;
      for (int c = 0; c < b->num_columns(); ++c) {
        if (c) line += "|";
        auto s = b->column(c)->GetScalar(r);
        // Validity is tested by hand to get the upper-case text. A null inside a list keeps
        // Arrow's own spelling, as in "[null, 4]".
        line += (*s)->is_valid ? (*s)->ToString() : "NULL";
      }
      out.push_back(line);
    }
  }
  return out;
}

// The argument is a copy, so the caller's rows keep their order.
inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Every plan runs at each of these thread counts and must give the same rows in the same
// order, or the same error, at each.
inline constexpr size_t kThreadCounts[] = {1, 4};

inline RelResult<std::vector<std::string>> run_at_thread_counts(const LogicalPlan& plan,
                                                                ConfigOptions config,
                                                                bool optimize) {
  // Holds the outcome at the first thread count, which the later ones are compared with.
  std::optional<RelResult<std::vector<std::string>>> first;
  for (const size_t threads : kThreadCounts) {
    config.execution.threads = threads;
    SessionStateBuilder builder;
    builder.with_config(config);
    if (!optimize) builder.with_optimizer_rules({});
    SessionContext ctx(builder.build());
    // The macro returns early on an error. Inside the lambda that return ends only this attempt,
    // so an error can be compared like any other outcome.
    auto got = [&]() -> RelResult<std::vector<std::string>> {
      KW_ASSIGN_OR_RETURN(auto batches, ctx.collect(plan));
      return rows(batches);
    }();
    if (!first) {
      first = std::move(got);
      continue;
    }
    if (first->has_value() && got.has_value()) {
      EXPECT_EQ(*got, **first) << "at " << threads << " threads";
    } else if (!first->has_value() && !got.has_value()) {
      EXPECT_EQ(got.error().to_string(), first->error().to_string()) << "at " << threads << " threads";
    } else {
      ADD_FAILURE() << "the outcome changes at " << threads << " threads: "
                    << (got ? "rows" : got.error().to_string()) << " vs "
                    << (*first ? "rows" : first->error().to_string());
    }
  }
  return std::move(*first);
}

// Runs a plan with the default optimizer.
inline RelResult<std::vector<std::string>> run(const LogicalPlan& plan, size_t batch_size = 8192) {
  ConfigOptions config;
  config.execution.batch_size = batch_size;
  return run_at_thread_counts(plan, std::move(config), true);
}

// Runs a plan without any logical optimizer rule.
inline RelResult<std::vector<std::string>> run_unoptimized(const LogicalPlan& plan) {
  return run_at_thread_counts(plan, ConfigOptions{}, false);
}

// The expression is evaluated once, and the value is moved out. EXPECT is used because ASSERT
// needs an enclosing function that returns void, which this lambda is not.
#define KW_REL_OK(expr)                                              \
  ([&]() {                                                           \
    auto kw_r = (expr);                                              \
    EXPECT_TRUE(kw_r.has_value()) << kw_r.error().to_string();       \
    return std::move(kw_r).value();                                  \
  }())

}  // namespace kw::relational::testing
