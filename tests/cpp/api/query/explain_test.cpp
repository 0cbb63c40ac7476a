/*
 * Checks the text that `explain` returns and that explaining a statement leaves the engine's
 * runtime catalog as it was.
 */
#include "api/query/explain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/engine/engine_test_util.h"

namespace kw::api::explain_test {
namespace {

KnotWright in_memory_engine() {
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  EXPECT_TRUE(engine) << engine.error();
  return std::move(*engine);
}

TEST(ExplainTest, FourSectionsInOrder) {
  auto engine = in_memory_engine();
  auto text = explain(engine, "MATCH (n:Person) WHERE n.age > 3 RETURN n.name LIMIT 2");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->rfind("AST\n---\n{\n", 0), 0u) << *text;
  const std::vector<std::string> titles = {"\n\nGraphIR\n-------\n{\n",
                                           "\n\nLogicalPlan\n-----------\n",
                                           "\n\nPhysicalPlan\n------------\n"};
  // `at` moves past each title once it is found, so a section placed before its predecessor is not
  // found and the test fails.
  size_t at = 0;
  for (const auto& title : titles) {
    const size_t found = text->find(title, at);
    ASSERT_NE(found, std::string::npos) << title << "\n" << *text;
    at = found + title.size();
  }
  EXPECT_NE(text->back(), '\n');
  EXPECT_NE(text->find("\"NodeScan\""), std::string::npos);
  EXPECT_EQ(text->find("(logical plan unavailable"), std::string::npos) << *text;
}

TEST(ExplainTest, NamesReachOnlyThePrivateCatalog) {
  auto engine = in_memory_engine();
  // The copy outlives the guard, which the inner block releases before `explain` runs on the same
  // engine.
  ir::RuntimeCatalog before;
  {
    auto guard = engine.lock_runtime_catalog();
    ASSERT_TRUE(guard);
    before = **guard;
  }
  // The fresh engine has met none of these names, so one that leaked would make the two catalogs
  // differ.
  ASSERT_TRUE(explain(engine, "MATCH (n:Unseen)-[:NEVER]->(m) RETURN n.ghost, m.shade"));
  auto guard = engine.lock_runtime_catalog();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, before);
}

}  // namespace
}  // namespace kw::api::explain_test
