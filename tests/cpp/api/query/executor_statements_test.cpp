// Statements run end to end through the engine and the statement executor: write counters,
// the graph they leave behind and the rows of reads.

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/engine/engine_test_util.h"
#include "api/query/statement_entry.h"

namespace kw::api::executor_statements_test {
namespace {

using testing::TempDir;

// One line per row, cells joined by "|", rows sorted.
std::vector<std::string> rows_of(const QueryResult& result) {
  std::vector<std::string> rows;
  for (const auto& batch : result.batches) {
    for (int64_t r = 0; r < batch->num_rows(); ++r) {
      std::string line;
      for (int c = 0; c < batch->num_columns(); ++c) {
        if (c > 0) line += "|";
        auto cell = batch->column(c)->GetScalar(r);
        // A null cell prints as "null", which the expected rows use for absent properties. A cell
        // that cannot be read becomes "?", so it shows up as a mismatch.
        line += cell.ok() ? (*cell)->ToString() : "?";
      }
      rows.push_back(line);
    }
  }
  // The sort is by text and not by number, and expected lists must be written in that order. It
  // also frees the tests from the row order of statements without ORDER BY.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Without a summary the result is an empty vector, which differs from six zeros: the first is a
// pure read, the second a write that changed nothing.
std::vector<uint64_t> counters(const QueryResult& result) {
  if (!result.summary) return {};
  const auto& s = *result.summary;
  return {s.nodes_created, s.edges_created, s.nodes_deleted,
          s.edges_deleted, s.properties_set, s.properties_removed};
}

// The parameter chooses the storage: true runs the test over a project directory, false over an
// engine in memory.
class ExecutorStatementsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { fresh_engine(); }

  // A new engine over an empty graph: a new project directory, or memory.
  void fresh_engine() {
    // Releases the old engine before another is opened.
    engine_.reset();
    std::optional<std::string> path;
    if (GetParam()) {
      // The counter gives every call its own directory, project1, project2 and so on, so nothing
      // stored by an earlier case is found by the next.
      project_ = dir_.path() / ("project" + std::to_string(++projects_));
      std::filesystem::create_directories(project_);
      path = project_.string();
    }
    auto opened = KnotWright::open_with_defaults(path);
    ASSERT_TRUE(opened) << opened.error();
    engine_ = std::make_unique<KnotWright>(std::move(*opened));
  }

  // A failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
  // value. The test then goes on with an empty result.
  QueryResult run(const std::string& text) {
    auto result = execute(*engine_, text);
    EXPECT_TRUE(result) << text << ": " << result.error();
    return result ? std::move(*result) : QueryResult{};
  }

  // Members are destroyed in reverse order, so the engine declared last goes before the directory
  // it may be using.
  TempDir dir_;
  std::filesystem::path project_;
  int projects_ = 0;
  std::unique_ptr<KnotWright> engine_;
};

TEST_P(ExecutorStatementsTest, CreateThenMatch) {
  const auto created = run("CREATE (:Person {name: 'Ada', age: 36})");
  // One node and two properties; the label Person has no counter.
  EXPECT_EQ(counters(created), (std::vector<uint64_t>{1, 0, 0, 0, 2, 0}));
  // A write without RETURN still yields one row, holding the same six counters in the same order.
  EXPECT_EQ(rows_of(created), (std::vector<std::string>{"1|0|0|0|2|0"}));
  ASSERT_TRUE(created.schema);
  EXPECT_EQ(created.schema->field(0)->name(), "nodes_created");
  run("CREATE (:Person {name: 'Bob', age: 20})");
  const auto read = run("MATCH (n:Person) WHERE n.age > 30 RETURN n.name");
  EXPECT_EQ(rows_of(read), (std::vector<std::string>{"Ada"}));
  EXPECT_FALSE(read.summary);
  if (!GetParam()) return;
  // The write was published: a new engine over the same project sees it.
  const auto generation = testing::current_generation(project_);
  // The generation is read first and the engine released before the reopening, so what the new
  // engine finds must come from the directory.
  engine_.reset();
  auto reopened = KnotWright::open_with_defaults((project_).string());
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(testing::engine_generation(*reopened), generation);
  auto again = execute(*reopened, "MATCH (n:Person) RETURN n.name, n.age");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(rows_of(*again), (std::vector<std::string>{"Ada|36", "Bob|20"}));
}

TEST_P(ExecutorStatementsTest, ReadsWithoutStoredData) {
  EXPECT_EQ(rows_of(run("UNWIND [1, 2] AS x RETURN x")), (std::vector<std::string>{"1", "2"}));
  // SKIP takes an expression: 1 + 1 drops the rows 1 and 2, and LIMIT 1 keeps 3.
  EXPECT_EQ(rows_of(run("UNWIND [1, 2, 3, 4] AS x RETURN x SKIP 1 + 1 LIMIT 1")),
            (std::vector<std::string>{"3"}));
  // rand() is at least 0 and below 1, so toInteger gives 0 and the expression is -1 on every run,
  // yet its value is known only once the statement executes.
  auto negative = execute(*engine_, "UNWIND [1, 2] AS x RETURN x SKIP toInteger(rand()) - 1");
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "SKIP expression must evaluate to a non-negative integer");
}

// Each statement runs over a fresh graph of two people who know each other; the check query
// shows the graph it leaves.
TEST_P(ExecutorStatementsTest, WriteClausesCountAndChangeTheGraph) {
  struct Case {
    std::string statement;
    // Deleting a node counts its properties as removed: deleting Bob with DETACH gives one node,
    // one edge and two properties. Label changes count nowhere, so a statement that only sets a
    // label reports six zeros.
    std::vector<uint64_t> counters;  // created n/e, deleted n/e, properties set/removed
    std::string check;
    std::vector<std::string> graph;
  };
  // Selects by label P and returns both properties, so a lost label shows as a missing row and a
  // lost property as null.
  const std::string people = "MATCH (n:P) RETURN n.name, n.age";
  // Assigning a map replaces the properties: for Ann, {name: 'Al'} sets one and removes age, while
  // += leaves the name alone. In the pair on order, both give two set and one removed, but age
  // survives as 2 only when it is set after the map. MERGE over 'Ann', 'Cy', 'Cy', 'Dee' creates
  // two nodes, as Ann exists and the second Cy matches the first.
  const Case cases[] = {
      {"CREATE (:P {name: 'Cy'})", {1, 0, 0, 0, 1, 0}, people, {"Ann|30", "Bob|40", "Cy|null"}},
      {"UNWIND range(1, 3) AS i CREATE (:Q {i: i})", {3, 0, 0, 0, 3, 0},
       "MATCH (q:Q) RETURN q.i", {"1", "2", "3"}},
      {"MATCH (a:P {name: 'Ann'}) CREATE (a)-[:K]->(:P {name: 'Dee'})", {1, 1, 0, 0, 1, 0},
       "MATCH (a:P {name: 'Ann'})-[:K]->(b) RETURN b.name", {"Bob", "Dee"}},
      {"MATCH (n:P) SET n.age = n.age + 1", {0, 0, 0, 0, 2, 0}, people, {"Ann|31", "Bob|41"}},
      {"MATCH (n:P {name: 'Ann'}) REMOVE n.age", {0, 0, 0, 0, 0, 1}, people,
       {"Ann|null", "Bob|40"}},
      {"MATCH (:P)-[r:K]->(:P) DELETE r", {0, 0, 0, 1, 0, 0},
       "MATCH (a)-[r:K]->(b) RETURN count(r)", {"0"}},
      {"MATCH (n:P {name: 'Bob'}) DETACH DELETE n", {0, 0, 1, 1, 0, 2}, people, {"Ann|30"}},
      {"MATCH (n:P {name: 'Ann'}) SET n = {name: 'Al'}", {0, 0, 0, 0, 1, 1}, people,
       {"Al|null", "Bob|40"}},
      {"MATCH (n:P {name: 'Ann'}) SET n += {age: 5}", {0, 0, 0, 0, 1, 0}, people,
       {"Ann|5", "Bob|40"}},
      // Items apply in the order written.
      {"MATCH (n:P {name: 'Ann'}) SET n = {name: 'Al'}, n.age = 2", {0, 0, 0, 0, 2, 1}, people,
       {"Al|2", "Bob|40"}},
      {"MATCH (n:P {name: 'Ann'}) SET n.age = 2, n = {name: 'Al'}", {0, 0, 0, 0, 2, 1}, people,
       {"Al|null", "Bob|40"}},
      // Anonymous end nodes still restrict the relationships counted.
      {"MATCH (a:P {name: 'Ann'}) CREATE (a)-[:K]->(:P {name: 'Dee'})-[:K]->(:Q)",
       {2, 2, 0, 0, 1, 0}, "MATCH (:P)-[r:K]->(:P) RETURN count(r)", {"2"}},
      {"MATCH (n:P {name: 'Ann'}) SET n:Q", {0, 0, 0, 0, 0, 0}, "MATCH (n:Q) RETURN n.name",
       {"Ann"}},
      {"MATCH (n:P {name: 'Ann'}) SET n:Q, n.age = 1 REMOVE n:P", {0, 0, 0, 0, 1, 0}, people,
       {"Bob|40"}},
      {"MERGE (n:P {name: 'Ann'})", {0, 0, 0, 0, 0, 0}, people, {"Ann|30", "Bob|40"}},
      {"MERGE (n:P {name: 'Cy'})", {1, 0, 0, 0, 1, 0}, people, {"Ann|30", "Bob|40", "Cy|null"}},
      {"UNWIND ['Ann', 'Cy', 'Cy', 'Dee'] AS x MERGE (n:P {name: x})", {2, 0, 0, 0, 2, 0},
       people, {"Ann|30", "Bob|40", "Cy|null", "Dee|null"}},
      // MERGE sees what the same statement changed before it.
      {"MATCH (n:P {name: 'Ann'}) SET n.name = 'Zed' WITH n MERGE (m:P {name: 'Zed'})",
       {0, 0, 0, 0, 1, 0}, people, {"Bob|40", "Zed|30"}},
      {"CREATE (:P {name: 'Cy'}) WITH 1 AS one MERGE (m:P {name: 'Cy'})", {1, 0, 0, 0, 1, 0},
       people, {"Ann|30", "Bob|40", "Cy|null"}},
      {"MATCH (n:P {name: 'Ann'}) SET n:Q WITH n MERGE (m:Q {name: 'Ann'})", {0, 0, 0, 0, 0, 0},
       "MATCH (n:Q) RETURN n.name", {"Ann"}},
      // Two rows bind Ann; her age is removed once.
      {"MATCH (n:P {name: 'Ann'}), (m:P) REMOVE n.age", {0, 0, 0, 0, 0, 1}, people,
       {"Ann|null", "Bob|40"}},
      // A filter that keeps nothing stops the later clause.
      {"CREATE (n:P {name: 'Cy'}) WITH n WHERE false CREATE (:P {name: 'Dee'})",
       {1, 0, 0, 0, 1, 0}, people, {"Ann|30", "Bob|40", "Cy|null"}},
      {"MATCH (n:P) WHERE n.age > 100 SET n.age = 1", {0, 0, 0, 0, 0, 0}, people,
       {"Ann|30", "Bob|40"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    // Statements change the graph, so each case needs its own engine and the same two people
    // again.
    fresh_engine();
    run("CREATE (:P {name: 'Ann', age: 30})-[:K]->(:P {name: 'Bob', age: 40})");
    const auto result = run(c.statement);
    EXPECT_EQ(counters(result), c.counters);
    // The check runs as a separate statement, so it sees what the write left behind and not its
    // intermediate rows.
    EXPECT_EQ(rows_of(run(c.check)), c.graph);
  }
}

TEST_P(ExecutorStatementsTest, TrailingReadsSeeTheWrites) {
  struct Case {
    std::string statement;
    std::vector<std::string> rows;
  };
  // Reads after a write see its latest values: x goes from 1 to 2 and then to 20 across the two
  // SET clauses. MERGE over 1, 1, 2 returns three rows although it creates two nodes. With k = 1
  // already stored, the ON MATCH branch sets seen, and k = 2 takes the ON CREATE branch and sets
  // made. In the pattern with the reversed arrow, the start node is the Q node, which has no x, so
  // null is returned.
  const Case cases[] = {
      {"CREATE (n:P {x: 1}) RETURN n.x", {"1"}},
      {"UNWIND [1, 2] AS i CREATE (n:P {x: i}) RETURN n.x * 10", {"10", "20"}},
      {"CREATE (n:P {x: 1}) SET n.x = 5 RETURN n.x", {"5"}},
      {"CREATE (n:P {x: 1}) SET n.x = n.x + 1 WITH n SET n.x = n.x * 10 RETURN n.x", {"20"}},
      {"CREATE (n:P {x: 1}) REMOVE n.x RETURN n.x", {"null"}},
      {"CREATE (n:P {x: 1}) SET n += {x: 2, y: 3} RETURN n.x, n.y", {"2|3"}},
      {"UNWIND [1, 1, 2] AS i MERGE (n:M {k: i}) RETURN n.k", {"1", "1", "2"}},
      // A row whose target is null keeps null.
      {"CREATE (:P {x: 1}) WITH 1 AS one OPTIONAL MATCH (n:P {x: 2}) SET n.y = 5 SET n:Q "
       "RETURN n.y, labels(n)", {"null|null"}},
      {"CREATE (:M {k: 1}) WITH 1 AS one UNWIND [1, 2] AS i MERGE (n:M {k: i}) "
       "ON CREATE SET n.made = true ON MATCH SET n.seen = true RETURN n.k, n.made, n.seen",
       {"1|null|true", "2|true|null"}},
      {"CREATE (n:P) SET n:Q RETURN labels(n)", {"list<item: string>[P, Q]"}},
      {"CREATE (n:P {x: 1}) SET n = {y: 3} RETURN n.x, n.y", {"null|3"}},
      {"UNWIND [1, 2, 3] AS i CREATE (n:P {x: i}) RETURN count(n)", {"3"}},
      // Relationships the statement created are bound for the read after it.
      {"CREATE (a:P)-[r:R {w: 3}]->(b:P) RETURN type(r), r.w", {"R|3"}},
      {"CREATE (:P {id: 1}), (:P {id: 2}) WITH 1 AS one MATCH (a:P {id: 1}), (b:P {id: 2}) "
       "CREATE (a)-[r:R]->(b) RETURN type(r), startNode(r).id, endNode(r).id", {"R|1|2"}},
      {"UNWIND [1, 2] AS i CREATE (a:P {x: i})<-[r:R {w: i}]-(:Q) RETURN r.w, startNode(r).x",
       {"1|null", "2|null"}},
      {"CREATE (a:P)-[r:R]->(b:P) WITH r MATCH ()-[s:R]->() RETURN r = s", {"true"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    fresh_engine();
    const auto result = run(c.statement);
    EXPECT_EQ(rows_of(result), c.rows);
    // A statement that writes keeps its summary even when RETURN supplies the rows, unlike the
    // pure read in CreateThenMatch.
    EXPECT_TRUE(result.summary);
  }
}

TEST_P(ExecutorStatementsTest, AFailingStatementLeavesTheGraphUnchanged) {
  // One graph serves all the cases without a new engine in between, so a change left by one
  // failing statement would also break the ones after it.
  run("CREATE (:P {name: 'Ann'})");
  struct Case {
    const char* statement;
    std::string message_end;
  };
  // In each case a valid write comes before the clause that fails, for example creating Bob before
  // the node with the reserved field. The error alone is therefore not enough: the earlier write
  // must be undone too.
  const Case failing[] = {
      {"CREATE (:P {name: 'Bob'}) WITH 1 AS one CREATE (:P {node_id: 1})",
       "is a reserved node topology field"},
      {"MATCH (n:P) SET n.name = 'Cy' WITH n CREATE (:P {type_id: 2})",
       "is a reserved node topology field"},
      {"MATCH (n:P) SET n.name = 'Cy' WITH n SET n.created_at = 2",
       "is a reserved node topology field"},
      {"MATCH (n:P) DETACH DELETE n SET n.name = 'Cy'", "deleted in this statement"},
      {"MATCH (n:P) DETACH DELETE n WITH n SET n:Q", "deleted in this statement"},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.statement);
    auto result = execute(*engine_, c.statement);
    ASSERT_FALSE(result);
    // Only the end of the message is compared, as the part before it is not fixed here.
    EXPECT_TRUE(result.error().message().ends_with(c.message_end)) << result.error().message();
    EXPECT_EQ(rows_of(run("MATCH (n:P) RETURN n.name")), (std::vector<std::string>{"Ann"}));
  }
}

// Bool() supplies false and true, so each test above runs once in memory and once over a project.
INSTANTIATE_TEST_SUITE_P(ProjectAndMemory, ExecutorStatementsTest, ::testing::Bool());

}  // namespace
}  // namespace kw::api::executor_statements_test
