#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "api/engine/engine.h"
#include "api/engine/engine_test_util.h"
#include "api/query/statement_entry.h"
#include "storage/project/generation_handle.h"

namespace kw::api::held_generation_test {
namespace {

namespace fs = std::filesystem;
using testing::current_generation;
using testing::engine_generation;
using testing::TempDir;

std::set<std::string> generations(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(root / "generations")) {
    out.insert(entry.path().filename().string());
  }
  return out;
}

// Whether anything, in this process or another, holds a lease on the generation.
bool leased(const fs::path& root, const Uuid& uuid) {
  const fs::path lease = root / "generations" / uuid.to_string() / "lease.lock";
  const int fd = ::open(lease.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return !free;
}

// Writes through the engine and its clone in turn move the one lease they share to each
// generation published, so the generation left behind is free for the next reclaim.
TEST(HeldGenerationTest, TheLeaseFollowsEachWriteOfTheEngineAndItsClones) {
  TempDir dir;
  ScopedStatementDriver driver(testing::marker_driver());
  for (const uint32_t keep : {1u, 2u, 5u}) {
    const fs::path root = dir.path() / ("keep-" + std::to_string(keep));
    fs::create_directories(root);
    WriteOptions options;
    options.keep_generations = keep;
    auto engine = KnotWright::open(root.string(), options);
    ASSERT_TRUE(engine) << engine.error();
    const KnotWright clone = engine->clone();
    ASSERT_TRUE(engine->held_generation);
    EXPECT_EQ(clone.held_generation, engine->held_generation);
    EXPECT_FALSE(engine->generation.lease);
    const Uuid opened = engine_generation(*engine);
    EXPECT_TRUE(leased(root, opened));
    Uuid previous = opened;
    for (int i = 0; i < 8; ++i) {
      const KnotWright& writer = i % 2 == 0 ? clone : *engine;
      ASSERT_TRUE(execute(writer, "CREATE (n:A)")) << keep << " " << i;
      const Uuid now = current_generation(root);
      EXPECT_EQ(engine_generation(*engine), now);
      EXPECT_EQ(engine->held_generation->uuid(), now);
      EXPECT_TRUE(leased(root, now));
      EXPECT_FALSE(leased(root, previous)) << keep << " " << i;
      // The chain so far: the generation opened on and one per write.
      const size_t chain = static_cast<size_t>(i) + 2;
      EXPECT_EQ(generations(root).size(), std::min<size_t>(keep, chain)) << keep << " " << i;
      previous = now;
    }
    EXPECT_FALSE(generations(root).contains(opened.to_string()));
  }
}

// A pinned engine keeps the lease of its own generation however the project moves on.
TEST(HeldGenerationTest, APinnedEngineKeepsItsGeneration) {
  TempDir dir;
  ScopedStatementDriver driver(testing::marker_driver());
  auto engine = KnotWright::open_with_defaults(dir.path().string());
  ASSERT_TRUE(engine) << engine.error();
  ASSERT_TRUE(execute(*engine, "CREATE (n:A)"));
  auto handle = storage::resolve_current_generation(dir.path());
  ASSERT_TRUE(handle) << handle.error();
  const Uuid seen = handle->generation_uuid;
  auto pinned = KnotWright::open_project(dir.path(), std::move(*handle), true, WriteOptions{});
  ASSERT_TRUE(pinned) << pinned.error();
  EXPECT_FALSE(pinned->held_generation);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(execute(*engine, "CREATE (n:A)"));
  EXPECT_TRUE(generations(dir.path()).contains(seen.to_string()));
  EXPECT_TRUE(leased(dir.path(), seen));
  {
    auto read = pinned->resolve_read_generation();
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->generation_uuid, seen);
    EXPECT_EQ(engine_generation(*pinned), seen);
  }
  pinned = fail(KwError::storage("dropped"));
  ASSERT_TRUE(execute(*engine, "CREATE (n:A)"));
  EXPECT_FALSE(generations(dir.path()).contains(seen.to_string()));
}

std::string parent_of(const fs::path& root, const Uuid& uuid) {
  auto manifest = storage::read_bounded_file(
      root / "generations" / uuid.to_string() / "manifest.json", 1 << 22);
  EXPECT_TRUE(manifest);
  const std::string key = "\"parent_generation_uuid\":\"";
  const size_t at = manifest ? manifest->find(key) : std::string::npos;
  return at == std::string::npos ? "" : manifest->substr(at + key.size(), 36);
}

// An engine builds its next write on the generation it holds only while CURRENT names it: a
// write of another engine in between makes the stale one fail as before, with nothing changed,
// and the writer that is current goes on from its own generation.
TEST(HeldGenerationTest, AWriteOfAnotherEngineInBetweenIsSeen) {
  TempDir dir;
  ScopedStatementDriver driver(testing::marker_driver());
  auto first = KnotWright::open(dir.path().string(), WriteOptions{});
  ASSERT_TRUE(first) << first.error();
  auto second = KnotWright::open(dir.path().string(), WriteOptions{});
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(execute(*first, "CREATE (n:A)"));
  const Uuid by_first = current_generation(dir.path());
  const storage::GenerationHandle held = first->held_generation->handle();
  EXPECT_EQ(held.generation_uuid, by_first);
  EXPECT_TRUE(held.manifest);
  EXPECT_TRUE(held.lease);

  const Uuid stale = engine_generation(*second);
  auto refused = execute(*second, "CREATE (n:B)");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), testing::kGenerationChanged);
  EXPECT_EQ(engine_generation(*second), stale);
  EXPECT_EQ(current_generation(dir.path()), by_first);

  ASSERT_TRUE(execute(*first, "CREATE (n:A)"));
  const Uuid next = current_generation(dir.path());
  EXPECT_NE(next, by_first);
  EXPECT_EQ(parent_of(dir.path(), next), by_first.to_string());
  // Reopened on what the first wrote, the second engine writes on top of it.
  second = KnotWright::open(dir.path().string(), WriteOptions{});
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(execute(*second, "CREATE (n:B)"));
  EXPECT_EQ(parent_of(dir.path(), current_generation(dir.path())), next.to_string());
  refused = execute(*first, "CREATE (n:A)");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), testing::kGenerationChanged);
}

// A generation changed under the engine between two of its writes fails the next write with
// what opening and checking it afresh reports; a change an open accepts lets it through.
TEST(HeldGenerationTest, AGenerationChangedBetweenWritesIsCheckedAfresh) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& generation_dir)> change;
    const char* message;  // none: the write goes through
  };
  const auto link_to_copy = [](const fs::path& path) {
    const fs::path copy = path.parent_path().parent_path() / "graph-copy";
    fs::copy(path, copy, fs::copy_options::recursive);
    fs::remove_all(path);
    fs::create_symlink(copy, path);
  };
  const std::vector<Case> cases = {
      {"an extra participant file",
       [](const fs::path& g) { std::ofstream(g / "participants" / "graph" / "extra.bin") << "x"; },
       "participant inventory does not match the committed manifest"},
      {"a participant directory behind a link",
       [&](const fs::path& g) { link_to_copy(g / "participants" / "graph"); },
       "participant inventory contains a link"},
      {"a manifest byte changed",
       [](const fs::path& g) {
         std::fstream file(g / "manifest.json", std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(1);
         file.write("X", 1);
       },
       "selected generation manifest digest does not match CURRENT"},
      {"lease.lock a directory",
       [](const fs::path& g) {
         fs::remove(g / "lease.lock");
         fs::create_directory(g / "lease.lock");
       },
       "selected generation lease is missing or invalid"},
      {"lease.lock replaced by another file",
       [](const fs::path& g) {
         fs::remove(g / "lease.lock");
         std::ofstream(g / "lease.lock");
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedStatementDriver driver(testing::marker_driver());
    auto engine = KnotWright::open(dir.path().string(), WriteOptions{});
    ASSERT_TRUE(engine) << engine.error();
    ASSERT_TRUE(execute(*engine, "CREATE (n:A)"));
    const Uuid before = current_generation(dir.path());
    c.change(dir.path() / "generations" / before.to_string());
    auto written = execute(*engine, "CREATE (n:A)");
    if (c.message == nullptr) {
      ASSERT_TRUE(written) << written.error();
      const Uuid after = current_generation(dir.path());
      EXPECT_EQ(parent_of(dir.path(), after), before.to_string());
      EXPECT_TRUE(leased(dir.path(), after));
      continue;
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), c.message) << written.error();
    EXPECT_EQ(engine_generation(*engine), before);
  }
}

}  // namespace
}  // namespace kw::api::held_generation_test
