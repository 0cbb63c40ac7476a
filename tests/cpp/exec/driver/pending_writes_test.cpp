// A write statement's clauses see each other's changes while nothing reaches the workspace
// before the statement's end, where everything is published as one topology generation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "api/query/statement_executor.h"
#include "exec/driver/statement_fixture.h"
#include "storage/topology/generation_counters.h"
#include "storage/topology/pending_view.h"

namespace kw::exec::driver::testing::pending_writes_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSetup = "CREATE (:P {id: 1, v: 1})-[:R]->(:P {id: 2}), (:P {id: 3})";
constexpr const char* kGraph =
    "MATCH (n) RETURN n.id AS id, labels(n) AS labels, n.v AS v, n.w AS w";

// The graph's files with their inodes: a table is rewritten as a new file renamed over the old
// name, so any write shows as a changed inode. Index caches are left out.
std::map<std::string, ino_t> table_files(const fs::path& workspace) {
  std::map<std::string, ino_t> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(workspace, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string relative = fs::relative(it->path(), workspace).string();
    if (relative.starts_with("indexes")) continue;
    struct stat info {};
    if (::stat(it->path().c_str(), &info) == 0) out[relative] = info.st_ino;
  }
  return out;
}

class PendingWritesTest : public StatementTest {
 protected:
  uint64_t topology_generation() {
    auto generation = storage::read_topology_generation(engine_->graph_workspace_path);
    EXPECT_TRUE(generation) << generation.error();
    return generation ? *generation : 0;
  }
};

TEST_P(PendingWritesTest, ClausesSeeEarlierWritesAndPublishOnce) {
  struct Case {
    const char* statement;
    std::vector<uint64_t> counters;
    std::vector<std::string> graph;
  };
  const Case cases[] = {
      // SET, labels, DETACH DELETE and CREATE in one statement; overwriting `v` removes
      // nothing, the deleted node's `id` is removed.
      {"MATCH (a:P {id: 1}), (c:P {id: 3}) SET a:Tag, a.v = 2 DETACH DELETE c CREATE (:Q {id: 9})",
       {1, 0, 1, 0, 2, 1},
       {"1|list<item: string>[P, Tag]|2|null", "2|list<item: string>[P]|null|null", "9|list<item: string>[Q]|null|null"}},
      // DETACH DELETE finds the relationship created by the clause before it; the node's
      // property was never stored, so none is removed.
      {"CREATE (a:P {id: 5})-[:R]->(b:P {id: 6}) WITH a, b DETACH DELETE a",
       {2, 1, 1, 1, 2, 0},
       {"1|list<item: string>[P]|1|null", "2|list<item: string>[P]|null|null", "3|list<item: string>[P]|null|null", "6|list<item: string>[P]|null|null"}},
      // DELETE counts the property a SET of the same statement gave.
      {"MATCH (n:P {id: 3}) SET n.w = 7 WITH n DELETE n",
       {0, 0, 1, 0, 1, 2},
       {"1|list<item: string>[P]|1|null", "2|list<item: string>[P]|null|null"}},
      // Labels and removals reach a node created earlier in the statement.
      {"CREATE (a:P {id: 5, v: 1}) SET a:Q REMOVE a.v",
       {1, 0, 0, 0, 2, 1},
       {"1|list<item: string>[P]|1|null", "2|list<item: string>[P]|null|null", "3|list<item: string>[P]|null|null", "5|list<item: string>[P, Q]|null|null"}},
      // A MATCH between clauses finds the node created before it.
      {"CREATE (:P {id: 4}) WITH 1 AS one MATCH (b:P) CREATE (:C)",
       {5, 0, 0, 0, 1, 0},
       {"1|list<item: string>[P]|1|null", "2|list<item: string>[P]|null|null", "3|list<item: string>[P]|null|null", "4|list<item: string>[P]|null|null",
        "null|list<item: string>[C]|null|null", "null|list<item: string>[C]|null|null", "null|list<item: string>[C]|null|null",
        "null|list<item: string>[C]|null|null"}},
  };
  for (const auto& c : cases) {
    fresh_graph(kSetup);
    const uint64_t before = topology_generation();
    const auto result = run(c.statement);
    EXPECT_EQ(counters(result), c.counters) << c.statement;
    EXPECT_EQ(topology_generation() - before, 1u) << c.statement;
    EXPECT_EQ(rows_of(run(kGraph)), c.graph) << c.statement;
  }
}

// Reads after a write clause (a MATCH, an OPTIONAL MATCH, a MERGE's lookup, the trailing read)
// see the statement's own changes, and the statement still publishes one generation.
TEST_P(PendingWritesTest, ReadsAfterWritesSeeThemAndPublishOnce) {
  struct Case {
    const char* statement;
    std::vector<std::string> rows;
    std::vector<std::string> graph;  // empty: not checked
  };
  const Case cases[] = {
      {"CREATE (:P {id: 4}) WITH count(*) AS c MATCH (b:P) RETURN count(b) AS n", {"4"}, {}},
      {"MATCH (n:P {id: 3}) SET n.v = 9 WITH count(*) AS c MATCH (m:P) WHERE m.v = 9 "
       "RETURN m.id AS id",
       {"3"}, {}},
      {"MATCH (n:P {id: 1}) DETACH DELETE n WITH count(*) AS c MATCH (m:P) RETURN m.id AS id",
       {"2", "3"}, {}},
      {"MATCH (n:P {id: 2}) REMOVE n:P SET n:Q WITH count(*) AS c MATCH (m:Q) RETURN m.id AS id",
       {"2"}, {}},
      {"MATCH (n:P {id: 1}) REMOVE n.v WITH count(*) AS c MATCH (m:P) WHERE m.v IS NOT NULL "
       "RETURN count(m) AS n",
       {"0"}, {}},
      // The expansion sees relationships created and deleted before it.
      {"CREATE (:P {id: 4})-[:R]->(:P {id: 5}) WITH count(*) AS c "
       "MATCH (x:P)-[:R]->(y:P) RETURN x.id AS x, y.id AS y",
       {"1|2", "4|5"}, {}},
      {"MATCH (:P {id: 1})-[r:R]->() DELETE r WITH count(*) AS c "
       "MATCH (x)-[:R]->(y) RETURN count(*) AS n",
       {"0"}, {}},
      {"CREATE (:P {id: 4}) WITH count(*) AS c OPTIONAL MATCH (m:P {id: 4}) RETURN m.id AS id",
       {"4"}, {}},
      // MERGE finds what the statement created or set instead of creating it again.
      {"CREATE (:P {id: 4}) WITH count(*) AS c MERGE (m:P {id: 4}) RETURN m.id AS id",
       {"4"},
       {"1|list<item: string>[P]|1|null", "2|list<item: string>[P]|null|null",
        "3|list<item: string>[P]|null|null", "4|list<item: string>[P]|null|null"}},
      {"MATCH (n:P {id: 3}) SET n.w = 5 WITH count(*) AS c MERGE (m:P {w: 5}) RETURN m.id AS id",
       {"3"},
       {"1|list<item: string>[P]|1|null", "2|list<item: string>[P]|null|null",
        "3|list<item: string>[P]|null|5"}},
      {"MATCH (a:P {id: 3}) CREATE (a)-[:S]->(:P {id: 8}) WITH a "
       "MERGE (a)-[:S]->(b:P {id: 8}) RETURN b.id AS id",
       {"8"},
       {"1|list<item: string>[P]|1|null", "2|list<item: string>[P]|null|null",
        "3|list<item: string>[P]|null|null", "8|list<item: string>[P]|null|null"}},
      // Two reads between three writes.
      {"CREATE (:P {id: 4}) WITH count(*) AS c MATCH (m:P {id: 4}) CREATE (m)-[:R]->(:P {id: 5}) "
       "WITH count(*) AS d MATCH (x {id: 4})-->(y) SET y.v = 6 RETURN y.id AS id, y.v AS v",
       {"5|6"}, {}},
  };
  for (const auto& c : cases) {
    fresh_graph(kSetup);
    const auto before = storage::read_generation_counters(engine_->graph_workspace_path);
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(rows_of(run(c.statement)), c.rows) << c.statement;
    // One commit: each counter moves once at most (property changes alone leave the topology
    // generation where it was).
    const auto after = storage::read_generation_counters(engine_->graph_workspace_path);
    ASSERT_TRUE(after) << after.error();
    EXPECT_NE(*after, *before) << c.statement;
    EXPECT_LE(after->topology_generation - before->topology_generation, 1u) << c.statement;
    EXPECT_LE(after->search_generation - before->search_generation, 1u) << c.statement;
    if (!c.graph.empty()) {
      EXPECT_EQ(rows_of(run(kGraph)), c.graph) << c.statement;
    }
    // Each view went with its clause, and the directory that held them with the last.
    const fs::path views = storage::pending_view_path(engine_->graph_workspace_path);
    EXPECT_FALSE(fs::exists(views)) << c.statement << " left " << views;
  }
}

TEST_P(PendingWritesTest, AClauseThatFailsLeavesEveryTableFileUntouched) {
  struct Case {
    const char* statement;
    const char* error;
  };
  const Case cases[] = {
      {"MATCH (n:P {id: 1}) SET n.v = 5 SET n:Tag DELETE n", "still has relationships"},
      {"CREATE (a:P {id: 7})-[:R]->(:P) WITH a DELETE a", "still has relationships"},
      {"MATCH (n:P {id: 3}) SET n.w = 1 DELETE n SET n.v = 1", "deleted in this statement"},
      // Failures after a read between the clauses.
      {"CREATE (a:P {id: 7})-[:R]->(:P) WITH count(*) AS c MATCH (b:P {id: 7}) DELETE b",
       "still has relationships"},
      {"MATCH (n:P {id: 3}) SET n.w = 1 WITH count(*) AS c MERGE (m:P {w: 1}) "
       "WITH count(*) AS d MATCH (x:P {id: 1}) DELETE x",
       "still has relationships"},
      // The trailing read fails, with and without reading the graph.
      {"CREATE (:P {id: 4}) WITH count(*) AS c MATCH (m:P {id: 4}) "
       "RETURN duration('P1D') / (m.id - 4) AS d",
       "division by zero"},
      {"CREATE (m:P {id: 4}) RETURN duration('P1D') / (m.id - 4) AS d", "division by zero"},
  };
  for (const auto& c : cases) {
    fresh_graph(kSetup);
    const auto graph = rows_of(run(kGraph));
    bool failed = false;
    std::map<std::string, ino_t> before, after;
    {
      // The engine's rollback would hide a write that reached the files: look before it runs.
      api::ScopedStatementDriver driver([&](const api::StatementRequest& request) {
        if (request.is_write) before = table_files(request.write_target);
        auto outcome = api::run_engine_statement(request);
        if (request.is_write) after = table_files(request.write_target);
        failed = !outcome;
        return outcome;
      });
      auto result = api::execute(*engine_, c.statement);
      ASSERT_FALSE(result) << c.statement;
      EXPECT_NE(result.error().to_string().find(c.error), std::string::npos) << result.error();
    }
    EXPECT_TRUE(failed) << c.statement;
    EXPECT_FALSE(before.empty()) << c.statement;
    EXPECT_EQ(after, before) << c.statement;
    EXPECT_EQ(rows_of(run(kGraph)), graph) << c.statement;
  }
}

INSTANTIATE_TEST_SUITE_P(ProjectAndMemory, PendingWritesTest, ::testing::Values(true, false));

}  // namespace
}  // namespace kw::exec::driver::testing::pending_writes_test
