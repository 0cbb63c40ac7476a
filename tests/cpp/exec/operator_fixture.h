/*
 * Turns lists of optional ids into plan inputs and turns plan results back into such lists.
 * node_id_input builds a MemoryExec over small batches, run_plan collects a plan in the default
 * task context, and u64_values flattens one result column across its batches. Failures inside the
 * helpers are reported with EXPECT, so the calling test is marked failed but keeps running.
 */
#pragma once

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "relational/physical/execution_plan.h"
#include "relational/physical/operators.h"

namespace kw::exec::testing {

// One UInt64 column "node_id" holding the values (nullopt is a null), split into batches of
// `chunk` rows.
inline relational::ExecPlanPtr node_id_input(const std::vector<std::optional<uint64_t>>& ids,
                                             size_t chunk = 1000) {
  auto schema = arrow::schema({arrow::field("node_id", arrow::uint64())});
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  // The last batch holds the remainder: 5 ids with chunk 2 give batches of 2, 2 and 1 rows. chunk
  // must be above zero, or start would not move. An empty list gives a plan with a schema but no
  // batches.
  for (size_t start = 0; start < ids.size(); start += chunk) {
    arrow::UInt64Builder b;
    const size_t end = std::min(ids.size(), start + chunk);
    for (size_t i = start; i < end; ++i) {
      EXPECT_TRUE((ids[i] ? b.Append(*ids[i]) : b.AppendNull()).ok());
    }
    batches.push_back(arrow::RecordBatch::Make(schema, static_cast<int64_t>(end - start),
                                               {b.Finish().ValueOrDie()}));
  }
  return std::make_shared<relational::MemoryExec>(
      schema, std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>>{batches}, std::nullopt);
}

inline std::vector<std::shared_ptr<arrow::RecordBatch>> run_plan(
    const relational::ExecPlanPtr& plan) {
  auto out = relational::collect(plan, relational::TaskContext::make_default());
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().to_string());
  return out ? *out : std::vector<std::shared_ptr<arrow::RecordBatch>>{};
}

// The values of a UInt64 column at a position, over all batches (nullopt for nulls).
inline std::vector<std::optional<uint64_t>> u64_values(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, int column) {
  std::vector<std::optional<uint64_t>> out;
  for (const auto& b : batches) {
    // The cast is unchecked, so the column must really hold UInt64 data.
    const auto& a = static_cast<const arrow::UInt64Array&>(*b->column(column));
    for (int64_t i = 0; i < a.length(); ++i) {
      out.push_back(a.IsNull(i) ? std::nullopt : std::optional<uint64_t>(a.Value(i)));
    }
  }
  return out;
}

}  // namespace kw::exec::testing
