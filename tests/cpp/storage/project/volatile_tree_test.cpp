// Flushes are skipped inside a held volatile tree only: never beside it, never once it is
// released, and a publication there still passes every step of the fault seam.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "storage/project/file_io.h"
#include "storage/project/publication_test_util.h"
#include "storage/vectors/vector_store.h"

namespace kw::storage::volatile_tree_test {
namespace {

namespace fs = std::filesystem;
using testing::NewProject;

TEST(VolatileTreeTest, OnlyPathsInsideAHeldTreeSkipTheirFlush) {
  struct Case {
    const char* path;
    bool durable;
  };
  const Case cases[] = {
      {"/scratch/.tmpAbc123", false},
      {"/scratch/.tmpAbc123/generations/g/manifest.json", false},
      {"/scratch/.tmpAbc1234/CURRENT", true},  // a sibling whose name extends the root's
      {"/scratch/.tmpAbc12", true},
      {"/scratch", true},
      {"/elsewhere/.tmpAbc123/CURRENT", true},
      {"scratch/.tmpAbc123/CURRENT", true},
  };
  for (const char* root : {"/scratch/.tmpAbc123", "/scratch/.tmpAbc123/"}) {
    SCOPED_TRACE(root);
    {
      const VolatileTree held(root);
      for (const Case& c : cases) {
        EXPECT_EQ(durable_path(c.path), c.durable) << c.path;
      }
    }
    for (const Case& c : cases) EXPECT_TRUE(durable_path(c.path)) << c.path;
  }
  // Two holders of one tree: it stays volatile until both are gone.
  auto first = std::make_unique<VolatileTree>("/scratch/.tmpTwice");
  {
    const VolatileTree second("/scratch/.tmpTwice");
  }
  EXPECT_FALSE(durable_path("/scratch/.tmpTwice/x"));
  first.reset();
  EXPECT_TRUE(durable_path("/scratch/.tmpTwice/x"));
}

// Whether a flush reached the kernel is told by a descriptor that cannot be flushed: a pipe
// (or a fifo opened by path) fails fsync with EINVAL and sync_file_range with ESPIPE, so a flush
// that was skipped succeeds and one that was made fails.
TEST(VolatileTreeTest, FlushesReachTheDiskOnlyOutsideAHeldTree) {
  struct Case {
    const char* name;
    // The errno the flush of `path` ended with, 0 for none.
    std::function<int(int pipe, const fs::path& path)> flush;
    int refused;
  };
  const Case cases[] = {
      {"fsync_file",
       [](int pipe, const fs::path& path) {
         const auto s = fsync_file(pipe, path);
         return s ? 0 : s.error().code;
       },
       EINVAL},
      {"flush_to_disk",
       [](int pipe, const fs::path& path) {
         const auto s = flush_to_disk(pipe, path);
         return s ? 0 : s.error().code;
       },
       EINVAL},
      {"start_writeback",
       // Only a hint, so it reports nothing: what the call left in errno shows whether it ran.
       [](int pipe, const fs::path& path) {
         errno = 0;
         start_writeback(pipe, path);
         return errno;
       },
       ESPIPE},
      {"sync_vector_snapshot",
       [](int, const fs::path& path) {
         if (::mkfifo(path.c_str(), 0600) != 0) return -1;
         return sync_vector_snapshot(path) ? 0 : EINVAL;
       },
       EINVAL},
  };
  testing::TempDir dir;
  const fs::path held = dir.path() / "volatile";
  const fs::path beside = dir.path() / "durable";
  fs::create_directories(held);
  fs::create_directories(beside);
  const VolatileTree tree(held);
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.flush(pipe[1], held / c.name), 0);
    EXPECT_EQ(c.flush(pipe[1], beside / c.name), c.refused);
  }
  ::close(pipe[0]);
  ::close(pipe[1]);
}

TEST(VolatileTreeTest, APublicationInAVolatileTreeStillMeetsEveryFlushStep) {
  std::vector<std::string> seen[2];
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "volatile" : "durable");
    NewProject f;
    std::optional<VolatileTree> tree;
    if (held) tree.emplace(f.root);
    PublicationRequest request = testing::carried_plus_knowledge_request(f.root);
    {
      const ScopedIoFaultHook hook(
          [&](std::string_view kind, const fs::path& path) -> std::optional<IoError> {
            if (kind == "fsync" || kind == "sync_dir") {
              seen[held].push_back(std::string(kind) + " " +
                                   path.lexically_relative(f.root).string());
            }
            return std::nullopt;
          });
      auto published = testing::publish_request(f.root, request);
      ASSERT_TRUE(published) << published.error();
    }
    auto reopened = open_project_current(f.root);
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ(reopened->generation_uuid, request.generation_uuid);
    // A flush step that fails still fails the publication in a volatile tree.
    if (held) {
      request.transaction_uuid = Uuid::new_v7();
      request.generation_uuid = Uuid::new_v7();
      reopened = GenerationHandle{};
      const ScopedIoFaultHook hook(
          [&](std::string_view kind, const fs::path&) -> std::optional<IoError> {
            if (kind == "fsync") return IoError::from_errno(EIO);
            return std::nullopt;
          });
      EXPECT_FALSE(testing::publish_request(f.root, request));
    }
  }
  // Names differ by generation and transaction: the steps are compared by kind and count.
  const auto kinds = [](const std::vector<std::string>& steps) {
    std::vector<std::string> out;
    for (const auto& s : steps) out.push_back(s.substr(0, s.find(' ')));
    return out;
  };
  EXPECT_FALSE(seen[0].empty());
  EXPECT_EQ(kinds(seen[1]), kinds(seen[0]));
}

}  // namespace
}  // namespace kw::storage::volatile_tree_test
