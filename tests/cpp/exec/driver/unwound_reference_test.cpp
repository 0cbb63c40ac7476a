// CREATE and MERGE that reuse a node unwound from a list: the node carries its UUID without its
// dense id, and the new relationships must attach to exactly that stored node.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "statement_fixture.h"

namespace kw::exec::driver::unwound_reference_test {
namespace {

using testing::counters;
using testing::rows_of;

class UnwoundReferenceTest : public testing::StatementTest {};

const std::string kSetup = "CREATE (:P {id: 1}), (:P {id: 2})";
const std::string kLinks =
    "MATCH (a)-[:R]->(b) RETURN coalesce(a.id, -1), coalesce(b.id, -1), head(labels(b))";

TEST_P(UnwoundReferenceTest, WritesAttachToTheUnwoundNodes) {
  struct Case {
    std::string statement;
    std::vector<uint64_t> counters;  // created n/e, deleted n/e, properties set/removed
    std::vector<std::string> links;
  };
  const Case cases[] = {
      {"MATCH (n:P) WITH collect(n) AS ns UNWIND ns AS m CREATE (m)-[:R]->(:Q)",
       {2, 2, 0, 0, 0, 0},
       {"1|-1|Q", "2|-1|Q"}},
      {"MATCH (n:P) WITH collect(n) AS ns UNWIND ns AS m CREATE (:Q)-[:R]->(m)",
       {2, 2, 0, 0, 0, 0},
       {"-1|1|P", "-1|2|P"}},
      {"MATCH (n:P) WITH collect(n) AS ns UNWIND ns AS m CREATE (m)-[:R]->(m)",
       {0, 2, 0, 0, 0, 0},
       {"1|1|P", "2|2|P"}},
      {"MATCH (n:P {id: 1}) WITH [n] AS ns UNWIND ns AS m CREATE (m)-[:R]->(:Q)",
       {1, 1, 0, 0, 0, 0},
       {"1|-1|Q"}},
      {"MATCH (n:P {id: 1}) UNWIND [n] AS m CREATE (m)-[:R]->(:Q)", {1, 1, 0, 0, 0, 0},
       {"1|-1|Q"}},
      // Two variables bound beside each other: each keeps its own node.
      {"MATCH (n:P) WITH collect(n) AS ns MATCH (n:P) UNWIND ns AS m CREATE (n)-[:R]->(m)",
       {0, 4, 0, 0, 0, 0},
       {"1|1|P", "1|2|P", "2|1|P", "2|2|P"}},
      {"MATCH (n:P) WITH collect(n) AS ns UNWIND ns AS a UNWIND ns AS b CREATE (a)-[:R]->(b)",
       {0, 4, 0, 0, 0, 0},
       {"1|1|P", "1|2|P", "2|1|P", "2|2|P"}},
      {"MATCH (n:P {id: 1}) WITH collect(n) AS ns UNWIND ns AS m MATCH (o:P {id: 2}) "
       "CREATE (m)-[:R]->(o)",
       {0, 1, 0, 0, 0, 0},
       {"1|2|P"}},
      // A node created earlier in the statement and unwound.
      {"CREATE (c:P {id: 3}) WITH collect(c) AS cs UNWIND cs AS m CREATE (m)-[:R]->(:Q)",
       {2, 1, 0, 0, 1, 0},
       {"3|-1|Q"}},
      // A creating MERGE, once per distinct unwound node.
      {"MATCH (n:P) WITH collect(n) AS ns UNWIND ns + ns AS m MERGE (m)-[:R]->(:Q {k: 1})",
       {2, 2, 0, 0, 2, 0},
       {"1|-1|Q", "2|-1|Q"}},
      {"MATCH (n:P) WITH collect(n) AS ns UNWIND ns AS m MERGE (m)-[:R]->(m)",
       {0, 2, 0, 0, 0, 0},
       {"1|1|P", "2|2|P"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    fresh_graph(kSetup);
    EXPECT_EQ(counters(run(c.statement)), c.counters);
    EXPECT_EQ(rows_of(run(kLinks)), c.links);
  }
}

INSTANTIATE_TEST_SUITE_P(OnDiskAndInMemory, UnwoundReferenceTest, ::testing::Bool());

}  // namespace
}  // namespace kw::exec::driver::unwound_reference_test
