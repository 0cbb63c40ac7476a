// Relationship properties named like the topology columns of relationships (`src_id`,
// `edge_id`, ...) would be shadowed by those columns: every write of one is refused naming it,
// and the relationship and its endpoints stay as they were.

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "statement_fixture.h"

namespace kw::exec::driver::edge_property_names_test {
namespace {

using testing::rows_of;

// Gives each case two separate relationships, R from node 1 to node 2 and S from node 3 to node 4,
// each with the single property w.
class EdgePropertyNamesTest : public testing::StatementTest {
 protected:
  void fresh_graph() {
    StatementTest::fresh_graph("CREATE (:P {n: 1})-[:R {w: 7}]->(:P {n: 2})");
    run("CREATE (:P {n: 3})-[:S {w: 1}]->(:P {n: 4})");
  }
};

TEST_P(EdgePropertyNamesTest, WritesOfATopologyNameAreRefused) {
  struct Case {
    std::string statement;
    std::string name;
  };
  // The statements reach the check by different routes: inline properties in CREATE and MERGE,
  // single and listed SET items, a map added with +=, a map parameter, and ON MATCH. The last one
  // merges on w: 7, which the stored R has, so its ON MATCH branch applies.
  const Case cases[] = {
      {"CREATE (:P {n: 5})-[:R {w: 1, src_id: 'mine'}]->(:P {n: 6})", "src_id"},
      {"MATCH ()-[r:R]->() SET r.src_id = 'new'", "src_id"},
      {"MATCH ()-[r:R]->() SET r.w = 8, r.dst_id = 99", "dst_id"},
      {"MATCH ()-[r:R]->() SET r += {created_at: 1}", "created_at"},
      {"MATCH ()-[r:R]->() SET r = $m", "rel_type"},
      {"MATCH (a {n: 3}), (b {n: 1}) CREATE (a)-[r:R {dst_id: 5}]->(b) RETURN r.dst_id",
       "dst_id"},
      {"MATCH (a {n: 3}), (b {n: 1}) MERGE (a)-[r:R {rel_type_name: 'x'}]->(b)", "rel_type_name"},
      {"MATCH (a {n: 1}), (b {n: 2}) MERGE (a)-[r:R {w: 7}]->(b) ON MATCH SET r.v = 1, "
       "r.src_uuid = 1",
       "src_uuid"},
  };
  // Only the statement using $m reads this map; it is passed to the others as well. The reserved
  // name sits in the parameter's value, not in the statement text.
  ir::ParameterMap params;
  params.emplace("m", ir::LiteralValue{ir::LiteralValue::Map{
                          {{"rel_type", ir::LiteralValue{ir::LiteralValue::Int{1}}}}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    fresh_graph();
    auto result = api::execute_with_params(*engine_, c.statement, params);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), KwError::Kind::kValidation);
    EXPECT_EQ(result.error().message(),
              "property \"" + c.name + "\" is a reserved edge topology field");
    // The columns are both endpoints, w and the number of properties. In the case that sets w to 8
    // before dst_id, w must still read 7, so the valid half of a refused SET is not kept either.
    EXPECT_EQ(rows_of(run("MATCH (a)-[r]->(b) RETURN a.n, b.n, r.w, size(keys(r))")),
              (std::vector<std::string>{"1|2|7|1", "3|4|1|1"}));
  }
}

INSTANTIATE_TEST_SUITE_P(ProjectAndMemory, EdgePropertyNamesTest, ::testing::Bool());

}  // namespace
}  // namespace kw::exec::driver::edge_property_names_test
