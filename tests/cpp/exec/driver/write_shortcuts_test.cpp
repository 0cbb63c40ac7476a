// The shortcuts of write statements: reads answered without running a plan (a LIMIT of zero, a
// count of the working rows) and runs of CREATE clauses that keep narrow rows give the same
// results as the general path.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "statement_fixture.h"

namespace kw::exec::driver::write_shortcuts_test {
namespace {

using testing::rows_of;

class WriteShortcutsTest : public testing::StatementTest {};

TEST_P(WriteShortcutsTest, AnswersMatchTheRowsCounted) {
  struct Case {
    std::string statement;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"UNWIND [1, 2, 3] AS i CREATE (n:P {x: i}) RETURN count(n)", {"3"}},
      {"UNWIND [1, null, 3] AS i CREATE (n:P {x: i}) RETURN count(n.x), count(*), count(1)",
       {"2|3|3"}},
      {"UNWIND [1, 2] AS i CREATE (n:P {x: i}) RETURN count(null)", {"0"}},
      // A filter between the rows and the count changes what is counted.
      {"UNWIND [1, 2, 3] AS i CREATE (n:P {x: i}) WITH n WHERE n.x > 1 RETURN count(n)", {"2"}},
      {"UNWIND [1, 2, 2] AS i CREATE (n:P {x: i}) RETURN count(DISTINCT n.x)", {"2"}},
      {"UNWIND [1, 2] AS i CREATE (n:P {x: i}) RETURN n.x % 2 AS k, count(n)",
       {"0|1", "1|1"}},
      {"UNWIND [1, 2] AS i CREATE (n:P {x: i}) RETURN sum(n.x), count(n)", {"3|2"}},
      // A count between writes becomes the next clause's rows.
      {"UNWIND [1, 2, 3] AS i CREATE (n:P) WITH count(n) AS c CREATE (m:Q {c: c}) RETURN m.c",
       {"3"}},
      {"MATCH (n:Nothing) SET n.x = 1 RETURN count(n)", {"0"}},
      {"CREATE (n:P {x: 1}) RETURN n.x LIMIT 0", {}},
      {"UNWIND [1, 2] AS i CREATE (n:P {x: i}) RETURN n.x SKIP 1 LIMIT 0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    fresh_graph("");
    const auto result = run(c.statement);
    EXPECT_EQ(rows_of(result), c.rows);
    ASSERT_TRUE(result.schema);
    EXPECT_GE(result.schema->num_fields(), 1);
  }
  // A run of CREATE clauses links what earlier clauses made, though their rows keep only what
  // later clauses use.
  fresh_graph("");
  const auto created = run(
      "UNWIND [1, 2] AS i CREATE (a:A {i: i}) CREATE (b:B {j: a.i * 10}) "
      "CREATE (a)-[:R]->(b) CREATE (:C {k: i})");
  EXPECT_EQ(testing::counters(created), (std::vector<uint64_t>{6, 2, 0, 0, 6, 0}));
  EXPECT_EQ(rows_of(run("MATCH (a:A)-[:R]->(b:B) RETURN a.i, b.j")),
            (std::vector<std::string>{"1|10", "2|20"}));
  // A LIMIT of zero still runs the writes before it.
  fresh_graph("");
  run("UNWIND [1, 2] AS i CREATE (n:P {x: i}) RETURN n.x LIMIT 0");
  EXPECT_EQ(rows_of(run("MATCH (n:P) RETURN count(n)")), (std::vector<std::string>{"2"}));
}

INSTANTIATE_TEST_SUITE_P(ProjectAndMemory, WriteShortcutsTest, ::testing::Bool());

}  // namespace
}  // namespace kw::exec::driver::write_shortcuts_test
