/*
 * Writes the small graph to Parquet files under a directory and builds lowerers that read from the
 * same directory. write_workspace must run first, since workspace_lowerer only records the root
 * and the names and writes nothing. The ids below tie the two halves together: plans name a type
 * by number, the files hold relationship names such as KNOWS, and the maps set in
 * workspace_lowerer translate between them.
 */
#pragma once

// A small graph workspace and helpers to build bound plans by hand.
//
// Nodes 1..6; node n carries the label id n % 3 (type_id and type_ids). Relationships in the
// exploratory table: 10: 1-KNOWS->2, 11: 2-KNOWS->3, 12: 1-LIKES->4, 13: 5-KNOWS->5 (a loop).
// properties/Person.parquet gives nodes 1 and 4 (label 1 = "Person") a name;
// properties/_untyped.parquet gives every node an age of 10 * n, except node 6.

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../relational/fixture.h"
#include "../../storage/catalog/workspace_fixture.h"
#include "ir/graph_plan.h"
#include "rel/lowerer/lowerer.h"
#include "storage/catalog/parquet_file_write.h"
#include "storage/topology/table_schemas.h"

namespace kw::rel::testing {

using storage::testing::EdgeRow;
using storage::testing::TempDir;

// With label id n % 3, this label covers nodes 1 and 4, the two that have a row in Person.parquet.
inline constexpr uint32_t kPerson = 1;
inline constexpr uint32_t kKnows = 7;
inline constexpr uint32_t kLikes = 8;
// Left out of both name maps and out of the data, so tests can reach the paths for an id that has
// no name and no rows.
inline constexpr uint32_t kUnnamed = 99;

// Must return void, because a failed ASSERT_TRUE returns from this function. It does not stop the
// caller, which goes on with a partly written workspace.
inline void write_workspace(const std::filesystem::path& root) {
  storage::testing::write_nodes(root / "topology" / "nodes.parquet",
                                storage::topology_node_schema(), {1, 2, 3, 4, 5, 6});
  storage::testing::write_topology_edges(
      root / "topology" / "edges" / "_exploratory.parquet", storage::topology_union_edge_schema(),
      {{10, 1, 2, "KNOWS"}, {11, 2, 3, "KNOWS"}, {12, 1, 4, "LIKES"}, {13, 5, 5, "KNOWS"}});
  // created_at repeats the name of a topology column on purpose, so a test can check that the
  // property table does not add a second one.
  auto schema = arrow::schema({arrow::field("node_uuid", arrow::fixed_size_binary(16), false),
                               arrow::field("name", arrow::utf8(), true),
                               arrow::field("created_at", arrow::int64(), true)});
  auto created = arrow::Int64Builder();
  ASSERT_TRUE(created.AppendValues({1, 4}).ok());
  auto batch = arrow::RecordBatch::Make(
      schema, 2,
      {storage::testing::uuid_array({1, 4}), storage::testing::utf8_array({"Ann", "Dan"}),
       created.Finish().ValueOrDie()});
  std::filesystem::create_directories(root / "properties");
  ASSERT_TRUE(
      storage::write_parquet_layout(root / "properties" / "Person.parquet", schema, {batch}, 1024)
          .has_value());
  auto untyped = arrow::schema({arrow::field("node_uuid", arrow::fixed_size_binary(16), false),
                                arrow::field("age", arrow::int64(), true)});
  arrow::Int64Builder ages;
  // Five values and one null make six entries, matching the row count and the six uuids given to
  // the batch below.
  ASSERT_TRUE(ages.AppendValues({10, 20, 30, 40, 50}).ok());
  ASSERT_TRUE(ages.AppendNull().ok());
  auto untyped_batch = arrow::RecordBatch::Make(
      untyped, 6, {storage::testing::uuid_array({1, 2, 3, 4, 5, 6}), ages.Finish().ValueOrDie()});
  ASSERT_TRUE(storage::write_parquet_layout(root / "properties" / "_untyped.parquet", untyped,
                                            {untyped_batch}, 1024)
                  .has_value());
}

inline Lowerer workspace_lowerer(const std::filesystem::path& root, bool for_writes = false,
                                 ir::OntologyMode mode = ir::OntologyMode::kExploratory) {
  Lowerer l = for_writes ? Lowerer::make_for_writes(nullptr, nullptr, root, mode)
                         : Lowerer::make_with_dir(nullptr, nullptr, root, mode);
  // Both factories get null for their first two arguments, so these maps are where the lowerer
  // gets its names. Label 2 is named but has no property file.
  l.label_names = {{kPerson, "Person"}, {2, "City"}};
  l.relation_type_names = {{kKnows, "KNOWS"}, {kLikes, "LIKES"}};
  return l;
}

inline ir::VarId v(uint32_t n) { return ir::VarId{n}; }
inline ir::TypeId t(uint32_t n) { return ir::TypeId{n}; }

// The defaults describe one outgoing hop. An empty rel leaves rel_ty unset, which accepts every
// type, and an empty max_hops means no upper bound.
inline ir::GraphOp::Expand hop(uint32_t src, uint32_t edge, uint32_t dst,
                               std::optional<uint32_t> rel,
                               ir::Direction dir = ir::Direction::kOut, uint16_t min_hops = 1,
                               std::optional<uint16_t> max_hops = 1) {
  ir::GraphOp::Expand e;
  e.src = v(src);
  e.edge = v(edge);
  e.dst = v(dst);
  if (rel) e.rel_ty = t(*rel);
  e.dir = dir;
  e.min_hops = min_hops;
  e.max_hops = max_hops;
  return e;
}

inline size_t count_rows(const std::vector<std::string>& rows) { return rows.size(); }

}  // namespace kw::rel::testing
