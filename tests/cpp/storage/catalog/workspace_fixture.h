/*
 * Builds small, predictable workspace files for the storage tests. Plain id lists or EdgeRow
 * values become Arrow arrays, then one record batch, then a Parquet file through
 * write_parquet_layout. Uuids, node types and timestamps are all derived from the ids, so a test
 * can work out the expected contents from its ids alone. The file writers use ASSERT and therefore
 * return void; a failure there ends the helper but not the test that called it.
 */
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "storage/catalog/parquet_file_write.h"
#include "storage/topology/generation_counters.h"
#include "storage/topology/test_workspace.h"

namespace kw::storage::testing {

// One edge for either layout. The default for rel lets typed rows be written as {3, 2, 2}; the
// writers drop the name when the layout has no column for it.
struct EdgeRow {
  uint64_t edge_id;
  uint64_t src_id;
  uint64_t dst_id;
  std::string rel = {};  // only in the exploratory layout
};

// A failed append is recorded as a test failure and the function goes on, since ASSERT cannot be
// used where a value is returned. ValueOrDie aborts the process if the array cannot be finished.
inline std::shared_ptr<arrow::Array> u64_array(const std::vector<uint64_t>& values) {
  arrow::UInt64Builder b;
  EXPECT_TRUE(b.AppendValues(values).ok());
  return b.Finish().ValueOrDie();
}

inline std::shared_ptr<arrow::Array> utf8_array(const std::vector<std::string>& values) {
  arrow::StringBuilder b;
  EXPECT_TRUE(b.AppendValues(values).ok());
  return b.Finish().ValueOrDie();
}

// Writes an edge table with just the id columns (and rel_type_name when `exploratory`).
inline void write_edges(const std::filesystem::path& file, const std::vector<EdgeRow>& rows,
                        bool exploratory = false, int64_t row_group_rows = 1 << 20) {
  std::vector<uint64_t> e, s, d;
  std::vector<std::string> names;
  for (const auto& r : rows) {
    e.push_back(r.edge_id);
    s.push_back(r.src_id);
    d.push_back(r.dst_id);
    names.push_back(r.rel);
  }
  arrow::FieldVector fields = {arrow::field("edge_id", arrow::uint64(), false),
                               arrow::field("src_id", arrow::uint64(), false),
                               arrow::field("dst_id", arrow::uint64(), false)};
  std::vector<std::shared_ptr<arrow::Array>> columns = {u64_array(e), u64_array(s), u64_array(d)};
  // The field and its column must be added together and both last, because a batch pairs columns
  // with schema fields by position.
  if (exploratory) {
    fields.push_back(arrow::field("rel_type_name", arrow::utf8(), false));
    columns.push_back(utf8_array(names));
  }
  auto schema = arrow::schema(fields);
  std::filesystem::create_directories(file.parent_path());
  auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(rows.size()), columns);
  ASSERT_TRUE(write_parquet_layout(file, schema, {batch}, row_group_rows).has_value());
}

// Turns ids into 16-byte uuids with the id big-endian in the last eight bytes and zeros before it.
// Comparing such uuids byte by byte therefore orders them as their ids do.
inline std::shared_ptr<arrow::Array> uuid_array(const std::vector<uint64_t>& ids) {
  arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(16));
  for (const uint64_t id : ids) {
    uint8_t bytes[16] = {};
    // i = 0 puts the lowest byte in bytes[15] and i = 7 the highest in bytes[8]. For 0x0102 that
    // leaves 0x02 in byte 15 and 0x01 in byte 14.
    for (int i = 0; i < 8; ++i) bytes[15 - i] = static_cast<uint8_t>(id >> (8 * i));
    EXPECT_TRUE(b.Append(bytes).ok());
  }
  return b.Finish().ValueOrDie();
}

// Writes an edge table in the writer's own layout (`schema` is the typed or the union schema).
inline void write_topology_edges(const std::filesystem::path& file,
                                 const std::shared_ptr<arrow::Schema>& schema,
                                 const std::vector<EdgeRow>& rows) {
  std::vector<uint64_t> e, s, d;
  std::vector<std::string> names;
  for (const auto& r : rows) {
    e.push_back(r.edge_id);
    s.push_back(r.src_id);
    d.push_back(r.dst_id);
    names.push_back(r.rel);
  }
  arrow::TimestampBuilder created(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"),
                                  arrow::default_memory_pool());
  // The creation time is the edge id taken as microseconds, so the file depends on its rows and
  // not on the clock.
  for (const uint64_t id : e) EXPECT_TRUE(created.Append(static_cast<int64_t>(id)).ok());
  // The order is fixed by the schema: three uuid columns, the same three ids as integers, then the
  // timestamp. Make matches columns to fields by position and does not check them.
  std::vector<std::shared_ptr<arrow::Array>> columns = {
      uuid_array(e), uuid_array(s), uuid_array(d), u64_array(e), u64_array(s), u64_array(d),
      created.Finish().ValueOrDie()};
  // Eight fields mean the union schema, whose last column is the relation name; the typed schema
  // ends at the timestamp.
  if (schema->num_fields() == 8) columns.push_back(utf8_array(names));
  auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(rows.size()), columns);
  ASSERT_TRUE(write_parquet_layout(file, schema, {batch}, 1 << 20).has_value());
}

// Replaces the file if it exists, and creates its directories first because a stream does not. The
// stream is a temporary that closes at the end of its statement, so the text can be read back on
// return. Empty text leaves a zero-byte file.
inline void write_text(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Gives both counters the same value. The text comes from generation_counters_text, so the fixture
// does not spell out the file format itself.
inline void set_generation(const std::filesystem::path& root, uint64_t generation) {
  write_text(generation_counters_path(root), generation_counters_text({generation, generation}));
}

// A node table of `topology_node_schema` whose rows carry `node_ids` in the given order.
inline std::shared_ptr<arrow::RecordBatch> node_batch(const std::shared_ptr<arrow::Schema>& schema,
                                                      const std::vector<uint64_t>& node_ids) {
  const auto n = static_cast<int64_t>(node_ids.size());
  arrow::FixedSizeBinaryBuilder uuids(arrow::fixed_size_binary(16));
  arrow::UInt32Builder types;
  arrow::TimestampBuilder created(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"),
                                  arrow::default_memory_pool());
  arrow::TimestampBuilder updated(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"),
                                  arrow::default_memory_pool());
  for (const uint64_t id : node_ids) {
    uint8_t bytes[16] = {};
    for (int i = 0; i < 8; ++i) bytes[15 - i] = static_cast<uint8_t>(id >> (8 * i));
    EXPECT_TRUE(uuids.Append(bytes).ok());
    // Types cycle through three values: ids 1, 2, 3 get types 1, 2, 0.
    EXPECT_TRUE(types.Append(static_cast<uint32_t>(id % 3)).ok());
    EXPECT_TRUE(created.Append(static_cast<int64_t>(id)).ok());
    EXPECT_TRUE(updated.Append(static_cast<int64_t>(id)).ok());
  }
  // Finished once and used twice, as the plain type column and as the values inside the lists.
  // Finishing resets the builder, so a second Finish would give an empty array.
  auto type_ids = types.Finish().ValueOrDie();
  arrow::Int32Builder offsets;
  // A list array needs one offset more than it has rows. Three nodes give 0, 1, 2, 3, so each list
  // holds just its own node's type; no nodes give the single offset 0.
  for (int32_t i = 0; i <= n; ++i) EXPECT_TRUE(offsets.Append(i).ok());
  std::vector<std::shared_ptr<arrow::Array>> columns = {uuids.Finish().ValueOrDie(),
                                                        u64_array(node_ids), type_ids};
  // Leaving the list out for a schema without type_ids keeps the two timestamps lined up with
  // their fields, so the same function can build legacy tables.
  if (schema->GetFieldIndex("type_ids") >= 0) {
    columns.push_back(arrow::ListArray::FromArrays(schema->GetFieldByName("type_ids")->type(),
                                                   *offsets.Finish().ValueOrDie(), *type_ids)
                          .ValueOrDie());
  }
  columns.push_back(created.Finish().ValueOrDie());
  columns.push_back(updated.Finish().ValueOrDie());
  return arrow::RecordBatch::Make(schema, n, columns);
}

// File layout options for write_nodes. Tests name just the ones they change, as in
// {.row_group_rows = 10}; named members must follow the declaration order. The default group size
// of 1048576 rows keeps a small table in one row group.
struct NodeFileLayout {
  int64_t row_group_rows = 1 << 20;
  int64_t rows_per_page = 0;
  bool page_index = true;
};

inline void write_nodes(const std::filesystem::path& file, const std::shared_ptr<arrow::Schema>& schema,
                        const std::vector<uint64_t>& node_ids, NodeFileLayout layout = {}) {
  ASSERT_TRUE(write_parquet_layout(file, schema, {node_batch(schema, node_ids)},
                                 layout.row_group_rows, layout.page_index, layout.rows_per_page)
                  .has_value());
}

// Both ends are included: 1 and 30 give 30 ids, and first above last gives none. Keep last below
// the largest uint64_t, for which i <= last would never become false.
inline std::vector<uint64_t> iota_ids(uint64_t first, uint64_t last) {
  std::vector<uint64_t> ids;
  for (uint64_t i = first; i <= last; ++i) ids.push_back(i);
  return ids;
}

// The values of a UInt64 column over all batches, in order.
inline std::vector<uint64_t> column_values(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, const std::string& name) {
  std::vector<uint64_t> out;
  for (const auto& b : batches) {
    // The cast is unchecked, so the named column must be UInt64. A batch without the column is
    // skipped, which shows up as fewer values and not as a failure.
    const auto column = std::static_pointer_cast<arrow::UInt64Array>(b->GetColumnByName(name));
    if (column == nullptr) continue;
    for (int64_t i = 0; i < column->length(); ++i) out.push_back(column->Value(i));
  }
  return out;
}

}  // namespace kw::storage::testing
