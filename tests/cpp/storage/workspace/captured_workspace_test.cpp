#include "storage/workspace/captured_workspace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "storage/project/publication_test_util.h"
#include "storage/workspace/graph_workspace.h"

namespace kw::storage::captured_workspace_test {
namespace {

namespace fs = std::filesystem;
using testing::NewProject;
using testing::TempDir;
using testing::write_file;

// Rewrites the file's bytes in place, keeping its inode and length; the modification time is set
// apart explicitly, as a coarse clock might not move it.
void rewrite_in_place(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const struct timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

// A streamed snapshot is known to be the workspace's content until any file of it changes,
// appears or goes; another digest or length is never taken for it.
TEST(CapturedWorkspaceTest, StreamedSnapshotHoldsUntilAFileChanges) {
  const std::string large((size_t{2} << 20) + 3, 'x');  // copied by the kernel
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool holds;
  };
  const Case cases[] = {
      {"nothing changed", [](const fs::path&) {}, true},
      {"same bytes renamed over a file",
       [](const fs::path& ws) {
         write_file(ws / "n.tmp", "small");
         fs::rename(ws / "n.tmp", ws / "a.bin");
       },
       false},
      {"small file rewritten in place",
       [](const fs::path& ws) { rewrite_in_place(ws / "a.bin", "SMALL"); }, false},
      {"large file rewritten in place",
       [&](const fs::path& ws) {
         rewrite_in_place(ws / "d" / "b.bin", std::string(large.size(), 'y'));
       },
       false},
      {"file added", [](const fs::path& ws) { write_file(ws / "d" / "c.bin", ""); }, false},
      {"file removed", [](const fs::path& ws) { fs::remove(ws / "a.bin"); }, false},
      {"working file added", [](const fs::path& ws) { write_file(ws / ".lock", "x"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewProject f;
    TempDir workspace;
    write_file(workspace.path() / "a.bin", "small");
    write_file(workspace.path() / "d" / "b.bin", large);
    auto streamed = stream_graph_workspace_snapshot(workspace.path(), f.root);
    ASSERT_TRUE(streamed) << streamed.error();
    const Sha256Digest digest = participant_content_digest(*streamed);
    const uint64_t length = participant_byte_length(*streamed);
    EXPECT_TRUE(workspace_holds_snapshot(workspace.path(), digest, length));
    Sha256Digest other = digest;
    other[0] ^= 1;
    EXPECT_FALSE(workspace_holds_snapshot(workspace.path(), other, length));
    EXPECT_FALSE(workspace_holds_snapshot(workspace.path(), digest, length + 1));
    c.change(workspace.path());
    EXPECT_EQ(workspace_holds_snapshot(workspace.path(), digest, length), c.holds);
  }
}

}  // namespace
}  // namespace kw::storage::captured_workspace_test
