/*
 * Runs a fixed chain of bulk and statement writes against one engine and, after each, compares the
 * .parquet files held in the decoded-file cache with a fresh decoding of them. The steps share the
 * engine and a list of node identities that the first step fills and the edge step reads, so their
 * order matters. After a step, a walk over the workspace checks the held files and gathers their
 * names, and the step's own list says which kinds of path must be among them. Without that second
 * check, a cache that held nothing would pass.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <map>

#include "api/engine/engine_test_util.h"
#include "api/query/statement_entry.h"
#include "api/write/bulk_publication.h"
#include "bulk/bulk_batch_fixture.h"
#include "storage/catalog/parquet_io.h"
#include "storage/catalog/parquet_reading.h"

namespace kw::api::written_tables_test {
namespace {

namespace fs = std::filesystem;
using Batch = std::shared_ptr<arrow::RecordBatch>;
using testing::TempDir;

// Passes as many empty optionals as there are ages, so the engine gives the identities and the
// test learns them from the receipt.
Batch bulk_nodes(const std::string& label, const std::vector<int64_t>& ages) {
  return bulk::testing::node_batch(std::vector<std::optional<Uuid>>(ages.size()),
                                   std::vector<std::string>(ages.size(), label), ages);
}

Batch bulk_edges(const std::vector<Uuid>& sources, const std::vector<Uuid>& targets) {
  return bulk::testing::edge_batch(std::vector<std::optional<Uuid>>(sources.size()), sources,
                                   targets);
}

std::vector<Uuid> receipt_uuids(const Batch& receipt) {
  const auto& column =
      static_cast<const arrow::FixedSizeBinaryArray&>(*receipt->GetColumnByName("entity_uuid"));
  std::vector<Uuid> out;
  for (int64_t i = 0; i < column.length(); ++i) {
    out.push_back(*Uuid::from_bytes({column.GetValue(i), 16}));
  }
  return out;
}

// Every table file of the workspace whose rows the decoded-file cache holds, by its path in the
// workspace; each kept entry must be exactly what a decoding of the file gives.
std::vector<std::string> kept_tables_checked(const fs::path& workspace, const std::string& step) {
  std::vector<std::string> kept;
  for (const auto& entry : fs::recursive_directory_iterator(workspace)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".parquet") continue;
    const auto cached = storage::cached_parquet_batches(entry.path());
    // A table that is not cached is passed over without failing; the caller checks by name what
    // has to be held.
    if (!cached) continue;
    const std::string name = fs::relative(entry.path(), workspace).string();
    kept.push_back(name);
    auto decoded = storage::read_parquet_if_exists(entry.path());
    EXPECT_TRUE(decoded && *decoded) << step << ": " << name;
    // EXPECT lets the walk go on after a bad file, so the result is tested again before it is
    // dereferenced.
    if (!decoded || !*decoded) continue;
    const Batch& read = **decoded;
    EXPECT_EQ(cached->size(), 1u) << step << ": " << name;
    if (cached->size() != 1) continue;
    const Batch& held = cached->front();
    EXPECT_TRUE(held->schema()->Equals(*read->schema(), /*check_metadata=*/true))
        << step << ": " << name << "\n" << held->schema()->ToString(true) << "\n"
        << read->schema()->ToString(true);
    EXPECT_TRUE(held->Equals(*read, /*check_metadata=*/true)) << step << ": " << name;
    for (int c = 0; c < held->num_columns(); ++c) {
      // Equals compares values and not where they lie in their buffers, so a slice starting past
      // row 0 of a larger array would pass it. The offset shows such a slice.
      EXPECT_EQ(held->column(c)->offset(), 0) << step << ": " << name;
    }
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

bool holds(const std::vector<std::string>& kept, const std::string& fragment) {
  return std::any_of(kept.begin(), kept.end(), [&](const std::string& name) {
    return name.find(fragment) != std::string::npos;
  });
}

// A write keeps what it wrote exactly as a read of the file would decode it, for every kind of
// table file the bulk and the statement writes produce, appended to or written whole.
TEST(WrittenTablesTest, KeptRowsAreWhatAReadOfTheFileGives) {
  TempDir dir;
  auto opened = KnotWright::open(dir.path().string(), {});
  ASSERT_TRUE(opened) << opened.error();
  KnotWright& engine = *opened;
  std::vector<Uuid> nodes;
  struct Step {
    std::string name;
    std::function<void()> run;
    std::vector<std::string> kept;  // parts of file paths that must be held after the step
  };
  const auto statement = [&](std::string text) {
    // The text is copied into the returned function, as the parameter is gone when the step runs;
    // the engine is shared by reference.
    return [&engine, text] {
      auto result = execute(engine, text);
      EXPECT_TRUE(result) << text << ": " << (result ? "" : result.error().message());
    };
  };
  const std::vector<Step> steps = {
      {"bulk nodes",
       [&] {
         auto receipt = publish_bulk_nodes(engine, Uuid::new_v7(),
                                           std::vector<Batch>{bulk_nodes("Person", {3, 4, 5})});
         ASSERT_TRUE(receipt) << bulk::to_kw_error(receipt.error()).message();
         // Kept for the edge step, whose function reads nodes when it runs and not when the list
         // of steps is built.
         nodes = receipt_uuids(*receipt);
       },
       {"topology/nodes", "properties"}},
      {"bulk nodes appended",
       [&] {
         // Age 6 marks the appended row, which the delete step at the end picks out.
         auto receipt = publish_bulk_nodes(engine, Uuid::new_v7(),
                                           std::vector<Batch>{bulk_nodes("Person", {6})});
         ASSERT_TRUE(receipt) << bulk::to_kw_error(receipt.error()).message();
       },
       {"topology/nodes"}},
      {"bulk edges",
       [&] {
         const std::vector<Batch> edges = {bulk_edges({nodes[0], nodes[1]}, {nodes[1], nodes[2]})};
         auto receipt = publish_bulk_edges(engine, Uuid::new_v7(), edges);
         ASSERT_TRUE(receipt) << bulk::to_kw_error(receipt.error()).message();
       },
       {"edges"}},
      {"statement create",
       statement("CREATE (:City {name: 'Oslo', tags: ['a', 'b']})-[:IN {since: 3}]->"
                 "(:Land {code: 47})"),
       {"topology/nodes", "edges", "properties"}},
      {"statement set", statement("MATCH (c:City) SET c.size = 2.5, c.name = 'Bergen'"),
       {"properties"}},
      {"statement delete", statement("MATCH (p:Person {age: 6}) DETACH DELETE p"),
       {"topology/nodes"}},
  };
  for (const auto& step : steps) {
    step.run();
    // An ASSERT inside a step leaves only that step's function, so the loop has to stop here;
    // later steps build on earlier ones.
    if (::testing::Test::HasFatalFailure()) return;
    const auto kept = kept_tables_checked(engine.graph_workspace_path, step.name);
    for (const auto& fragment : step.kept) {
      EXPECT_TRUE(holds(kept, fragment)) << step.name << ": nothing kept for " << fragment;
    }
  }
}

}  // namespace
}  // namespace kw::api::written_tables_test
