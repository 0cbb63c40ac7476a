#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "storage/project/publication_test_util.h"
#include "storage/workspace/graph_workspace.h"

namespace kw::storage::graph_snapshot_ahead_test {
namespace {

namespace fs = std::filesystem;
using testing::NewProject;
using testing::TempDir;
using testing::files_under;
using testing::read_file;
using testing::write_file;

// Large enough to be copied by the kernel and hashed from the source beside the copy.
const std::string kLarge(size_t{2} << 20, 'e');
const std::string kIndex(size_t{1} << 20, 'i');

// A workspace with files before, beside and after the index directory, and an index of an
// earlier build that the new one replaces.
void write_workspace(const fs::path& ws) {
  write_file(ws / "edge_properties" / "KNOWS.parquet", kLarge);
  write_file(ws / "a.bin", "small");
  write_file(ws / "indexes" / "adjacency" / "old.csr", "earlier index");
  write_file(ws / "indexes" / "text" / "t.bin", "text index");
  write_file(ws / "topology" / "edges" / "_exploratory.parquet", kLarge + "tail");
}

const std::vector<GraphSnapshotAhead::PromisedFile> kPromised = {
    {"indexes/adjacency/KNOWS.in.csr", kIndex.size()},
    {"indexes/adjacency/index_manifest.parquet", 8},
};

// The new index in the workspace's place, as the build's directory is renamed in.
void place_index(const fs::path& ws) {
  fs::remove_all(ws / "indexes" / "adjacency");
  write_file(ws / "indexes" / "adjacency" / "KNOWS.in.csr", kIndex);
  write_file(ws / "indexes" / "adjacency" / "index_manifest.parquet", "manifest");
}

// Rewrites the file's bytes in place, keeping its inode and length, its modification time moved
// apart explicitly.
void rewrite_in_place(const fs::path& path, char byte) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, &byte, 1, 0), 1);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const struct timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

// A snapshot streamed while the index is made is the one the finished workspace streams, byte
// for byte; whatever moved between its start and its taking (a file it read changed in place, a
// promised file of another length, a file added or kept where the index was) makes it give
// nothing, and the snapshot is then streamed again.
TEST(GraphSnapshotAheadTest, TakenOnlyWhenTheWorkspaceHoldsWhatItStreamed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> after;  // once the index is in place
    bool taken;
  };
  const std::vector<Case> cases = {
      {"the index placed as promised", [](const fs::path&) {}, true},
      {"a file streamed before the index rewritten in place",
       [](const fs::path& ws) { rewrite_in_place(ws / "edge_properties" / "KNOWS.parquet", 'x'); },
       false},
      {"a file after the index rewritten in place",
       [](const fs::path& ws) {
         rewrite_in_place(ws / "topology" / "edges" / "_exploratory.parquet", 'x');
       },
       false},
      {"a promised file of another length",
       [](const fs::path& ws) {
         write_file(ws / "indexes" / "adjacency" / "index_manifest.parquet", "longer manifest");
       },
       false},
      {"a file added",
       [](const fs::path& ws) { write_file(ws / "indexes" / "adjacency" / "extra", ""); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewProject f;
    TempDir workspace;
    const fs::path& ws = workspace.path();
    write_workspace(ws);
    auto ahead = GraphSnapshotAhead::start(ws, f.root, "indexes/adjacency", kPromised, 0);
    ASSERT_TRUE(ahead.has_value()) << ahead.error();
    ASSERT_NE(*ahead, nullptr);
    place_index(ws);
    c.after(ws);
    (*ahead)->release_promised();
    auto taken = (*ahead)->take(ws);
    ASSERT_EQ(taken.has_value(), c.taken);
    auto streamed = stream_graph_workspace_snapshot(ws, f.root);
    ASSERT_TRUE(streamed.has_value()) << streamed.error();
    if (c.taken) {
      EXPECT_EQ(taken->content_sha256, streamed->content_sha256);
      EXPECT_EQ(taken->row_count, streamed->row_count);
      EXPECT_EQ(read_file(taken->streamed_file->path()),
                read_file(streamed->streamed_file->path()));
    }
  }
}

// An ahead stream dropped before its files came (the build failed or was cancelled) ends and
// leaves nothing in the project; one with too little ahead of the promised files never starts.
TEST(GraphSnapshotAheadTest, DroppedOrNotWorthItLeavesNothing) {
  NewProject f;
  TempDir workspace;
  write_workspace(workspace.path());
  const auto before = files_under(f.root);
  {
    auto ahead = GraphSnapshotAhead::start(workspace.path(), f.root, "indexes/adjacency",
                                           kPromised, 0);
    ASSERT_TRUE(ahead.has_value()) << ahead.error();
    ASSERT_NE(*ahead, nullptr);
  }
  EXPECT_EQ(files_under(f.root), before);
  auto unstarted = GraphSnapshotAhead::start(workspace.path(), f.root, "indexes/adjacency",
                                             kPromised, kLarge.size() + 6);
  ASSERT_TRUE(unstarted.has_value()) << unstarted.error();
  EXPECT_EQ(*unstarted, nullptr);
  EXPECT_EQ(files_under(f.root), before);
}

}  // namespace
}  // namespace kw::storage::graph_snapshot_ahead_test
