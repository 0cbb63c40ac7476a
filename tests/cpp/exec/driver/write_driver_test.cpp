/*
 * Checks the helpers that split and account for write plans, without executing a statement. Query
 * text is bound to a plan, split_write_plan locates its write operators, and
 * create_only_tail_shape works from that plan and split together. The summary table and the
 * provenance ledger are tested on values filled in by hand, and plan_reads_persisted_graph on
 * plans alone.
 */
#include "exec/driver/write_driver.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

#include "../../ir/binder/plan_text.h"

namespace kw::exec::driver::write_driver_test {
namespace {

using ir::binder::testing::bind_text;

ir::GraphPlan bound(std::string_view text) {
  auto b = bind_text(text);
  EXPECT_TRUE(b.plan.has_value()) << text;
  return b.plan ? *b.plan : ir::GraphPlan{};
}

TEST(WriteDriverTest, SplitFindsPrefixWritesAndTrailingPart) {
  struct Case {
    const char* text;
    bool trailing;
    size_t writes;
  };
  // Reads between two writes do not end the write part: in the third text the MATCH lies between
  // the CREATE clauses, so it falls inside the range from prefix_len to write_end and nothing
  // trails.
  const Case cases[] = {
      {"MATCH (n) SET n.x = 1 RETURN n", true, 1},
      {"MATCH (n) SET n.x = 1", false, 1},
      {"CREATE (a) WITH a MATCH (b) CREATE (a)-[:R]->(b)", false, 2},
      {"CREATE (n:P {x: 1}) RETURN n.x", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto plan = bound(c.text);
    auto split = split_write_plan(plan);
    ASSERT_TRUE(split) << split.error();
    EXPECT_EQ(split->has_trailing_ops, c.trailing);
    ASSERT_EQ(split->write_op_indices.size(), c.writes);
    // The prefix is what comes before the first write, so its length is also that write's index;
    // write_end is one past the last write.
    EXPECT_EQ(split->prefix_len, split->write_op_indices.front());
    EXPECT_TRUE(is_write_op(plan.ops[split->prefix_len]));
    EXPECT_EQ(split->write_end, split->write_op_indices.back() + 1);
  }
  // Without a write operator there is no first or last index to report, so the split is an error
  // rather than an empty result.
  auto none = split_write_plan(bound("MATCH (n) RETURN n"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "split_write_plan called on a plan with no write ops");
}

// Variables are numbered as the binder meets them; each entry lists, per CREATE clause in order,
// the variables the later CREATE clauses use.
TEST(WriteDriverTest, CreateRunsKeepOnlyTheVariablesLaterCreatesUse) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::set<uint32_t>>> live;
  };
  // In the third text i is 0, a is 1 and b is 2. The second CREATE uses i and its own b but not a,
  // so the first set is {0, 2}; nothing follows the last CREATE, so its set is empty. A trailing
  // RETURN, a SET, or a MATCH between CREATE clauses gives no shape at all.
  const Case cases[] = {
      {"CREATE (a) CREATE (b)-[:R]->(a)", std::vector<std::set<uint32_t>>{{0, 1}, {}}},
      {"CREATE (a {x: 1}) CREATE (b {y: a.x})", std::vector<std::set<uint32_t>>{{0, 1}, {}}},
      {"UNWIND [1] AS i CREATE (a {x: i}) CREATE (b {y: i + 1})",
       std::vector<std::set<uint32_t>>{{0, 2}, {}}},
      {"CREATE (a)", std::vector<std::set<uint32_t>>{{}}},
      {"MATCH (n) CREATE (m) RETURN m", std::nullopt},
      {"CREATE (a) SET a.x = 1", std::nullopt},
      {"MATCH (n) CREATE (m) WITH m MATCH (k) CREATE (j)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto plan = bound(c.text);
    auto split = split_write_plan(plan);
    ASSERT_TRUE(split) << split.error();
    const auto shape = create_only_tail_shape(plan, *split);
    ASSERT_EQ(shape.has_value(), c.live.has_value());
    if (!shape) continue;
    std::vector<std::set<uint32_t>> live;
    // Only the variable sets are compared; the position paired with each is ignored.
    for (const auto& [position, vars] : *shape) live.push_back(vars);
    EXPECT_EQ(live, *c.live);
  }
}

TEST(WriteDriverTest, SummaryTableHasSixNonNullableCounters) {
  WriteSummary summary;
  summary.nodes_created = 3;
  summary.properties_removed = 2;
  summary.labels_added = 9;  // carried beside the table, not in it
  auto batch = build_write_summary(summary);
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_EQ((*batch)->num_columns(), 6);
  ASSERT_EQ((*batch)->num_rows(), 1);
  const char* names[] = {"nodes_created",  "edges_created",  "nodes_deleted",
                         "edges_deleted",  "properties_set", "properties_removed"};
  const uint64_t values[] = {3, 0, 0, 0, 0, 2};
  for (int i = 0; i < 6; ++i) {
    const auto& field = (*batch)->schema()->field(i);
    EXPECT_EQ(field->name(), names[i]);
    EXPECT_FALSE(field->nullable());
    EXPECT_TRUE(field->type()->Equals(arrow::uint64()));
    EXPECT_EQ(static_cast<const arrow::UInt64Array&>(*(*batch)->column(i)).Value(0), values[i]);
  }
}

TEST(WriteDriverTest, LedgerExportIsSortedAndFreeOfRepeats) {
  WriteState state;
  // `lowest` is below `low` byte by byte, not as a little-endian word.
  const storage::EntityUuid lowest{0x00, 0x02}, low{0x01}, high{0xff};
  // The flag puts a subject among the outputs (true) or inputs (false), and each kind gets one
  // ledger entry. kCreateNode is recorded last but exported first, and {0, low} is recorded twice
  // but exported once.
  state.record(GraphEventKind::kSetProperty, false, {1, high});
  state.record(GraphEventKind::kSetProperty, false, {0, lowest});
  state.record(GraphEventKind::kSetProperty, false, {0, high});
  state.record(GraphEventKind::kSetProperty, false, {0, low});
  state.record(GraphEventKind::kSetProperty, false, {0, low});
  state.record(GraphEventKind::kCreateNode, true, {0, high});
  const auto ledger = export_provenance_ledger(state);
  ASSERT_EQ(ledger.size(), 2u);
  EXPECT_EQ(ledger[0].kind, GraphEventKind::kCreateNode);
  EXPECT_EQ(ledger[0].outputs, (std::vector<LedgerSubject>{{0, high}}));
  EXPECT_EQ(ledger[1].kind, GraphEventKind::kSetProperty);
  // Subjects sort by their number first, then by UUID bytes, so {1, high} follows {0, high}. Read
  // as little-endian words, lowest would be 512 and low 1, which would swap the first two.
  EXPECT_EQ(ledger[1].inputs,
            (std::vector<LedgerSubject>{{0, lowest}, {0, low}, {0, high}, {1, high}}));
  EXPECT_TRUE(export_provenance_ledger(WriteState{}).empty());
}

TEST(WriteDriverTest, PersistedGraphReadsAreFoundAtAnyDepth) {
  struct Case {
    const char* text;
    bool reads;
  };
  // In the fourth text only the second UNION branch touches stored nodes, so looking at the first
  // branch alone would miss the read.
  const Case cases[] = {
      {"UNWIND [1, 2] AS x RETURN x", false},
      {"MATCH (n) RETURN n", true},
      {"UNWIND [1] AS x RETURN x UNION UNWIND [2] AS x RETURN x", false},
      {"UNWIND [1] AS x RETURN x UNION UNWIND [2] AS x OPTIONAL MATCH (m) RETURN x",
       true},
      {"UNWIND [1] AS x OPTIONAL MATCH (m) RETURN x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_reads_persisted_graph(bound(c.text)), c.reads) << c.text;
  }
  EXPECT_FALSE(plan_reads_persisted_graph(ir::GraphPlan{}));
}

}  // namespace
}  // namespace kw::exec::driver::write_driver_test
