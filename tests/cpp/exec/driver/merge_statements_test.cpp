// MERGE of nodes, relationships and paths run end to end through the engine: what each statement
// matches or creates, its counters and the graph it leaves.

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "statement_fixture.h"

namespace kw::exec::driver::merge_statements_test {
namespace {

using testing::counters;
using testing::rows_of;

// Every case starts from (Ann:P {age: 30})-[:K]->(Bob:P {age: 40}), in a project directory and
// in memory.
class MergeStatementsTest : public testing::StatementTest {
 protected:
  void fresh_graph() {
    StatementTest::fresh_graph(
        "CREATE (:P {name: 'Ann', age: 30})-[:K]->(:P {name: 'Bob', age: 40})");
  }
};

const std::string kPeople = "MATCH (n:P) RETURN n.name, n.age";
const std::string kKnows = "MATCH (a)-[:K]->(b) RETURN a.name, b.name";
const std::string kAnnBob = "MATCH (a:P {name: 'Ann'}), (b:P {name: 'Bob'}) ";
const std::string kBobAnn = "MATCH (a:P {name: 'Bob'}), (b:P {name: 'Ann'}) ";

TEST_P(MergeStatementsTest, MatchesOrCreatesThePattern) {
  struct Case {
    std::string statement;
    std::vector<uint64_t> counters;  // created n/e, deleted n/e, properties set/removed
    std::string check;
    std::vector<std::string> graph;
  };
  const Case cases[] = {
      {kAnnBob + "MERGE (a)-[:K]->(b)", {0, 0, 0, 0, 0, 0}, kKnows, {"Ann|Bob"}},
      {kBobAnn + "MERGE (a)-[:K]->(b)", {0, 1, 0, 0, 0, 0}, kKnows, {"Ann|Bob", "Bob|Ann"}},
      // Without a direction either orientation matches; <- matches the stored Ann to Bob.
      {kBobAnn + "MERGE (a)-[:K]-(b)", {0, 0, 0, 0, 0, 0}, kKnows, {"Ann|Bob"}},
      {kBobAnn + "MERGE (a)<-[:K]-(b)", {0, 0, 0, 0, 0, 0}, kKnows, {"Ann|Bob"}},
      {"MATCH (a:P {name: 'Bob'}), (b:P {name: 'Ann'}) MERGE (a)-[:L]-(b)", {0, 1, 0, 0, 0, 0},
       "MATCH (a)-[:L]->(b) RETURN a.name, b.name", {"Bob|Ann"}},
      // A property the stored relationship lacks is a different relationship.
      {kAnnBob + "MERGE (a)-[:K {w: 1}]->(b)", {0, 1, 0, 0, 1, 0},
       "MATCH ()-[r:K]->() RETURN r.w", {"1", "null"}},
      // Rows with the same key create one relationship.
      {kAnnBob + "UNWIND [1, 1, 2] AS w MERGE (a)-[:L {w: w}]->(b)", {0, 2, 0, 0, 2, 0},
       "MATCH ()-[r:L]->() RETURN r.w", {"1", "2"}},
      {"MATCH (a:P {name: 'Ann'}) MERGE (a)-[:K]->(a)", {0, 1, 0, 0, 0, 0},
       "MATCH (a)-[:K]->(a) RETURN a.name", {"Ann"}},
      // A whole path matches, or is created whole.
      {"MERGE (:P {name: 'Ann'})-[:K]->(:P {name: 'Bob'})", {0, 0, 0, 0, 0, 0}, kPeople,
       {"Ann|30", "Bob|40"}},
      {"MERGE (:P {name: 'Ann'})-[:K]->(:P {name: 'Cy'})", {2, 1, 0, 0, 2, 0}, kKnows,
       {"Ann|Bob", "Ann|Cy"}},
      {"MERGE (:P {name: 'Ann'})-[:K]->(:P {name: 'Cy'})", {2, 1, 0, 0, 2, 0}, kPeople,
       {"Ann|30", "Ann|null", "Bob|40", "Cy|null"}},
      {"MERGE (:P {name: 'Ann'})<-[:K]-(:P {name: 'Bob'})", {2, 1, 0, 0, 2, 0}, kKnows,
       {"Ann|Bob", "Bob|Ann"}},
      {"MERGE (:Q {name: 'Ann'})-[:K]->(:P {name: 'Bob'})", {2, 1, 0, 0, 2, 0},
       "MATCH (a:Q)-[:K]->(b) RETURN a.name, b.name", {"Ann|Bob"}},
      {"MERGE (:P {name: 'Ann'})-[:K]->(:P {name: 'Bob'})-[:K]->(:P {name: 'Cy'})",
       {3, 2, 0, 0, 3, 0}, "MATCH (a)-[:K]->(b)-[:K]->(c) RETURN a.name, b.name, c.name",
       {"Ann|Bob|Cy"}},
      // A bound start and a new end: the end is looked for among the start's neighbours only.
      {"MATCH (a:P {name: 'Ann'}) MERGE (a)-[:K]->(b:P {name: 'Bob'})", {0, 0, 0, 0, 0, 0},
       kPeople, {"Ann|30", "Bob|40"}},
      {"MATCH (a:P {name: 'Bob'}) MERGE (a)-[:K]->(b:P {name: 'Ann'})", {1, 1, 0, 0, 1, 0},
       kKnows, {"Ann|Bob", "Bob|Ann"}},
      // MERGE sees what the statement deleted and created before it.
      {"MATCH (a:P {name: 'Ann'})-[r:K]->(b) DELETE r WITH a, b MERGE (a)-[:K]->(b)",
       {0, 1, 0, 1, 0, 0}, kKnows, {"Ann|Bob"}},
      {kBobAnn + "CREATE (a)-[:K]->(b) WITH a, b MERGE (a)-[:K]->(b)", {0, 1, 0, 0, 0, 0},
       kKnows, {"Ann|Bob", "Bob|Ann"}},
      // A node created and matched by later rows of one clause: ON CREATE runs once, ON MATCH
      // for the rows after it.
      {"UNWIND [1, 1] AS i MERGE (n:M {k: i}) ON CREATE SET n.c = 1 ON MATCH SET n.m = 2",
       {1, 0, 0, 0, 3, 0}, "MATCH (n:M) RETURN n.k, n.c, n.m", {"1|1|2"}},
      {kAnnBob + "UNWIND [1, 1] AS i MERGE (a)-[r:L]->(b) ON CREATE SET r.c = 1 "
                 "ON MATCH SET r.m = 2",
       {0, 1, 0, 0, 2, 0}, "MATCH ()-[r:L]->() RETURN r.c, r.m", {"1|2"}},
      // ON MATCH reads what the rows before it wrote.
      {"UNWIND ['x', 'x', 'y', 'x'] AS w MERGE (n:W {w: w}) ON CREATE SET n.c = 1 "
       "ON MATCH SET n.c = n.c + 1",
       {2, 0, 0, 0, 4, 0}, "MATCH (n:W) RETURN n.w, n.c", {"x|3", "y|1"}},
      {kAnnBob + "UNWIND [1, 1, 1] AS i MERGE (a)-[r:L]->(b) ON CREATE SET r.n = 1 "
                 "ON MATCH SET r.n = r.n + 1",
       {0, 1, 0, 0, 1, 0}, "MATCH ()-[r:L]->() RETURN r.n", {"3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    fresh_graph();
    const auto result = run(c.statement);
    EXPECT_EQ(counters(result), c.counters);
    EXPECT_EQ(rows_of(run(c.check)), c.graph);
  }
}

TEST_P(MergeStatementsTest, LaterClausesReadTheMergedPattern) {
  struct Case {
    std::string statement;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {kAnnBob + "MERGE (a)-[r:K]->(b) ON MATCH SET r.seen = true RETURN type(r), r.seen",
       {"K|true"}},
      {kBobAnn + "MERGE (a)-[r:K]->(b) ON CREATE SET r.made = 1 "
                 "RETURN r.made, startNode(r).name, endNode(r).name",
       {"1|Bob|Ann"}},
      {"MERGE (a:P {name: 'Ann'})-[r:K]->(b:P {name: 'Bob'}) RETURN a.age, b.age", {"30|40"}},
      {"MERGE (a:P {name: 'Eve'})-[r:K {w: 2}]->(b:P {name: 'Fay'}) RETURN a.name, r.w, b.name",
       {"Eve|2|Fay"}},
      {"UNWIND ['Bob', 'Cy'] AS x MATCH (a:P {name: 'Ann'}) MERGE (a)-[:K]->(b:P {name: x}) "
       "RETURN b.name, b.age",
       {"Bob|40", "Cy|null"}},
      // A node unwound from a list is looked up before the expansion.
      {"MATCH (a:P {name: 'Ann'}) WITH collect(a) AS ps UNWIND ps AS p "
       "MERGE (p)-[:K]->(b:P {name: 'Bob'}) RETURN p.name, b.age",
       {"Ann|40"}},
      // A scalar named like a property of the merged entity keeps its value.
      {"UNWIND ['Ann', 'Cy'] AS name MERGE (n:P {name: name}) RETURN name, n.name, n.age",
       {"Ann|Ann|30", "Cy|Cy|null"}},
      {"UNWIND [1] AS node_id MERGE (:P {name: 'Ann'})-[r:K {w: node_id}]->(b:P {name: 'Bob'}) "
       "RETURN node_id, r.w, b.age",
       {"1|1|null"}},
      {"UNWIND [7] AS w CREATE (n:P {w: w})-[r:K {w: w}]->(m:P) RETURN w, n.w, r.w", {"7|7|7"}},
      // Each row answers what it wrote, in row order.
      {"UNWIND [1, 2, 3] AS i MERGE (n:C {k: 'k'}) ON CREATE SET n.v = i "
       "ON MATCH SET n.v = n.v + i RETURN i, n.v",
       {"1|1", "2|3", "3|6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    fresh_graph();
    EXPECT_EQ(rows_of(run(c.statement)), c.rows);
  }
}

TEST_P(MergeStatementsTest, RefusedMergesLeaveTheGraphUnchanged) {
  struct Case {
    std::string statement;
    std::string message_end;
  };
  const Case cases[] = {
      {"MATCH (a:P {name: 'Ann'}) OPTIONAL MATCH (b:P {name: 'Zed'}) MERGE (a)-[:K]->(b)",
       "Cannot merge relationship using a null node"},
      {kAnnBob + "MERGE (a)-[:K {w: null}]->(b)",
       "MERGE property `w` cannot be null"},
      {"CREATE (:P {name: 'Cy'}) WITH 1 AS one MERGE (:P {name: 'Ann'})-[:K]->(:P {name: null})",
       "MERGE property `name` cannot be null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    fresh_graph();
    auto result = api::execute(*engine_, c.statement);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().ends_with(c.message_end)) << result.error().message();
    EXPECT_EQ(rows_of(run(kPeople)), (std::vector<std::string>{"Ann|30", "Bob|40"}));
    EXPECT_EQ(rows_of(run(kKnows)), (std::vector<std::string>{"Ann|Bob"}));
  }
}

// Expansions in the clauses after a write see the relationships it created or deleted.
TEST_P(MergeStatementsTest, ExpansionsAfterAWriteSeeIt) {
  struct Case {
    std::string statement;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"MATCH (a:P {name: 'Ann'})-[r:K]->(b) DELETE r WITH a MATCH (a)-[:K]->(c) "
       "RETURN count(c)",
       {"0"}},
      {"MATCH (a:P {name: 'Ann'})-[:K]->(b) CREATE (b)-[:K]->(:P {name: 'Cy'}) WITH a "
       "MATCH (a)-[:K]->()-[:K]->(c) RETURN c.name",
       {"Cy"}},
      {"MATCH (a:P {name: 'Bob'}) DETACH DELETE a WITH 1 AS one MATCH (n)-[:K]-(m) "
       "RETURN count(*)",
       {"0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    fresh_graph();
    EXPECT_EQ(rows_of(run(c.statement)), c.rows);
  }
}

INSTANTIATE_TEST_SUITE_P(ProjectAndMemory, MergeStatementsTest, ::testing::Bool());

}  // namespace
}  // namespace kw::exec::driver::merge_statements_test
