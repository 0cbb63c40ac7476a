/*
 * Exercises clear and load_ontology on real engines. Clearing is refused for an engine opened on a
 * project directory; for one opened without a path it empties the graph workspace and the runtime
 * catalog and invalidates adjacency. A failed ontology load leaves the engine as it was, while a
 * successful one replaces the adjacency object and raises the mode.
 */
#include "api/engine_reset.h"

#include <gtest/gtest.h>

#include "api/engine_test_util.h"
#include "api/statement_entry.h"

namespace kw::api {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(EngineResetTest, ClearEmptiesOnlyInMemoryEngines) {
  TempDir dir;
  auto project = KnotWright::open_with_defaults(dir.path().string());
  ASSERT_TRUE(project);
  auto refused = clear(*project);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "KW_IO");
  EXPECT_EQ(refused.error().message(), "clear is supported only for in-memory KnotWright instances");

  // The marker driver makes the CREATE leave a file in the workspace, so the emptiness check after
  // clear has something to prove.
  ScopedStatementDriver driver(testing::marker_driver());
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(execute(*engine, "CREATE (n:Person)"));
  ASSERT_TRUE(fs::exists(testing::marker_path(engine->graph_workspace_path)));
  const uint64_t invalidations = engine->adjacency->invalidations();
  ASSERT_TRUE(clear(*engine));
  EXPECT_TRUE(fs::is_directory(engine->graph_workspace_path));
  EXPECT_TRUE(fs::is_empty(engine->graph_workspace_path));
  EXPECT_TRUE((*engine->lock_runtime_catalog())->empty());
  EXPECT_GT(engine->adjacency->invalidations(), invalidations);
  // Clearing an engine that is already empty succeeds as well.
  EXPECT_TRUE(clear(*engine));
}

TEST(EngineResetTest, LoadOntologyRaisesExploratoryToAdvisoryOnly) {
  TempDir dir;
  storage::testing::write_file(dir.path() / "kg.yaml", "ontology_id: kg\nversion: v1\nentity_types:\n  - name: A\n");
  storage::testing::write_file(dir.path() / "kg.txt", "ontology_id: kg\n");
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  ASSERT_TRUE(engine);

  // The failing load runs first, while the engine has no ontology and is still exploratory, so any
  // partial change would show.
  auto unknown = load_ontology(*engine, (dir.path() / "kg.txt").string());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), "KW_ONTOLOGY");
  EXPECT_TRUE(unknown.error().message().starts_with("failed to load ontology: "));
  EXPECT_FALSE(engine->ontology);
  EXPECT_EQ(engine->ontology_mode, ir::OntologyMode::kExploratory);

  const auto adjacency_before = engine->adjacency;
  ASSERT_TRUE(load_ontology(*engine, (dir.path() / "kg.yaml").string()));
  ASSERT_TRUE(engine->ontology);
  EXPECT_EQ(engine->ontology->version(), "v1");
  EXPECT_EQ(engine->ontology_mode, ir::OntologyMode::kAdvisory);
  EXPECT_NE(engine->adjacency, adjacency_before);
  EXPECT_EQ(engine->adjacency->mode(), ir::OntologyMode::kAdvisory);

  // Strict is set by hand here: a reload must not lower it to advisory.
  engine->ontology_mode = ir::OntologyMode::kStrict;
  ASSERT_TRUE(load_ontology(*engine, (dir.path() / "kg.yaml").string()));
  EXPECT_EQ(engine->ontology_mode, ir::OntologyMode::kStrict);
}

}  // namespace
}  // namespace kw::api
