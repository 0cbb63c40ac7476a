/*
 * Checks that node selectors resolved as a batch give the same UUIDs and errors as when resolved
 * alone, that a list of UUIDs is accepted only if all of them are stored, and that repeated
 * property rows are refused for nodes of the selected label. Each test creates its nodes through
 * statements on a new engine and then calls the resolving functions directly. The last test also
 * rewrites the property table on disk, since it needs rows that the statements above it do not
 * produce.
 */
#include "api/analyst/node_selector_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "api/query/statement_entry.h"
#include "storage/catalog/parquet_file_write.h"
#include "storage/catalog/parquet_reading.h"

#include <arrow/api.h>

namespace kw::api::node_selector_batch_test {
namespace {

NodeSelector doc(std::string property, ir::LiteralValue value) {
  return NodePropertySelector{"Doc", std::move(property), std::move(value)};
}

// Used for failure messages only; it reads the error just when there is one.
std::string outcome(const Result<Uuid>& r) { return r ? "ok" : r.error().to_string(); }

// A batch reads each label/property column once and keeps only the values its selectors ask
// for; every selector still answers as it does alone, and the first failing one gives the error.
TEST(NodeSelectorBatchTest, BatchAnswersAsEachSelectorAlone) {
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  ASSERT_TRUE(engine) << engine.error().to_string();
  // The title 'b' is given to two nodes to make it ambiguous, while the `n` values are all
  // different. 'c' exists only under another label, so a lookup that ignored the label would find
  // it.
  ASSERT_TRUE(execute(*engine,
                      "CREATE (:Doc {title: 'a', n: 1}), (:Doc {title: 'b', n: 2}), "
                      "(:Doc {title: 'b', n: 3}), (:Other {title: 'c'}), (:Doc {n: 4}), "
                      "(:Doc {title: 'gone'})"));
  // The node is created and then deleted, so its title has been stored once and must still match
  // nothing.
  ASSERT_TRUE(execute(*engine, "MATCH (d:Doc {title: 'gone'}) DELETE d"));
  // Resolved up front so that the batches can also hold a selector that is a plain UUID.
  const auto a = resolve_node_selector(*engine, doc("title", ir::LiteralValue::Str{"a"}));
  ASSERT_TRUE(a) << a.error().to_string();
  const NodeSelector first = doc("n", ir::LiteralValue::Int{2});
  const NodeSelector last = *a;
  struct Case {
    std::string name;
    NodeSelector selector;
    std::string error;  // empty: resolves
  };
  // The float case uses 4.5 because a node with `n` equal to 4 exists: cutting the value down to
  // an integer would wrongly find it.
  const Case cases[] = {
      {"unique title", doc("title", ir::LiteralValue::Str{"a"}), ""},
      {"unique number", doc("n", ir::LiteralValue::Int{4}), ""},
      {"by UUID", *a, ""},
      {"shared title", doc("title", ir::LiteralValue::Str{"b"}),
       "node selector matched 2 nodes and is ambiguous"},
      {"deleted node's title", doc("title", ir::LiteralValue::Str{"gone"}),
       "node selector matched no nodes"},
      {"another label's value", doc("title", ir::LiteralValue::Str{"c"}),
       "node selector matched no nodes"},
      {"a float for an integer", doc("n", ir::LiteralValue::Float{4.5}),
       "node selector matched no nodes"},
      {"absent property", doc("missing", ir::LiteralValue::Int{1}),
       "node selector matched no nodes"},
      {"unknown UUID", Uuid(Uuid::Bytes{1, 2, 3}), "node selector matched no nodes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto alone = resolve_node_selector(*engine, c.selector);
    if (c.error.empty()) {
      ASSERT_TRUE(alone) << alone.error().to_string();
    } else {
      ASSERT_FALSE(alone);
      EXPECT_NE(alone.error().to_string().find(c.error), std::string::npos) << outcome(alone);
    }
    // The selector under test sits between a property selector and a UUID that both resolve, so a
    // failing batch can only have failed because of the middle one.
    const NodeSelector* batch[] = {&first, &c.selector, &last};
    const auto together = resolve_node_selectors(*engine, batch);
    if (!alone) {
      ASSERT_FALSE(together);
      // The whole text is compared here, so being in a batch must not add to or reword the error.
      EXPECT_EQ(together.error().to_string(), alone.error().to_string());
      continue;
    }
    ASSERT_TRUE(together) << together.error().to_string();
    ASSERT_EQ(together->size(), 3u);
    // Answers come back in the order of the selectors, whatever order the columns are read in.
    EXPECT_EQ((*together)[1], *alone);
    EXPECT_EQ((*together)[2], *a);
    EXPECT_EQ((*together)[0], *resolve_node_selector(*engine, first));
  }
}

TEST(NodeSelectorBatchTest, StoredUuidChecksAcceptOnlyStoredNodesInAnyOrder) {
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  ASSERT_TRUE(engine) << engine.error().to_string();
  ASSERT_TRUE(execute(*engine, "CREATE (:Doc {n: 1}), (:Doc {n: 2}), (:Doc {n: 3})"));
  std::vector<Uuid> stored;
  // The nodes are looked up as 3, 1, 2 so that `stored` does not simply follow the order of
  // creation.
  for (int64_t n : {3, 1, 2}) {
    auto u = resolve_node_selector(*engine, doc("n", ir::LiteralValue::Int{n}));
    ASSERT_TRUE(u) << u.error().to_string();
    stored.push_back(*u);
  }
  const Uuid unknown(Uuid::Bytes{0xff});
  struct Case {
    std::string name;
    std::vector<Uuid> uuids;
    bool ok;
  };
  // An empty list passes, and so does a UUID given twice: the question is whether each one is
  // stored, not how many different ones there are.
  const Case cases[] = {
      {"none", {}, true},
      {"all, unsorted", stored, true},
      {"one twice", {stored[0], stored[0]}, true},
      {"an unknown one last", {stored[0], stored[1], unknown}, false},
      {"an unknown one first", {unknown, stored[2]}, false},
  };
  // Collected once, since no case changes the graph.
  const auto collected = collect_sorted_node_uuids(*engine, false, 0);
  ASSERT_TRUE(collected) << collected.error().to_string();
  for (const auto& c : cases) {
    std::vector<SortedNodeUuids::Key> keys;
    for (const Uuid& u : c.uuids) keys.push_back(SortedNodeUuids::key_of(u));
    // Whatever order a case lists its UUIDs in, the keys are handed over sorted, with equal ones
    // side by side.
    std::sort(keys.begin(), keys.end());
    const auto checked = check_node_keys_among(*collected, keys);
    EXPECT_EQ(static_cast<bool>(checked), c.ok) << c.name;
    if (!checked) {
      EXPECT_NE(checked.error().to_string().find("node selector matched no nodes"),
                std::string::npos)
          << c.name;
    }
  }
}

}  // namespace
}  // namespace kw::api::node_selector_batch_test

namespace kw::api::node_selector_batch_test {
namespace {

// A node of the label with two property rows is one node, not two matches, and which row stands
// is unknown: the selector refuses to answer. Two rows of a node outside the label pass.
TEST(NodeSelectorBatchTest, DuplicatePropertyRowsOfAMemberAreRefused) {
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  ASSERT_TRUE(engine) << engine.error().to_string();
  ASSERT_TRUE(execute(*engine, "CREATE (:Doc {title: 'a'}), (:Doc {title: 'b'}), "
                               "(:Other {title: 'c'})"));
  // The Doc nodes and the Other node have their rows in this one table, so the same file can
  // repeat a row of a member or of an outsider.
  const auto table = engine->graph_workspace_path / "properties" / "_untyped.parquet";
  ASSERT_TRUE(std::filesystem::exists(table));
  auto read = storage::read_parquet_batches(table, nullptr);
  ASSERT_TRUE(read) << read.error().to_string();
  // Joined into one batch so that a row number counts over the whole table and can be passed to
  // Slice.
  auto whole =
      arrow::Table::FromRecordBatches(*read).ValueOrDie()->CombineChunksToBatch().ValueOrDie();
  const auto titles = whole->GetColumnByName("title");
  // Searches the printed form of each cell, so it does not depend on the column's Arrow type. A
  // null prints as "null", which contains neither "b" nor "c". Returns -1 when no row matches.
  auto row_of = [&](const std::string& title) {
    for (int64_t i = 0; i < whole->num_rows(); ++i) {
      auto scalar = titles->GetScalar(i).ValueOrDie();
      if (scalar->ToString().find(title) != std::string::npos) return i;
    }
    return int64_t{-1};
  };
  struct Case {
    std::string repeated;  // the title whose row is written twice
    std::string error;
  };
  const Case cases[] = {
      {"b", "node selector found duplicate property rows"},
      {"c", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repeated);
    const int64_t row = row_of(c.repeated);
    ASSERT_GE(row, 0);
    // Built from the untouched `whole` each time, so the second pass repeats only the row of 'c'
    // and the duplicate of 'b' is gone.
    auto doubled = arrow::Table::FromRecordBatches({whole, whole->Slice(row, 1)})
                       .ValueOrDie()
                       ->CombineChunksToBatch()
                       .ValueOrDie();
    ASSERT_TRUE(storage::write_parquet_layout(table, whole->schema(), {doubled}, 1 << 20));
    // The selector asks for 'a', whose row is never repeated. A duplicate of another Doc node,
    // 'b', is already enough for a refusal, while one of 'c' under Other is not.
    const auto found = resolve_node_selector(*engine, doc("title", ir::LiteralValue::Str{"a"}));
    if (c.error.empty()) {
      EXPECT_TRUE(found) << found.error().to_string();
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace kw::api::node_selector_batch_test
