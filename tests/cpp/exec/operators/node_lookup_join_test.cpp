/*
 * Runs a NodeLookupJoinExec against the HashJoinExec it is built from, over one in-memory node
 * table of 64 rows. Each case describes the input side as a list of node numbers, which the
 * helpers turn into UUID keys, and may put a filter above the node scan. The hash join runs once
 * to give the expected batch; the lookup join then runs three times on the same scan object, and
 * each result must equal that batch in rows, order and schema layout.
 */
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "exec/operators/node_lookup_join_exec.h"
#include "relational/physical/operators.h"
#include "relational/physical/physical_expr.h"
#include "relational/plan_schema.h"
#include "storage/catalog/table_scan_exec.h"

namespace kw::exec::node_lookup_join_test {
namespace {

namespace rel = relational;

constexpr int kNodes = 64;
constexpr int kMissing = 1000;  // a UUID no node has

// The last two bytes hold the node number, high byte first, so different nodes never share a UUID
// here, even when byte 0 repeats. Byte 0 breaks the row order: node 6 gives 222, but node 7 gives
// 259 % 251 = 8 and sorts before it. kMissing ends in 3, 232, while the table's nodes all have 0
// in byte 14.
std::array<uint8_t, 16> uuid_of(int node) {
  std::array<uint8_t, 16> bytes{};
  // Not in row order, so the index has to sort.
  bytes[0] = static_cast<uint8_t>((node * 37) % 251);
  bytes[14] = static_cast<uint8_t>(node >> 8);
  bytes[15] = static_cast<uint8_t>(node);
  return bytes;
}

// A nullopt becomes a null slot, so array positions still match the list. The helpers use EXPECT
// because ASSERT can't be used in a function that returns a value.
std::shared_ptr<arrow::Array> uuids(const std::vector<std::optional<int>>& nodes) {
  arrow::FixedSizeBinaryBuilder builder(arrow::fixed_size_binary(16));
  for (const auto& n : nodes) {
    if (!n) {
      EXPECT_TRUE(builder.AppendNull().ok());
    } else {
      EXPECT_TRUE(builder.Append(uuid_of(*n).data()).ok());
    }
  }
  return *builder.Finish();
}

std::shared_ptr<arrow::Array> int64s(const std::vector<int64_t>& values) {
  arrow::Int64Builder builder;
  EXPECT_TRUE(builder.AppendValues(values).ok());
  return *builder.Finish();
}

// The node table: every node's UUID and its kind (node % 3).
std::shared_ptr<arrow::RecordBatch> node_table() {
  std::vector<std::optional<int>> nodes;
  std::vector<int64_t> ids;
  std::vector<int64_t> kinds;
  for (int n = 0; n < kNodes; ++n) {
    nodes.push_back(n);
    ids.push_back(n);
    kinds.push_back(n % 3);
  }
  // node_uuid has to stay the first column: the test passes its position as shape.node_key.
  auto schema = arrow::schema({arrow::field("node_uuid", arrow::fixed_size_binary(16), false),
                               arrow::field("node_id", arrow::int64(), false),
                               arrow::field("kind", arrow::int64(), false)});
  return arrow::RecordBatch::Make(schema, kNodes, {uuids(nodes), int64s(ids), int64s(kinds)});
}

rel::PhysicalExprPtr compile(const rel::Expr& expr, const arrow::Schema& schema) {
  auto plan_schema = rel::PlanSchema::from_arrow(std::nullopt, schema);
  EXPECT_TRUE(plan_schema.has_value());
  auto compiled = rel::create_physical_expr(expr, **plan_schema);
  EXPECT_TRUE(compiled.has_value());
  return *compiled;
}

// Gives null if the plan fails, which callers must check. Arrow refuses to concatenate zero
// batches, so the concatenation result is read only after the empty check, and an empty output
// still carries the plan's schema.
std::shared_ptr<arrow::RecordBatch> run(const rel::ExecPlanPtr& plan) {
  auto out = rel::collect(plan, rel::TaskContext::make_default());
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().to_string());
  if (!out) return nullptr;
  auto joined = arrow::ConcatenateRecordBatches(*out);
  if (out->empty()) return *arrow::RecordBatch::MakeEmpty(plan->schema());
  return *joined;
}

// The lookup join gives the rows of the hash join it replaces, in the same order, on the first
// read of a node table (scanned), the second (index built) and later ones (index kept).
TEST(NodeLookupJoinTest, AnswersAsTheHashJoin) {
  struct Case {
    std::string name;
    bool nodes_left;
    bool kind_filter;
    std::vector<std::optional<int>> keys;  // node numbers; nullopt a null key
  };
  // With the filter kind = 1, keys 1 to 6 keep nodes 1 and 4, the ones where n % 3 is 1; keys 6,
  // 5, 4, 3 keep only node 4.
  const std::vector<Case> cases = {
      {"a few keys", true, false, {9, 1, 40}},
      {"repeated, null and unknown keys", true, false, {2, std::nullopt, 2, 7, kMissing, 7}},
      {"nodes on the right", false, false, {5, 3, std::nullopt, 3, 60}},
      {"node side filter", true, true, {1, 2, 3, 4, 5, 6}},
      {"node side filter on the right", false, true, {6, 5, 4, 3}},
      {"nothing matches", true, false, {kMissing}},
      {"no input rows", true, false, {}},
      {"too many keys for lookups", true, false, std::vector<std::optional<int>>(40, 8)},
  };
  const auto table = node_table();
  int file = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path differs per case, so nothing kept under one identity can serve another case.
    const storage::FileIdentity identity{"/nodes/" + std::to_string(file++), 1, 2, 3, 4, 5};
    auto memory = std::make_shared<rel::MemoryExec>(
        table->schema(), std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>>{{table}},
        std::nullopt);
    auto scan = std::make_shared<storage::TableFileScanExec>(
        storage::ScannedTable::kNodes, identity, memory, storage::BatchList{table}, std::nullopt);
    // The filter may wrap the scan here, but the shape below still needs the bare scan, so both
    // pointers are kept.
    rel::ExecPlanPtr nodes = scan;
    std::vector<rel::PhysicalExprPtr> filters;
    if (c.kind_filter) {
      filters.push_back(compile(
          rel::eq(rel::col("kind"), rel::lit(std::make_shared<arrow::Int64Scalar>(1))),
          *table->schema()));
      nodes = *rel::FilterExec::make(filters[0], nodes);
    }
    std::vector<int64_t> tags;
    // Tags tell equal keys apart. In {2, null, 2, ...} the two rows for node 2 carry 100 and 102,
    // so a swapped, lost or doubled row shows up in the comparison.
    for (size_t i = 0; i < c.keys.size(); ++i) tags.push_back(static_cast<int64_t>(100 + i));
    auto input_schema = arrow::schema({arrow::field("key", arrow::fixed_size_binary(16)),
                                       arrow::field("tag", arrow::int64())});
    auto input_batch = arrow::RecordBatch::Make(input_schema, static_cast<int64_t>(c.keys.size()),
                                                {uuids(c.keys), int64s(tags)});
    rel::ExecPlanPtr input = std::make_shared<rel::MemoryExec>(
        input_schema,
        std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>>{{input_batch}},
        std::nullopt);
    const auto node_key = compile(rel::col("node_uuid"), *table->schema());
    const auto input_key = compile(rel::col("key"), *input_schema);
    const auto& left = c.nodes_left ? nodes : input;
    const auto& right = c.nodes_left ? input : nodes;
    // Output columns are the left side's, then the right side's, so they change order with
    // nodes_left, as does the key pair below.
    arrow::FieldVector fields = left->schema()->fields();
    for (const auto& f : right->schema()->fields()) fields.push_back(f);
    auto join = std::make_shared<rel::HashJoinExec>(
        left, right,
        std::vector<std::pair<rel::PhysicalExprPtr, rel::PhysicalExprPtr>>{
            c.nodes_left ? std::pair(node_key, input_key) : std::pair(input_key, node_key)},
        std::nullopt, rel::JoinType::kInner, false, arrow::schema(fields));
    NodeLookupJoinExec::Shape shape;
    shape.nodes_left = c.nodes_left;
    // The same compiled predicate that FilterExec uses, so both joins keep the same nodes.
    shape.node_filters = filters;
    shape.scan = scan;
    shape.node_key = 0;
    shape.input_key = 0;
    const auto lookup = std::make_shared<NodeLookupJoinExec>(join, shape);
    const auto want = run(join);
    ASSERT_NE(want, nullptr);
    // The lookup object is reused on purpose: a new scan with a new identity for each read would
    // never get past the first-read path.
    for (int read = 0; read < 3; ++read) {
      const auto got = run(lookup);
      ASSERT_NE(got, nullptr);
      EXPECT_TRUE(got->Equals(*want)) << "read " << read << "\n"
                                      << got->ToString() << "\nwant\n" << want->ToString();
    }
  }
}

}  // namespace
}  // namespace kw::exec::node_lookup_join_test
