// Bulk load input batches of the node and edge contracts, for tests.
#pragma once

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bulk/bulk_contract.h"
#include "contract/uuid/uuid.h"

namespace kw::bulk::testing {

// An empty optional becomes a null cell, which suits the identity columns. The endpoint columns
// are declared non-nullable, and edge_batch hands over no empty optional for them.
inline std::shared_ptr<arrow::Array> uuid_array(const std::vector<std::optional<Uuid>>& values) {
  arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(16));
  for (const auto& v : values) {
    EXPECT_TRUE((v ? b.Append(v->bytes().data()) : b.AppendNull()).ok());
  }
  return b.Finish().ValueOrDie();
}

inline std::shared_ptr<arrow::Array> text_array(const std::vector<std::string>& values) {
  arrow::StringBuilder b;
  EXPECT_TRUE(b.AppendValues(values).ok());
  return b.Finish().ValueOrDie();
}

inline std::shared_ptr<arrow::Array> int_array(const std::vector<int64_t>& values) {
  arrow::Int64Builder b;
  EXPECT_TRUE(b.AppendValues(values).ok());
  return b.Finish().ValueOrDie();
}

// Nodes of the given ids (null: the engine gives one), labels and ages.
inline std::shared_ptr<arrow::RecordBatch> node_batch(const std::vector<std::optional<Uuid>>& ids,
                                                      const std::vector<std::string>& labels,
                                                      const std::vector<int64_t>& ages) {
  // The metadata and the order, types and nullable flags of the first two fields are what a load
  // is checked against, so a change here makes good rows fail with schema_mismatch.
  auto schema = arrow::schema({arrow::field("node_uuid", arrow::fixed_size_binary(16), true),
                               arrow::field("label", arrow::utf8(), false),
                               arrow::field("age", arrow::int64(), true)},
                              bulk_contract_metadata("node")->Copy());
  // The row count comes from ids alone and RecordBatch::Make does not check it against the
  // columns, so labels and ages must be as long as ids. To leave all identities to the engine,
  // pass that many empty optionals: an empty vector with three ages would make a batch of 0 rows.
  const auto n = static_cast<int64_t>(ids.size());
  return arrow::RecordBatch::Make(schema, n,
                                  {uuid_array(ids), text_array(labels), int_array(ages)});
}

// KNOWS relationships of the given ids (null: the engine gives one) between sources and targets.
inline std::shared_ptr<arrow::RecordBatch> edge_batch(const std::vector<std::optional<Uuid>>& ids,
                                                      const std::vector<Uuid>& sources,
                                                      const std::vector<Uuid>& targets) {
  auto schema = arrow::schema({arrow::field("edge_uuid", arrow::fixed_size_binary(16), true),
                               arrow::field("rel_type", arrow::utf8(), false),
                               arrow::field("source_uuid", arrow::fixed_size_binary(16), false),
                               arrow::field("target_uuid", arrow::fixed_size_binary(16), false)},
                              bulk_contract_metadata("edge")->Copy());
  // Widened to optionals because uuid_array takes them; each one holds a value, so no null gets
  // into the endpoint columns.
  const std::vector<std::optional<Uuid>> s(sources.begin(), sources.end());
  const std::vector<std::optional<Uuid>> t(targets.begin(), targets.end());
  const auto n = static_cast<int64_t>(ids.size());
  return arrow::RecordBatch::Make(
      schema, n,
      {uuid_array(ids), text_array(std::vector<std::string>(ids.size(), "KNOWS")), uuid_array(s),
       uuid_array(t)});
}

}  // namespace kw::bulk::testing
