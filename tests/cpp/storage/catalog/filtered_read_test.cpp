/*
 * Runs filtered_read on small Parquet files in a temporary directory and checks both the rows it
 * returns and the route it took to them. run_read pairs the batches with a RecordingObserver, so a
 * test can compare ids, event order and the ScanPlan of one and the same call. expected_ids
 * supplies the reference answer by filtering a full read in memory. File layouts and key counts
 * are chosen to steer the reader between reads by position, pruning by statistics and a full scan.
 * The last test goes through read_nodes_by_ids and read_edges_by_ids, which start from a workspace
 * root instead of a file.
 */
#include <mutex>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "storage/catalog/filtered_read.h"
#include "storage/catalog/keyed_reads.h"
#include "storage/catalog/parquet_io.h"
#include "storage/catalog/topology_reads.h"
#include "storage/catalog/workspace_fixture.h"
#include "storage/topology/table_schemas.h"

namespace kw::storage::filtered_read_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Records every observer call as one line.
class RecordingObserver final : public ScanObserver {
 public:
  // The KeyKind is dropped here and in the other callbacks, so an event line reads the same for
  // node and edge scans.
  void scan_started(KeyKind) override { add("started"); }
  void rows_scanned(KeyKind, uint64_t rows) override { scanned_ += rows; }
  // The row count is part of the text: five matches from a whole-file scan give "finished 5 full",
  // no match from another scan gives "finished 0".
  void scan_finished(KeyKind, uint64_t rows, bool full) override {
    std::ostringstream line;
    line << "finished " << rows << (full ? " full" : "");
    add(line.str());
  }
  void scan_abandoned(KeyKind) override { add("abandoned"); }
  // Pushes its event directly instead of calling add(): plan and event go in under one lock, and
  // mu_ is not recursive, so add() would lock it a second time on the same thread.
  void scan_planned(KeyKind, const ScanPlan& plan) override {
    std::lock_guard lock(mu_);
    plans.push_back(plan);
    events.push_back("planned");
  }
  // Sum of the rows_scanned reports. It counts rows looked at, not rows matched, so it can be far
  // above the number in the "finished" event.
  uint64_t scanned() const { return scanned_; }

  std::vector<std::string> events;
  std::vector<ScanPlan> plans;

 private:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    events.push_back(std::move(e));
  }
  std::mutex mu_;
  uint64_t scanned_ = 0;
};

std::shared_ptr<const KeySet> keys(std::initializer_list<uint64_t> values) {
  return std::make_shared<const KeySet>(values);
}

struct ReadRun {
  BatchList batches;
  std::shared_ptr<RecordingObserver> observer;
};

// Picks the expected schema from the kind alone, whatever file is passed. It returns a value, so
// it cannot use ASSERT macros: a failed read is reported and then comes back as an empty
// BatchList, and callers that index batches must check for that first.
ReadRun run_read(const fs::path& file, const std::shared_ptr<const KeySet>& key_set, KeyKind kind,
             const std::string& key = "node_id", bool allow_dense = true) {
  auto observer = std::make_shared<RecordingObserver>();
  const auto& schema = kind == KeyKind::kNode ? topology_node_schema() : topology_edge_schema();
  auto result = filtered_read(file, schema, key, key_set, kind, observer, allow_dense);
  EXPECT_TRUE(result.has_value()) << result.error();
  return ReadRun{result.value_or(BatchList{}), observer};
}

// The rows a full read filtered in memory gives, in file order.
std::vector<uint64_t> expected_ids(const fs::path& file, const KeySet& key_set,
                                   const std::string& key) {
  // Follows the file's row order, not the key order, and a key that the file lacks adds nothing:
  // keys {0, 1001, 3} on ids 1..1000 give just {3}.
  std::vector<uint64_t> out;
  const auto all = read_parquet_batches(file, topology_node_schema()).value();
  for (const uint64_t id : testing::column_values(all, key)) {
    if (key_set.contains(id)) out.push_back(id);
  }
  return out;
}

TEST(FilteredReadTest, EveryStrategyMatchesTheFullRead) {
  TempDir dir;
  const auto dense_file = dir.path() / "nodes.parquet";
  const auto n = uint64_t{1000};
  // 1000 rows make 10 row groups, each with 4 pages of 25 rows. The plan numbers checked below
  // follow from these sizes.
  testing::write_nodes(dense_file, topology_node_schema(), testing::iota_ids(1, n),
                       {.row_group_rows = 100, .rows_per_page = 25});
  // A fixed seed keeps the key set the same on each run. Keys fall in 0..1019 while the file holds
  // 1..1000, so some draws may miss the file; duplicates do not grow the set, hence the loop on
  // size.
  std::mt19937_64 rng(7);
  KeySet random;
  while (random.size() < 60) random.insert(rng() % (n + 20));

  // Each case fixes the keys, whether reads by position are allowed, and the strategy the plan
  // must then report. The same random keys run with allow_dense on and off, so both routes have to
  // give the same rows.
  struct Case {
    std::string name;
    std::shared_ptr<const KeySet> keys;
    bool allow_dense;
    ScanStrategy strategy;
  };
  const Case cases[] = {
      {"two keys dense", keys({2, 5}), true, ScanStrategy::kDense},
      {"out of range keys", keys({0, n + 1, 3}), true, ScanStrategy::kDense},
      {"random keys", std::make_shared<const KeySet>(random), true, ScanStrategy::kDense},
      {"random keys pruned", std::make_shared<const KeySet>(random), false, ScanStrategy::kPruned},
      {"no match", keys({n + 5}), true, ScanStrategy::kDense},
  };
  for (const auto& c : cases) {
    const ReadRun run = run_read(dense_file, c.keys, KeyKind::kNode, "node_id", c.allow_dense);
    EXPECT_EQ(testing::column_values(run.batches, "node_id"),
              expected_ids(dense_file, *c.keys, "node_id"))
        << c.name;
    // Exactly one plan means the read settled on its first attempt; a retry would add a second. It
    // is an ASSERT because plans[0] is read next.
    ASSERT_EQ(run.observer->plans.size(), 1u) << c.name;
    EXPECT_EQ(run.observer->plans[0].strategy, static_cast<uint8_t>(c.strategy)) << c.name;
    EXPECT_EQ(run.observer->plans[0].dense_retried, 0u);
    // Holds for the "no match" case too: a read that finds nothing still returns at least one
    // batch, and that batch has all the node columns.
    ASSERT_FALSE(run.batches.empty());
    EXPECT_EQ(run.batches[0]->schema()->num_fields(), topology_node_schema()->num_fields());
  }

  // The plan of the two-key dense read names what it addressed.
  const auto plan = run_read(dense_file, keys({2, 5, 950}), KeyKind::kNode).observer->plans[0];
  // 10 row groups, of which 2 are needed: ids 2 and 5 sit in 1..100, id 950 in 901..1000. Of the
  // 40 pages 2 are needed, since 2 and 5 share the page with 1..25 and 950 ends the page with
  // 926..950. The 3 matches the three ids.
  EXPECT_EQ(plan, (ScanPlan{10, 2, 40, 2, 3, 0, 0, 0}));

  // Edge files are never read by position, even when their ids are dense.
  const ReadRun edge_run = run_read(dense_file, keys({2, 5}), KeyKind::kEdge, "node_id");
  EXPECT_EQ(testing::column_values(edge_run.batches, "node_id"), (std::vector<uint64_t>{2, 5}));
  // Both keys lie in the first of the 10 groups. The page figures and dense counters stay zero
  // because no read by position was tried.
  EXPECT_EQ(edge_run.observer->plans[0],
            (ScanPlan{10, 1, 0, 0, 0, 0, 0, static_cast<uint8_t>(ScanStrategy::kPruned)}));
}

// The topology writer's own Parquet settings carry what the dense layout proof needs.
TEST(FilteredReadTest, WriterFilesAreReadByPosition) {
  TempDir dir;
  const auto file = dir.path() / "nodes.parquet";
  const auto batch = testing::node_batch(topology_node_schema(), testing::iota_ids(1, 200));
  // The span wraps the single batch in place, as an array of length one. This goes through
  // write_parquet_file, not the test's own layout helper, so a change to the writer's settings
  // that breaks reads by position shows up here.
  ASSERT_TRUE(write_parquet_file(file, topology_node_schema(), std::span(&batch, 1),
                                 kTopologyRowGroupRows));
  const ReadRun run = run_read(file, keys({7, 150}), KeyKind::kNode);
  EXPECT_EQ(testing::column_values(run.batches, "node_id"), (std::vector<uint64_t>{7, 150}));
  EXPECT_EQ(run.observer->plans[0].strategy, static_cast<uint8_t>(ScanStrategy::kDense));
}

TEST(FilteredReadTest, LargeKeySetsScanTheWholeFile) {
  TempDir dir;
  // Five keys against 9 rows are more than half of the file, against 10 rows exactly half. The two
  // sizes sit on either side of the switch: 9 rows are scanned whole, 10 are still read by
  // position.
  for (const uint64_t rows : {9u, 10u}) {
    const auto file = dir.path() / (rows == 9 ? "n9.parquet" : "n10.parquet");
    testing::write_nodes(file, topology_node_schema(), testing::iota_ids(1, rows));
    const ReadRun run = run_read(file, keys({1, 2, 3, 4, 5}), KeyKind::kNode);
    EXPECT_EQ(testing::column_values(run.batches, "node_id"),
              (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    const bool full = rows == 9;
    EXPECT_EQ(run.observer->plans[0].strategy,
              static_cast<uint8_t>(full ? ScanStrategy::kFullScan : ScanStrategy::kDense));
    if (full) {
      // A full scan looks at all 9 rows but finishes with the 5 that matched. The plan is reported
      // after the start and before the finish.
      EXPECT_EQ(run.observer->scanned(), 9u);
      EXPECT_EQ(run.observer->events,
                (std::vector<std::string>{"started", "planned", "finished 5 full"}));
    }
  }
}

TEST(FilteredReadTest, UnprovenLayoutsFallBackToPruning) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<uint64_t> ids;
    testing::NodeFileLayout layout;
  };
  std::vector<uint64_t> gap = testing::iota_ids(1, 40);
  // Index 20 held id 21, so the ids now run 1..20, 100, 22..40. The row count no longer agrees
  // with the id range, and an id can no longer be turned into a row number.
  gap[20] = 100;
  const Case cases[] = {
      {"no page index", testing::iota_ids(1, 40), {.row_group_rows = 10, .page_index = false}},
      {"gap in ids", gap, {.row_group_rows = 10}},
  };
  for (const auto& c : cases) {
    const auto file = dir.path() / (c.name + ".parquet");
    testing::write_nodes(file, topology_node_schema(), c.ids, c.layout);
    const ReadRun run = run_read(file, keys({2, 5, 100}), KeyKind::kNode);
    // The same three keys give different answers: the file without a page index has no id 100 and
    // yields {2, 5}, the one with the gap yields {2, 5, 100}.
    EXPECT_EQ(testing::column_values(run.batches, "node_id"),
              expected_ids(file, KeySet{2, 5, 100}, "node_id"))
        << c.name;
    EXPECT_EQ(run.observer->plans[0].strategy, static_cast<uint8_t>(ScanStrategy::kPruned));
    // dense_rejected tells that a read by position was considered and turned down before it began.
    // That differs from dense_retried, which marks one that was begun and then given up.
    EXPECT_EQ(run.observer->plans[0].dense_rejected, 1u) << c.name;
  }
}

TEST(FilteredReadTest, DenseLookingFileThatIsNotIsReadAgain) {
  TempDir dir;
  // Statistics say 1..3 in three rows, but the rows are 1, 1, 3.
  const auto file = dir.path() / "nodes.parquet";
  // By position, id 2 would be the second row, but that row holds 1. Nothing in the statistics
  // shows this, so it comes out only when the row itself is read.
  testing::write_nodes(file, topology_node_schema(), {1, 1, 3}, {.row_group_rows = 3});
  auto observer = std::make_shared<RecordingObserver>();
  const auto read = filtered_read(file, topology_node_schema(), "node_id", keys({2}),
                                  KeyKind::kNode, observer, true);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0]->num_rows(), 0);
  // Both attempts report a complete round of events. The first ends with "finished 0" and not with
  // "abandoned", so an observer sees two scans for one call.
  EXPECT_EQ(observer->events, (std::vector<std::string>{"started", "planned", "finished 0",
                                                        "started", "planned", "finished 0"}));
  ASSERT_EQ(observer->plans.size(), 2u);
  EXPECT_EQ(observer->plans[0].strategy, 0);
  // The mark sits on the plan of the attempt that was given up; the plan after it carries the
  // other strategy.
  EXPECT_EQ(observer->plans[0].dense_retried, 1u);
  EXPECT_EQ(observer->plans[1].strategy, 1);
}

TEST(FilteredReadTest, StatisticsSkipRowGroupsOutsideTheKeys) {
  TempDir dir;
  const auto file = dir.path() / "edges.parquet";
  std::vector<testing::EdgeRow> rows;
  for (uint64_t id = 1; id <= 100; ++id) rows.push_back({id, 0, 0});
  for (uint64_t id = 101; id <= 200; ++id) rows.push_back({id, 0, 0});
  for (uint64_t id = 901; id <= 1100; ++id) rows.push_back({id, 0, 0});
  // With 100 rows a group the ranges are 1..100, 101..200, 901..1000 and 1001..1100. Key 3 needs
  // the first and key 1000, the last id of its group, needs the third, which gives 2 of 4 groups
  // and 200 rows scanned.
  testing::write_edges(file, rows, false, 100);
  const ReadRun run = run_read(file, keys({3, 1000}), KeyKind::kEdge, "edge_id");
  EXPECT_EQ(testing::column_values(run.batches, "edge_id"), (std::vector<uint64_t>{3, 1000}));
  EXPECT_EQ(run.observer->plans[0].row_groups_total, 4u);
  EXPECT_EQ(run.observer->plans[0].row_groups_selected, 2u);
  EXPECT_EQ(run.observer->scanned(), 200u);
}

TEST(FilteredReadTest, SignedKeysAndDamagedFilesFail) {
  TempDir dir;
  const auto file = dir.path() / "signed.parquet";
  arrow::Int64Builder ids;
  for (int64_t i = 1; i <= 20; ++i) ASSERT_TRUE(ids.Append(i).ok());
  auto schema = arrow::schema({arrow::field("node_id", arrow::int64(), false)});
  // The file's node_id is Int64 while the reads below ask for the UInt64 node schema. All ids are
  // small and positive, so only the type can make a read fail.
  ASSERT_TRUE(write_parquet_layout(file, schema,
                                 {arrow::RecordBatch::Make(schema, 20, {ids.Finish().ValueOrDie()})},
                                 10));
  struct Case {
    std::shared_ptr<const KeySet> keys;
    bool fails;
  };
  // Eleven keys are more than half of the 20 rows and force the full scan. The outcome depends on
  // whether key values get decoded: with key 500 none are, so the wrong type goes unnoticed and
  // the read succeeds with no rows.
  const Case cases[] = {
      {keys({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), true},  // whole-file scan
      {keys({2}), true},                                 // pruned, group decoded
      {keys({500}), false},                              // statistics exclude every group
  };
  for (const auto& c : cases) {
    auto observer = std::make_shared<RecordingObserver>();
    const auto read =
        filtered_read(file, topology_node_schema(), "node_id", c.keys, KeyKind::kNode, observer, true);
    ASSERT_EQ(read.has_value(), !c.fails);
    if (c.fails) {
      EXPECT_NE(read.error().message().find("filtered read: key column not UInt64"),
                std::string::npos)
          << read.error();
      // Only the last event is compared, because a failed read may have reported its plan before
      // it gave up.
      EXPECT_EQ(observer->events.back(), "abandoned");
    } else {
      EXPECT_EQ((*read)[0]->num_rows(), 0);
    }
  }

  const auto nodes = dir.path() / "nodes.parquet";
  testing::write_nodes(nodes, topology_node_schema(), testing::iota_ids(1, 50));
  // Parquet keeps its metadata in a footer at the end of the file, so cutting off the second half
  // removes it. The read then fails before there is anything to plan, and no "planned" event
  // appears.
  fs::resize_file(nodes, fs::file_size(nodes) / 2);
  auto observer = std::make_shared<RecordingObserver>();
  EXPECT_FALSE(filtered_read(nodes, topology_node_schema(), "node_id", keys({1}), KeyKind::kNode,
                             observer, true)
                   .has_value());
  EXPECT_EQ(observer->events, (std::vector<std::string>{"started", "abandoned"}));

  // Reuses the signed file, whose single column is node_id. The null observer shows that a caller
  // may do without one, also on the failing path.
  const auto missing_key = filtered_read(nodes.parent_path() / "signed.parquet",
                                         topology_node_schema(), "edge_id", keys({1}),
                                         KeyKind::kEdge, nullptr, true);
  ASSERT_FALSE(missing_key.has_value());
  EXPECT_EQ(missing_key.error().message(), "filtered read: no column edge_id");
}

TEST(KeyedReadTest, TrivialCasesAndEdgeLayouts) {
  TempDir ws;
  const auto root = ws.path();
  // An empty key set never touches the file, even a damaged one.
  testing::write_text(topology_nodes_path(root), "damaged");
  auto none = read_nodes_by_ids(root, keys({}));
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ((*none)[0]->schema(), topology_node_schema());
  EXPECT_EQ((*none)[0]->num_rows(), 0);
  // With a key to look for, the damaged file is an error. Once the file is removed, the same call
  // succeeds with zero rows: absent means empty, damaged does not.
  EXPECT_FALSE(read_nodes_by_ids(root, keys({1})).has_value());
  fs::remove(topology_nodes_path(root));
  EXPECT_EQ((*read_nodes_by_ids(root, keys({1})))[0]->num_rows(), 0);

  testing::write_topology_edges(topology_edges_dir(root) / "KNOWS.parquet",
                                topology_edge_schema(), {{1, 0, 1}, {2, 1, 0}});
  testing::write_topology_edges(topology_edges_dir(root) / "_exploratory.parquet",
                                topology_union_edge_schema(),
                                {{3, 0, 0, "LIKES"}, {4, 1, 1, "OTHER"}});
  // "*" covers the typed file and the exploratory one, and each contributes its own batch: id 2
  // from KNOWS, id 3 from _exploratory.
  const auto all = read_edges_by_ids(root, "*", true, keys({2, 3}));
  ASSERT_TRUE(all.has_value()) << all.error();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(testing::column_values(*all, "edge_id"), (std::vector<uint64_t>{2, 3}));
  // The rows given to KNOWS.parquet name no type, so the value seen here is the file's stem. The
  // cast is unchecked and relies on the column being a plain utf8 array.
  EXPECT_EQ(std::static_pointer_cast<arrow::StringArray>((*all)[0]->GetColumnByName("rel_type_name"))
                ->GetView(0),
            "KNOWS");
  // With the flag false the name need not be a file stem, and the rows come from the exploratory
  // file. They are not filtered by type either: id 4 is stored as "OTHER" and is still returned
  // for "a/b".
  const auto exploratory = read_edges_by_ids(root, "a/b", false, keys({4}));
  EXPECT_EQ(testing::column_values(*exploratory, "edge_id"), (std::vector<uint64_t>{4}));
  // The key set is empty, yet the call fails, so the name is checked before the shortcut for empty
  // key sets.
  const auto refused = read_edges_by_ids(root, "../KNOWS", true, keys({}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "invalid relation name \"../KNOWS\": must be a plain file stem");
}

}  // namespace
}  // namespace kw::storage::filtered_read_test
