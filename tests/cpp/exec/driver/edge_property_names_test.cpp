// Relationship properties named like the topology columns of relationships (`src_id`,
// `edge_id`, ...) are read, set and returned as the user's values; the topology stays intact.

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "statement_fixture.h"

namespace kw::exec::driver::edge_property_names_test {
namespace {

using testing::rows_of;

class EdgePropertyNamesTest : public testing::StatementTest {
 protected:
  void fresh_graph() {
    StatementTest::fresh_graph(
        "CREATE (:P {n: 1})-[:R {src_id: 'mine', edge_id: 7}]->(:P {n: 2})");
    run("CREATE (:P {n: 3})-[:S {w: 1}]->(:P {n: 4})");
  }
};

TEST_P(EdgePropertyNamesTest, TheUsersValueIsRead) {
  struct Case {
    std::string statement;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"MATCH ()-[r:R]->() RETURN r.src_id, r.edge_id", {"mine|7"}},
      {"MATCH (a)-[r:R]->(b) RETURN a.n, r.src_id, b.n", {"1|mine|2"}},
      {"MATCH ()-[r]->() RETURN r.src_id, r.edge_id", {"mine|7", "null|null"}},
      {"MATCH (a)-[r]-(b) WHERE a.n = 2 RETURN r.src_id", {"mine"}},
      {"MATCH ()-[r:S]->() RETURN r.src_id, r.dst_id, r.created_at", {"null|null|null"}},
      {"MATCH ()-[r:R]->() RETURN properties(r).src_id = 'mine', properties(r).edge_id = 7",
       {"true|true"}},
      {"MATCH ()-[r:R]->() UNWIND keys(r) AS k RETURN k", {"edge_id", "src_id"}},
      {"MATCH ()-[r:R]->() SET r.src_id = 'new' RETURN r.src_id, startNode(r).n", {"new|1"}},
      {"MATCH ()-[r:R]->() REMOVE r.src_id RETURN r.src_id, r.edge_id", {"null|7"}},
      {"MATCH (a {n: 3}), (b {n: 1}) CREATE (a)-[r:R {dst_id: 5}]->(b) "
       "RETURN r.dst_id, endNode(r).n",
       {"5|1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    fresh_graph();
    EXPECT_EQ(rows_of(run(c.statement)), c.rows);
  }
}

TEST_P(EdgePropertyNamesTest, WritesKeepTheTopology) {
  fresh_graph();
  run("MATCH ()-[r:R]->() SET r.src_id = 'new', r.dst_id = 99");
  EXPECT_EQ(rows_of(run("MATCH (a)-[r:R]->(b) RETURN a.n, b.n, r.src_id, r.dst_id")),
            (std::vector<std::string>{"1|2|new|99"}));
  run("MATCH ()-[r:R]->() SET r = {w: 2}");
  EXPECT_EQ(rows_of(run("MATCH (a)-[r:R]->(b) RETURN a.n, b.n, r.src_id, r.edge_id, r.w")),
            (std::vector<std::string>{"1|2|null|null|2"}));
}

INSTANTIATE_TEST_SUITE_P(ProjectAndMemory, EdgePropertyNamesTest, ::testing::Bool());

}  // namespace
}  // namespace kw::exec::driver::edge_property_names_test
