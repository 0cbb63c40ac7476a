// Statements run end to end through the engine and the statement executor: write counters,
// the graph they leave behind and the rows of reads.

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/engine_test_util.h"
#include "api/statement_entry.h"

namespace kw::api {
namespace {

using testing::TempDir;

// One line per row, cells joined by "|", rows sorted.
std::vector<std::string> rows_of(const QueryResult& result) {
  std::vector<std::string> rows;
  for (const auto& batch : result.batches) {
    for (int64_t r = 0; r < batch->num_rows(); ++r) {
      std::string line;
      for (int c = 0; c < batch->num_columns(); ++c) {
        // The separator goes before each cell but the first, so a single-column row is the bare
        // value.
        if (c > 0) line += "|";
        auto cell = batch->column(c)->GetScalar(r);
        line += cell.ok() ? (*cell)->ToString() : "?";
      }
      rows.push_back(line);
    }
  }
  // The sort is textual, so "10" comes before "9"; callers compare sets of rows and cannot check
  // their order with this.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Flattens the write summary in the order listed below. A result without a summary gives an empty
// vector, which is not equal to six zeros.
std::vector<uint64_t> counters(const QueryResult& result) {
  if (!result.summary) return {};
  const auto& s = *result.summary;
  return {s.nodes_created, s.edges_created, s.nodes_deleted,
          s.edges_deleted, s.properties_set, s.properties_removed};
}

// The parameter picks the storage: true opens the engine on a project directory, false opens it in
// memory.
class ExecutorStatementsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::optional<std::string> path;
    if (GetParam()) {
      std::filesystem::create_directories(dir_.path() / "project");
      path = (dir_.path() / "project").string();
    }
    auto opened = KnotWright::open_with_defaults(path);
    ASSERT_TRUE(opened) << opened.error();
    engine_ = std::make_unique<KnotWright>(std::move(*opened));
  }

  // Uses EXPECT because ASSERT cannot return from a function with a value; after a failed
  // statement the test goes on with an empty result.
  QueryResult run(const std::string& text) {
    auto result = execute(*engine_, text);
    EXPECT_TRUE(result) << text << ": " << result.error();
    return result ? std::move(*result) : QueryResult{};
  }

  // Declared before engine_, so it is destroyed after it and the directory outlasts the engine
  // working in it.
  TempDir dir_;
  std::unique_ptr<KnotWright> engine_;
};

TEST_P(ExecutorStatementsTest, CreateThenMatch) {
  const auto created = run("CREATE (:Person {name: 'Ada', age: 36})");
  // One node and two properties, name and age; the label adds to no counter.
  EXPECT_EQ(counters(created), (std::vector<uint64_t>{1, 0, 0, 0, 2, 0}));
  // The same counters also come back as a single result row.
  EXPECT_EQ(rows_of(created), (std::vector<std::string>{"1|0|0|0|2|0"}));
  ASSERT_TRUE(created.schema);
  EXPECT_EQ(created.schema->field(0)->name(), "nodes_created");
  run("CREATE (:Person {name: 'Bob', age: 20})");
  const auto read = run("MATCH (n:Person) WHERE n.age > 30 RETURN n.name");
  EXPECT_EQ(rows_of(read), (std::vector<std::string>{"Ada"}));
  EXPECT_FALSE(read.summary);
  if (!GetParam()) return;
  // The write was published: a new engine over the same project sees it.
  const auto generation = testing::current_generation(dir_.path() / "project");
  // The first engine is gone before the second opens, so the rows below can come only from what
  // was stored in the project.
  engine_.reset();
  auto reopened = KnotWright::open_with_defaults((dir_.path() / "project").string());
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(testing::engine_generation(*reopened), generation);
  auto again = execute(*reopened, "MATCH (n:Person) RETURN n.name, n.age");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(rows_of(*again), (std::vector<std::string>{"Ada|36", "Bob|20"}));
}

TEST_P(ExecutorStatementsTest, ReadsWithoutStoredData) {
  EXPECT_EQ(rows_of(run("UNWIND [1, 2] AS x RETURN x")), (std::vector<std::string>{"1", "2"}));
  // SKIP takes an expression: 1 + 1 drops the rows 1 and 2, and LIMIT 1 then keeps 3 alone.
  EXPECT_EQ(rows_of(run("UNWIND [1, 2, 3, 4] AS x RETURN x SKIP 1 + 1 LIMIT 1")),
            (std::vector<std::string>{"3"}));
  // rand() is below 1, so toInteger gives 0 and the skip count is -1, a value that depends on
  // evaluating the expression.
  auto negative = execute(*engine_, "UNWIND [1, 2] AS x RETURN x SKIP toInteger(rand()) - 1");
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "SKIP expression must evaluate to a non-negative integer");
}

INSTANTIATE_TEST_SUITE_P(ProjectAndMemory, ExecutorStatementsTest, ::testing::Bool());

}  // namespace
}  // namespace kw::api
