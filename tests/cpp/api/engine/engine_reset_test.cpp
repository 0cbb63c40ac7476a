/*
 * Tests the operations that reset an engine's state, clear and load_ontology, and then the locks
 * that guard its shared cells. Clearing applies to in-memory engines only, while loading an
 * ontology can raise the mode but not lower it. The lock tests mark a cell poisoned, directly or
 * by throwing through a holder, and check that later callers get an error result with their own
 * message instead of half-changed state.
 */
#include "api/engine/engine_reset.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "api/engine/engine_test_util.h"
#include "api/query/statement_entry.h"

namespace kw::api::engine_reset_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(EngineResetTest, ClearEmptiesOnlyInMemoryEngines) {
  TempDir dir;
  auto project = KnotWright::open_with_defaults(dir.path().string());
  ASSERT_TRUE(project);
  // An engine with a project directory behind it is refused, so a call to clear cannot empty a
  // workspace that stands for stored data.
  auto refused = clear(*project);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "KW_IO");
  EXPECT_EQ(refused.error().message(), "clear is supported only for in-memory KnotWright instances");

  ScopedStatementDriver driver(testing::marker_driver());
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  ASSERT_TRUE(engine);
  // The statement leaves a marker in the workspace, and the check after it makes sure there is
  // something for clear to remove.
  ASSERT_TRUE(execute(*engine, "CREATE (n:Person)"));
  ASSERT_TRUE(fs::exists(testing::marker_path(engine->graph_workspace_path)));
  // Saved first because only the increase matters: clearing must invalidate adjacency data read
  // from files that no longer exist.
  const uint64_t invalidations = engine->adjacency->invalidations();
  ASSERT_TRUE(clear(*engine));
  // The directory itself stays, since the engine goes on using the same path. Only its contents
  // go.
  EXPECT_TRUE(fs::is_directory(engine->graph_workspace_path));
  EXPECT_TRUE(fs::is_empty(engine->graph_workspace_path));
  EXPECT_TRUE((*engine->lock_runtime_catalog())->empty());
  EXPECT_GT(engine->adjacency->invalidations(), invalidations);
  // Clearing an engine that is already empty succeeds too.
  EXPECT_TRUE(clear(*engine));
}

TEST(EngineResetTest, LoadOntologyRaisesExploratoryToAdvisoryOnly) {
  TempDir dir;
  storage::testing::write_file(dir.path() / "kg.yaml", "ontology_id: kg\nversion: v1\nentity_types:\n  - name: A\n");
  storage::testing::write_file(dir.path() / "kg.txt", "ontology_id: kg\n");
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  ASSERT_TRUE(engine);

  auto unknown = load_ontology(*engine, (dir.path() / "kg.txt").string());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), "KW_ONTOLOGY");
  EXPECT_TRUE(unknown.error().message().starts_with("failed to load ontology: "));
  // A failed load changes nothing: there is still no ontology and the mode is not raised.
  EXPECT_FALSE(engine->live_ontology.handle);
  EXPECT_EQ(engine->live_ontology.mode, ir::OntologyMode::kExploratory);

  // Loading replaces the adjacency object instead of altering it, and the new one carries the
  // raised mode. Code that kept the old pointer across a load would still see the earlier mode.
  const auto adjacency_before = engine->adjacency;
  ASSERT_TRUE(load_ontology(*engine, (dir.path() / "kg.yaml").string()));
  ASSERT_TRUE(engine->live_ontology.handle);
  EXPECT_EQ(engine->live_ontology.handle->version(), "v1");
  EXPECT_EQ(engine->live_ontology.mode, ir::OntologyMode::kAdvisory);
  EXPECT_NE(engine->adjacency, adjacency_before);
  EXPECT_EQ(engine->adjacency->mode(), ir::OntologyMode::kAdvisory);

  // Set by hand to a stricter mode than the load would choose. Loading again must keep it, so the
  // raise to advisory applies only from exploratory.
  engine->live_ontology.mode = ir::OntologyMode::kStrict;
  ASSERT_TRUE(load_ontology(*engine, (dir.path() / "kg.yaml").string()));
  EXPECT_EQ(engine->live_ontology.mode, ir::OntologyMode::kStrict);
}

}  // namespace
}  // namespace kw::api::engine_reset_test

namespace kw::api::engine_reset_test {
namespace {

TEST(NamedLockTest, PoisonedCellsFailTheCallsThatNeedThem) {
  // The same poisoned cell gives different messages depending on the operation that needs it, so
  // each case pairs a way to poison with a call and the text that call reports.
  struct Case {
    std::string name;
    std::function<void(KnotWright&)> poison;
    std::function<Status(KnotWright&)> call;
    std::string message;
  };
  // Adapts execute to the Status shape of the table by dropping the value and keeping the error.
  // The inner lambda holds a view of the text, so callers must pass something that outlives it, as
  // the string literals here do.
  const auto run = [](std::string_view text) {
    return [text](KnotWright& engine) -> Status {
      auto result = execute(engine, text);
      if (!result) return fail(result.error());
      return ok();
    };
  };
  const Case cases[] = {
      {"catalog on bind", [](KnotWright& e) { e.runtime_catalog->poisoned = true; },
       run("RETURN 1"), "runtime catalog poisoned"},
      {"catalog on clear", [](KnotWright& e) { e.runtime_catalog->poisoned = true; },
       [](KnotWright& e) { return clear(e); }, "runtime catalog lock"},
      {"procedures on bind", [](KnotWright& e) { e.procedures->mark_poisoned(); }, run("RETURN 1"),
       "procedure registry poisoned"},
      {"procedures on clear", [](KnotWright& e) { e.procedures->mark_poisoned(); },
       [](KnotWright& e) { return clear(e); }, "procedure registry lock"},
      {"generation on a statement", [](KnotWright& e) { e.generation_uuid->mark_poisoned(); },
       run("CREATE (n)"), "generation UUID lock poisoned"},
  };
  for (const auto& c : cases) {
    // Poisoning is not undone, so each case needs an engine of its own. It is applied after the
    // open, so the failure comes from the call being tested.
    auto engine = KnotWright::open_with_defaults(std::nullopt);
    ASSERT_TRUE(engine);
    c.poison(*engine);
    auto status = c.call(*engine);
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().message(), c.message) << c.name;
  }
}

TEST(NamedLockTest, AFaultInsideAHolderPoisonsTheLock) {
  NamedMutex<int> mutex(1);
  try {
    // The guard lives inside the try block and is destroyed while the exception unwinds. That is
    // how the lock learns that its holder failed partway.
    auto guard = mutex.lock("counter poisoned");
    ASSERT_TRUE(guard);
    throw std::runtime_error("fault");
  } catch (const std::runtime_error&) {
  }
  auto after = mutex.lock("counter poisoned");
  // The value itself was never changed, yet the lock is poisoned: a NamedMutex counts any fault
  // during a hold, unlike the catalog lock tested below.
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "counter poisoned");
}

// Only a holder that changed the catalog poisons it when a fault unwinds through it: a reader,
// or one whose change ran out of memory before it was made, leaves it usable.
TEST(NamedLockTest, TheRuntimeCatalogIsPoisonedOnlyByAHolderThatChangedIt) {
  struct Case {
    std::string name;
    std::function<void(ir::RuntimeCatalog&)> hold;
    bool poisoned;
  };
  // Each holder gets the same mutable reference and each one throws. What separates the cases is
  // whether the catalog was changed before the throw, so copying it does not count and interning a
  // new label does.
  const Case cases[] = {
      {"read, then out of memory",
       [](ir::RuntimeCatalog& c) {
         ir::RuntimeCatalog copy = c;
         static_cast<void>(copy);
         throw std::bad_alloc();
       },
       false},
      {"out of memory", [](ir::RuntimeCatalog&) { throw std::bad_alloc(); }, false},
      {"interned, then a fault",
       [](ir::RuntimeCatalog& c) {
         ASSERT_TRUE(c.intern_label("Fresh"));
         throw std::runtime_error("fault");
       },
       true},
  };
  for (const auto& c : cases) {
    RuntimeCatalogCell cell;
    // Put in directly, without the lock, so this setup is not a change made by a holder.
    ASSERT_TRUE(cell.shared->catalog.intern_label("Kept"));
    // The guard is released by unwinding before the catch, so the cell can be examined and locked
    // again below.
    try {
      auto guard = lock_runtime_catalog(cell);
      ASSERT_TRUE(guard);
      c.hold(**guard);
    } catch (const std::exception&) {
    }
    EXPECT_EQ(cell.poisoned.load(), c.poisoned) << c.name;
    // The flag must also decide the next lock attempt: refused after the interning case, granted
    // after the other two.
    EXPECT_EQ(static_cast<bool>(lock_runtime_catalog(cell)), !c.poisoned) << c.name;
    // Read past the lock, because a poisoned cell can no longer be locked. The earlier label is
    // still there in every case, so a fault does not discard the catalog.
    EXPECT_TRUE(cell.shared->catalog.find_label("Kept")) << c.name;
  }
}

}  // namespace
}  // namespace kw::api::engine_reset_test
