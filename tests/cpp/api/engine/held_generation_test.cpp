#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <set>
#include <string>

#include "api/engine/engine.h"
#include "api/engine/engine_test_util.h"
#include "api/query/statement_entry.h"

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

}  // namespace
}  // namespace kw::api::held_generation_test
