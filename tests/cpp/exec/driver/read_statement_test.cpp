/*
 * Runs bound read plans through run_read_statement and checks row counts, the result schema and
 * exact error messages. The fixture supplies both inputs: bound() turns query text into a plan,
 * and session() opens a session over a temporary directory. No graph is stored in that directory,
 * so the rows here come from literal lists and ranges.
 */
#include "exec/driver/read_statement.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "../../ir/binder/plan_text.h"
#include "storage/project/project_test_util.h"

namespace kw::exec::driver::read_statement_test {
namespace {

using ir::binder::testing::bind_text;
using storage::testing::TempDir;

class ReadStatementTest : public ::testing::Test {
 protected:
  StatementSession session(bool with_target) {
    // The catalog is built over dir_ in both cases; with_target only decides whether the session's
    // own directory path is filled or left empty.
    StatementSession s{build_executor_session(storage::build_graph_catalog(dir_.path(), nullptr, {}),
                                              nullptr, dir_.path(), false, nullptr),
                       with_target ? dir_.path() : std::filesystem::path(), false,
                       ir::OntologyMode::kExploratory, nullptr, false, nullptr, nullptr};
    return s;
  }
  ir::GraphPlan bound(std::string_view text) {
    auto b = bind_text(text);
    EXPECT_TRUE(b.plan.has_value()) << text;
    return b.plan ? *b.plan : ir::GraphPlan{};
  }
  TempDir dir_;
};

TEST_F(ReadStatementTest, BoundExpressionsBecomeCounts) {
  struct Case {
    const char* text;
    int64_t rows;
    std::string error;
  };
  // rand() is below 1, so toInteger(rand()) is 0 and the bounds are known: LIMIT 2 keeps 2 of the
  // 5 rows, SKIP 4 leaves 1, and SKIP -1 is refused.
  const Case cases[] = {
      {"UNWIND range(1, 5) AS x RETURN x LIMIT toInteger(rand()) + 2", 2, ""},
      {"UNWIND range(1, 5) AS x RETURN x SKIP toInteger(rand()) + 4", 1, ""},
      {"UNWIND range(1, 5) AS x RETURN x SKIP toInteger(rand()) - 1", 0,
       "SKIP expression must evaluate to a non-negative integer"},
  };
  const auto s = session(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rows = run_read_statement(s, bound(c.text), {});
    if (!c.error.empty()) {
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->row_count, static_cast<uint64_t>(c.rows));
    for (const auto& field : rows->schema->fields()) EXPECT_NE(field->name(), "__kw_row_count");
  }
}

TEST_F(ReadStatementTest, StoredGraphNeedsAProjectDirectory) {
  const auto without = session(false);
  auto literal = run_read_statement(without, bound("UNWIND [1, 2] AS x RETURN x"), {});
  ASSERT_TRUE(literal) << literal.error();
  EXPECT_EQ(literal->row_count, 2u);
  // The second text starts from a literal list, but its OPTIONAL MATCH still reads stored nodes,
  // so it is refused as well.
  for (const char* text : {"MATCH (n) RETURN n", "UNWIND [1] AS x OPTIONAL MATCH (n) RETURN x"}) {
    auto refused = run_read_statement(without, bound(text), {});
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().message(),
              "execute_plan requires a project directory to read persisted nodes/edges; build the "
              "session with new_with_target");
  }
  // A graph without nodes is a valid result, not an error: zero rows, and still a schema.
  auto empty = run_read_statement(session(true), bound("MATCH (n) RETURN n"), {});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->row_count, 0u);
  ASSERT_TRUE(empty->schema);
}

}  // namespace
}  // namespace kw::exec::driver::read_statement_test
