#include <gtest/gtest.h>

#include <arrow/api.h>

#include "relational/session.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/catalog/parquet_io.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/table_scan_exec.h"
#include "storage/catalog/table_sources.h"
#include "storage/catalog/topology_reads.h"
#include "storage/catalog/workspace_fixture.h"
#include "storage/topology/table_schemas.h"

namespace kw::storage::column_reads_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Enough rows for the columns to decode side by side, in many row groups.
constexpr int64_t kRows = 70000;
constexpr int64_t kGroupRows = 4096;

// A table of every kind of column the graph files hold, nulls in two of them, with metadata.
std::shared_ptr<arrow::RecordBatch> wide_batch() {
  auto schema = arrow::schema(
      {arrow::field("node_uuid", arrow::fixed_size_binary(16), false),
       arrow::field("n", arrow::uint64(), false),
       arrow::field("tags", arrow::list(arrow::field("item", arrow::uint32(), false)), true),
       arrow::field("at", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), false),
       arrow::field("name", arrow::utf8(), true), arrow::field("x", arrow::int64(), true)},
      arrow::key_value_metadata({"knotwright.table"}, {"wide"}));
  std::vector<uint64_t> ids;
  arrow::ListBuilder tags(arrow::default_memory_pool(), std::make_shared<arrow::UInt32Builder>(),
                          schema->field(2)->type());
  auto* tag_values = static_cast<arrow::UInt32Builder*>(tags.value_builder());
  arrow::TimestampBuilder at(schema->field(3)->type(), arrow::default_memory_pool());
  arrow::StringBuilder names;
  arrow::Int64Builder xs;
  for (int64_t i = 0; i < kRows; ++i) {
    ids.push_back(static_cast<uint64_t>(i) * 7 + 1);
    if (i % 5 == 0) {
      EXPECT_TRUE(tags.AppendNull().ok());
    } else {
      EXPECT_TRUE(tags.Append().ok());
      for (int64_t k = 0; k < i % 3; ++k) {
        EXPECT_TRUE(tag_values->Append(static_cast<uint32_t>(i + k)).ok());
      }
    }
    EXPECT_TRUE(at.Append(i * 1000).ok());
    EXPECT_TRUE(names.Append("n" + std::to_string(i % 97)).ok());
    EXPECT_TRUE((i % 7 == 0 ? xs.AppendNull() : xs.Append(-i)).ok());
  }
  return arrow::RecordBatch::Make(
      schema, kRows,
      {testing::uuid_array(ids), testing::u64_array(ids), tags.Finish().ValueOrDie(),
       at.Finish().ValueOrDie(), names.Finish().ValueOrDie(), xs.Finish().ValueOrDie()});
}

// The named columns of the whole read, in the file's order, under the file's metadata.
std::shared_ptr<arrow::RecordBatch> columns_of(const arrow::RecordBatch& whole,
                                               std::vector<std::string> names) {
  std::vector<int> at;
  for (const auto& name : names) at.push_back(whole.schema()->GetFieldIndex(name));
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  for (const int i : at) {
    fields.push_back(whole.schema()->field(i));
    columns.push_back(whole.column(i));
  }
  return arrow::RecordBatch::Make(arrow::schema(fields, whole.schema()->metadata()),
                                  whole.num_rows(), columns);
}

const std::vector<std::vector<std::string>> kColumnSets = {
    {"x"},                       // the last column alone
    {"node_uuid", "tags"},       // fixed-size binary and a list
    {"name", "n"},               // asked out of the file's order
    {"at", "at", "node_uuid"},   // a name twice
    {"tags"},                    // lists with nulls, empty lists and values
    {"node_uuid", "n", "tags", "at", "name", "x"},
};

// Only the asked columns are decoded, and they are exactly those of the whole read: when the
// read decodes them, when the cache serves the set, and when it serves them from the whole file.
TEST(ColumnReadsTest, ColumnSetsEqualTheWholeReadWithAndWithoutTheCache) {
  TempDir dir;
  const fs::path file = dir.path() / "wide.parquet";
  const auto written = wide_batch();
  ASSERT_TRUE(write_parquet_file(file, written->schema(), {&written, 1}, kGroupRows).has_value());
  auto opened = open_parquet(file);
  ASSERT_TRUE(opened.has_value());
  ASSERT_GT(opened->reader->num_row_groups(), 10);
  auto whole = read_opened_parquet(*opened, file);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  ASSERT_TRUE((*whole)->Equals(*written, /*check_metadata=*/true));

  for (const char* served : {"decoded", "from the set's entry", "from the whole file's entry"}) {
    if (std::string_view(served) == "from the whole file's entry") {
      auto read = read_parquet_batches(file, nullptr);
      ASSERT_TRUE(read.has_value());
      ASSERT_TRUE(cached_parquet_batches(file).has_value());
    }
    for (const auto& names : kColumnSets) {
      auto read = read_parquet_columns(file, nullptr, names);
      ASSERT_TRUE(read.has_value()) << read.error();
      ASSERT_TRUE(read->has_value());
      ASSERT_EQ((*read)->size(), 1u);
      const auto expected = columns_of(**whole, names);
      const auto& got = *(**read)[0];
      EXPECT_TRUE(got.Equals(*expected, /*check_metadata=*/true))
          << served << ", " << names.front() << ": " << got.schema()->ToString(true);
    }
  }
  // Several sets under one footer give the same.
  const fs::path again = dir.path() / "again.parquet";
  ASSERT_TRUE(write_parquet_file(again, written->schema(), {&written, 1}, kGroupRows).has_value());
  auto sets = read_parquet_column_sets(again, nullptr, kColumnSets);
  ASSERT_TRUE(sets.has_value());
  for (size_t i = 0; i < kColumnSets.size(); ++i) {
    ASSERT_TRUE((*sets)[i].has_value());
    EXPECT_TRUE((*(*sets)[i])[0]->Equals(*columns_of(**whole, kColumnSets[i]), true)) << i;
  }
}

// A visit of columns by batches gives the rows of the set's read, at most a row group in each
// batch, decoded or served from the whole file's entry, and never adds the file to the cache; a
// name the file lacks is left out, a file without rows gives one empty batch of the columns, a
// missing file none, and the visitor's error ends the visit.
TEST(ColumnReadsTest, VisitedColumnsComeARowGroupAtATime) {
  TempDir dir;
  const fs::path file = dir.path() / "wide.parquet";
  const auto written = wide_batch();
  ASSERT_TRUE(write_parquet_file(file, written->schema(), {&written, 1}, kGroupRows).has_value());
  const fs::path empty = dir.path() / "empty.parquet";
  const auto none = written->Slice(0, 0);
  ASSERT_TRUE(write_parquet_file(empty, written->schema(), {&none, 1}, kGroupRows).has_value());
  struct Case {
    std::string name;
    fs::path path;
    std::vector<std::string> names;
    bool cached;
    std::vector<std::string> expected;  // the columns given
  };
  const std::vector<Case> cases = {
      {"decoded", file, {"node_uuid", "x"}, false, {"node_uuid", "x"}},
      {"a name the file lacks", file, {"x", "weight"}, false, {"x"}},
      {"from the whole file's entry", file, {"node_uuid", "x"}, true, {"node_uuid", "x"}},
      {"no rows", empty, {"tags", "n"}, false, {"n", "tags"}},
  };
  for (const auto& c : cases) {
    if (c.cached) {
      ASSERT_TRUE(read_parquet_batches(c.path, nullptr).has_value()) << c.name;
    }
    std::vector<std::shared_ptr<arrow::RecordBatch>> seen;
    auto visited = visit_parquet_columns(c.path, c.names, [&](const auto& batch) -> Status {
      seen.push_back(batch);
      return ok();
    });
    ASSERT_TRUE(visited.has_value()) << c.name << ": " << visited.error();
    EXPECT_TRUE(*visited) << c.name;
    EXPECT_EQ(cached_parquet_batches(c.path).has_value(), c.cached) << c.name;
    ASSERT_FALSE(seen.empty()) << c.name;
    for (const auto& batch : seen) {
      if (!c.cached) {
        EXPECT_LE(batch->num_rows(), kGroupRows) << c.name;
      }
    }
    auto joined = arrow::ConcatenateRecordBatches(seen);
    ASSERT_TRUE(joined.ok()) << c.name;
    const auto expected = columns_of(*written->Slice(0, c.path == empty ? 0 : kRows), c.expected);
    EXPECT_TRUE((*joined)->Equals(*expected, /*check_metadata=*/false))
        << c.name << ": " << (*joined)->schema()->ToString();
  }
  int calls = 0;
  auto refused = visit_parquet_columns(file, {"n"}, [&](const auto&) -> Status {
    ++calls;
    return fail(KwError::validation("refused"));
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "refused");
  EXPECT_EQ(calls, 1);
  auto missing = visit_parquet_columns(dir.path() / "missing.parquet", {"n"},
                                       [](const auto&) -> Status { return ok(); });
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
}

// Every row a scan yields, as one batch, and the scan's plan.
struct Scanned {
  std::shared_ptr<arrow::RecordBatch> rows;
  relational::ExecPlanPtr plan;
};

Scanned scan_all(const relational::TableProvider& source,
                 const std::optional<std::vector<size_t>>& projection) {
  const relational::SessionContext ctx;
  auto plan = source.scan(ctx.state(), projection, {}, std::nullopt);
  EXPECT_TRUE(plan.has_value()) << plan.error().to_string();
  if (!plan) return {};
  auto rows = relational::collect(*plan, ctx.task_ctx());
  EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
  if (!rows) return {};
  auto one = arrow::ConcatenateRecordBatches(*rows);
  EXPECT_TRUE(one.ok());
  return {one.ValueOr(nullptr), *plan};
}

// The projected columns of the whole scan's rows, under the projected scan's schema.
std::shared_ptr<arrow::RecordBatch> project(const arrow::RecordBatch& whole,
                                            const std::vector<size_t>& projection,
                                            const std::shared_ptr<arrow::Schema>& schema) {
  arrow::ArrayVector columns;
  for (const size_t i : projection) columns.push_back(whole.column(static_cast<int>(i)));
  return arrow::RecordBatch::Make(schema, whole.num_rows(), columns);
}

// A projected scan of a node or property table decodes only what it serves (the labels too
// beside the ids, from which a count over an expansion builds its mask), and yields the rows,
// schema and plan line the whole file's scan projected yields: decoded, served from the set's
// entry or from the whole file's; an old node table without the label list reads whole, as it
// always did.
TEST(ColumnReadsTest, ProjectedScansReadOnlyTheirColumns) {
  TempDir dir;
  auto legacy_fields = topology_node_schema()->fields();
  legacy_fields.erase(legacy_fields.begin() + 3);
  const auto node_ids = testing::iota_ids(1, kRows);
  const auto wide = wide_batch();
  struct Case {
    std::string table;
    std::optional<std::vector<size_t>> projection;
    int decoded;  // columns the scan holds
  };
  const std::vector<Case> cases = {
      {"nodes", std::vector<size_t>{0, 3}, 2},  // node_uuid, type_ids
      {"nodes", std::vector<size_t>{1}, 2},     // node_id, with type_ids
      {"nodes", std::vector<size_t>{5, 0}, 2},  // out of the table's order
      {"nodes", std::vector<size_t>{2, 2}, 1},  // a column twice
      {"nodes", std::nullopt, 6},
      {"legacy", std::vector<size_t>{0, 3}, 6},
      {"legacy", std::vector<size_t>{4}, 6},
      {"properties", std::vector<size_t>{0, 5}, 2},
      {"properties", std::vector<size_t>{2}, 1},
      {"properties", std::vector<size_t>{0, 1, 2, 3, 4, 5}, 6},
  };
  for (size_t at = 0; at < cases.size(); ++at) {
    const Case& c = cases[at];
    // A workspace of its own, so that the first scan decodes.
    const fs::path ws = dir.path() / std::to_string(at);
    std::shared_ptr<relational::TableProvider> table;
    if (c.table == "properties") {
      fs::create_directories(ws / "properties");
      ASSERT_TRUE(write_parquet_file(ws / "properties" / "_untyped.parquet", wide->schema(),
                                     {&wide, 1}, kGroupRows)
                      .has_value());
      table = PropertyTable::open(ws, "_untyped");
    } else {
      const auto schema =
          c.table == "legacy" ? arrow::schema(legacy_fields) : topology_node_schema();
      testing::write_nodes(topology_nodes_path(ws), schema, node_ids,
                           {.row_group_rows = kGroupRows});
      table = std::make_shared<TopologyNodeTable>(ws);
    }
    std::vector<Scanned> scans;
    scans.push_back(scan_all(*table, c.projection));
    scans.push_back(scan_all(*table, c.projection));
    const auto whole = scan_all(*table, std::nullopt);
    ASSERT_NE(whole.rows, nullptr);
    scans.push_back(scan_all(*table, c.projection));
    const relational::ExecPlanPtr memory =
        relational::MemTable::make(table->schema(), {{whole.rows}})
            .value()
            ->scan(relational::SessionContext().state(), c.projection, {}, std::nullopt)
            .value();
    const auto expected =
        c.projection ? project(*whole.rows, *c.projection, memory->schema()) : whole.rows;
    for (size_t round = 0; round < scans.size(); ++round) {
      const auto& got = scans[round];
      const std::string label = "case " + std::to_string(at) + " round " + std::to_string(round);
      ASSERT_NE(got.rows, nullptr) << label;
      EXPECT_TRUE(got.rows->Equals(*expected, /*check_metadata=*/true)) << label;
      EXPECT_TRUE(got.plan->schema()->Equals(*memory->schema(), true)) << label;
      EXPECT_EQ(got.plan->explain_line(relational::DisplayFormat::kDefault),
                memory->explain_line(relational::DisplayFormat::kDefault))
          << label;
      const auto* file_scan = dynamic_cast<const TableFileScanExec*>(got.plan.get());
      ASSERT_NE(file_scan, nullptr) << label;
      ASSERT_TRUE(file_scan->identity().has_value()) << label;
      ASSERT_EQ(file_scan->batches().size(), 1u) << label;
      EXPECT_EQ(file_scan->batches()[0]->num_columns(), c.decoded) << label;
      for (int i = 0; i < got.rows->num_columns(); ++i) {
        const auto from = static_cast<int>(file_scan->table_column(static_cast<size_t>(i)));
        EXPECT_TRUE(file_scan->batches()[0]->column(from)->Equals(*got.rows->column(i)))
            << label << " column " << i;
      }
    }
  }
}

}  // namespace
}  // namespace kw::storage::column_reads_test
