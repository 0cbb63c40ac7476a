/*
 * Covers the life of an engine from open to destruction, for project directories and for in-memory
 * engines, along with the clock it uses. Opening validates options and path, restores the current
 * generation into a workspace of its own, and that workspace goes away with the engine. Tests
 * therefore save paths outside an inner scope and look at the disk after it closes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "api/engine/engine.h"
#include "api/engine/engine_test_util.h"
#include "api/engine/text_index_verbs.h"
#include "api/query/statement_entry.h"
#include "storage/project/publication/participants.h"
#include "storage/workspace/known_file_contents.h"

namespace kw::api::engine_open_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(EngineOpenTest, InvalidOptionsAndPaths) {
  struct Case {
    std::optional<std::string> path;
    WriteOptions options;
    std::string code;
    std::string message;
  };
  // Each option is one step outside its range: 0 is below the minimum capacity of 1, and 33 above
  // the limit of 32 attempts. An empty path is not the same as no path: it is looked up and fails,
  // where nullopt would ask for an in-memory engine.
  const Case cases[] = {
      {std::nullopt, {0, 3, WriteMode::kSingleWriter}, "KW_VALIDATION",
       "write_queue_capacity must be between 1 and 65536"},
      {std::nullopt, {64, 33, WriteMode::kQueuedWriter}, "KW_VALIDATION",
       "max_rebase_attempts must not exceed 32"},
      {std::string(), {}, "KW_IO", "path does not exist: "},
  };
  for (const auto& c : cases) {
    auto engine = KnotWright::open(c.path, c.options);
    ASSERT_FALSE(engine) << c.message;
    EXPECT_EQ(engine.error().code(), c.code);
    EXPECT_EQ(engine.error().message(), c.message);
  }
  TempDir dir;
  auto missing = KnotWright::open_with_defaults((dir.path() / "missing").string());
  ASSERT_FALSE(missing);
  // A failed open must not create the directory it was asked for.
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(EngineOpenTest, RelativePathOpensTheAbsoluteProject) {
  TempDir dir;
  fs::create_directories(dir.path() / "project");
  // The working directory belongs to the whole process, so it is put back right after the open and
  // before any assertion can leave the test early.
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  auto engine = KnotWright::open_with_defaults("project");
  fs::current_path(previous);
  ASSERT_TRUE(engine) << engine.error();
  // By now the working directory is the old one again, so a stored relative path would point
  // elsewhere. The engine must have made it absolute while opening.
  EXPECT_EQ(engine->path, dir.path() / "project");
  EXPECT_FALSE(engine->pinned);
  EXPECT_EQ(engine->live_ontology.mode, ir::OntologyMode::kExploratory);
  EXPECT_FALSE(engine->refresh_worker_active->load());
  EXPECT_TRUE(engine->refresh_providers->lock("x").value()->empty());
  EXPECT_EQ(testing::engine_generation(*engine), engine->generation.generation_uuid);
  // The directory was empty before, so opening a new project already writes its first generation
  // to disk.
  EXPECT_FALSE(fs::is_empty(dir.path() / "project"));
}

TEST(EngineOpenTest, ReopenSeesTheSameGenerationAndReleasesItsWorkspace) {
  TempDir dir;
  // Both are declared outside the block because they are compared after the engine that supplied
  // them is gone.
  fs::path workspace;
  Uuid generation;
  {
    auto engine = KnotWright::open_with_defaults(dir.path().string());
    ASSERT_TRUE(engine) << engine.error();
    workspace = engine->graph_workspace_path;
    generation = engine->generation.generation_uuid;
    EXPECT_TRUE(fs::is_directory(workspace));
  }
  EXPECT_FALSE(fs::exists(workspace));
  auto again = KnotWright::open_with_defaults(dir.path().string());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->generation.generation_uuid, generation);
  // The generation belongs to the project and survives a reopen, while the workspace belongs to
  // one engine and is made afresh.
  EXPECT_NE(again->graph_workspace_path, workspace);
}

// The text index versions a reopened workspace restores are known for the bytes the verified
// snapshot gave them (their digests are taken while the later files are still being written), so
// the first search reuses them; a version changed after the open is not.
TEST(EngineOpenTest, RestoredIndexVersionsAreKnownAfterReopen) {
  TempDir dir;
  {
    auto engine = KnotWright::open_with_defaults(dir.path().string());
    ASSERT_TRUE(engine) << engine.error();
    // The index needs documents to cover, and the block then closes the engine so that the next
    // open has to restore the index files.
    ASSERT_TRUE(execute(*engine, "CREATE (:Doc {title: 'apple crumble'}), (:Doc {title: 'plum'})"));
    ASSERT_TRUE(index_text_label(*engine, "Doc", TextIndexOrder{{{"title"}}, false}));
  }
  auto engine = KnotWright::open_with_defaults(dir.path().string());
  ASSERT_TRUE(engine) << engine.error();
  std::vector<fs::path> versions;
  for (const auto& entry :
       fs::recursive_directory_iterator(engine->graph_workspace_path / "indexes")) {
    // A version is a directory directly inside one named "versions". Matching on the parent's name
    // avoids relying on how the levels above are laid out.
    if (entry.is_directory() && entry.path().parent_path().filename() == "versions") {
      versions.push_back(entry.path());
    }
  }
  // Exactly one index was built once, so one version is expected. This is an assertion because
  // versions[0] is read next.
  ASSERT_EQ(versions.size(), 1u);
  // Must come before the file is altered: it shows that the restore itself recorded the contents,
  // with no search having run in this engine.
  EXPECT_EQ(storage::check_known_contents(versions[0]), storage::KnownContents::kSame);
  for (const auto& file : fs::directory_iterator(versions[0])) {
    // One byte added to a single non-empty file is enough to make the whole version count as
    // changed. Other entries are skipped, and the loop stops after the first change.
    if (!file.is_regular_file() || fs::file_size(file.path()) == 0) continue;
    std::ofstream(file.path(), std::ios::binary | std::ios::app) << "x";
    break;
  }
  EXPECT_EQ(storage::check_known_contents(versions[0]), storage::KnownContents::kChanged);
}

TEST(EngineOpenTest, InMemoryEnginesShareNothingAndLeaveNothing) {
  fs::path root_a;
  fs::path workspace_a;
  {
    auto a = KnotWright::open_with_defaults(std::nullopt);
    auto b = KnotWright::open_with_defaults(std::nullopt);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->path);
    // Assertions, since both roots are dereferenced below.
    ASSERT_TRUE(a->in_memory_root && b->in_memory_root);
    root_a = a->in_memory_root->path();
    workspace_a = a->graph_workspace_path;
    EXPECT_NE(root_a, b->in_memory_root->path());
    EXPECT_NE(workspace_a, b->graph_workspace_path);
    EXPECT_TRUE(root_a.filename().string().starts_with(".tmp"));
    // Four characters of ".tmp" plus six more make ten.
    EXPECT_EQ(root_a.filename().string().size(), 10u);
    EXPECT_NE(a->instance_token, b->instance_token);
    // A clone shares the cells and keeps the directories alive.
    auto clone = std::make_unique<KnotWright>(a->clone());
    // The token marks an instance and its clones: equal here, but different between the two
    // separate engines above. The clock is the exception, as a clone gets its own.
    EXPECT_EQ(clone->instance_token, a->instance_token);
    EXPECT_EQ(clone->runtime_catalog, a->runtime_catalog);
    EXPECT_NE(clone->clock, a->clock);
  }
  // The original and its clone have both gone at the end of the block. The directories go with the
  // last of them, so nothing may remain.
  EXPECT_FALSE(fs::exists(root_a));
  EXPECT_FALSE(fs::exists(workspace_a));
}

TEST(EngineOpenTest, PinnedViewReadsItsOwnGenerationOnly) {
  TempDir dir;
  auto engine = KnotWright::open_with_defaults(dir.path().string());
  ASSERT_TRUE(engine);
  auto pinned = KnotWright::open_project(dir.path(), engine->generation, true, WriteOptions{});
  ASSERT_TRUE(pinned) << pinned.error();
  auto read = pinned->resolve_read_generation();
  ASSERT_TRUE(read);
  // Reads resolve to the generation handed to open_project.
  EXPECT_EQ(read->generation_uuid, engine->generation.generation_uuid);
}

TEST(EngineOpenTest, ClockReadsMicrosecondsSinceTheEpoch) {
  SystemClock clock;
  auto now = clock.now_micros();
  ASSERT_TRUE(now);
  // The floor is 1.6 billion seconds expressed in microseconds, which also checks the unit: a
  // present-day reading in milliseconds would be about a thousand times smaller and fail.
  EXPECT_GT(*now, int64_t{1'600'000'000} * 1'000'000);
}

// The last representable microsecond passes; one second more, or any time before the epoch, fails.
TEST(EngineOpenTest, ClockMicrosecondRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The largest int64 is 9223372036854775807, so the last whole second that fits is 9223372036854.
  const int64_t top_seconds = kMax / 1'000'000;
  // The remaining 775807 microseconds become 775807000 nanoseconds, and 999 more still belong to
  // the same microsecond, since the conversion rounds down.
  const int64_t top_nanos = (kMax % 1'000'000) * 1000 + 999;
  struct Case {
    int64_t seconds;
    int64_t nanos;
    int64_t micros;
    const char* message;  // empty: the call succeeds with `micros`
  };
  // Nanoseconds below a full microsecond are dropped, so 1 second and 999 nanoseconds give
  // 1000000. Adding 1000 nanoseconds to the top value goes one microsecond past the limit. Minus 1
  // second with 999999999 nanoseconds is a single nanosecond before the epoch, and is still
  // refused, not rounded to zero.
  const Case cases[] = {
      {0, 0, 0, ""},
      {1, 999, 1'000'000, ""},
      {top_seconds, top_nanos, kMax, ""},
      {top_seconds + 1, 0, 0, "system clock exceeds microsecond range"},
      {top_seconds, top_nanos + 1000, 0, "system clock exceeds microsecond range"},
      {-1, 999'999'999, 0, "system clock is before Unix epoch"},
  };
  for (const Case& c : cases) {
    const auto got = micros_since_epoch(c.seconds, c.nanos);
    if (std::string_view(c.message).empty()) {
      ASSERT_TRUE(got) << c.seconds;
      EXPECT_EQ(*got, c.micros);
    } else {
      ASSERT_FALSE(got) << c.seconds;
      EXPECT_EQ(got.error().message(), c.message);
      EXPECT_EQ(got.error().code(), "KW_EXECUTION");
    }
  }
}

}  // namespace
}  // namespace kw::api::engine_open_test
