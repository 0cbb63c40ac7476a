#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/adjacency/adjacency_build.h"
#include "storage/adjacency/adjacency_files.h"
#include "storage/catalog/workspace_fixture.h"

namespace kw::storage::adjacency_staged_build_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Dir = AdjacencyDirection;

void write_workspace(const fs::path& root) {
  testing::set_generation(root, 5);
  testing::write_edges(root / "topology" / "edges" / "KNOWS.parquet", {{1, 0, 1}, {2, 1, 2}});
}

size_t csr_files(const fs::path& root) {
  const fs::path dir = adjacency_index_dir(root);
  if (!fs::exists(dir)) return 0;
  size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path() != adjacency_manifest_path(root)) ++count;
  }
  return count;
}

TEST(AdjacencyStagedBuildTest, BuildsIntoTheTargetOnly) {
  TempDir source;
  TempDir target;
  write_workspace(source.path());
  const auto entries = build_adjacency_index(source.path(), target.path(), 7, {});
  ASSERT_TRUE(entries.has_value()) << entries.error();
  EXPECT_EQ(*entries, (std::vector<AdjacencyManifestEntry>{{"KNOWS", Dir::kOut, 5, 7, 2, 2},
                                                           {"KNOWS", Dir::kIn, 5, 7, 3, 2},
                                                           {"_all", Dir::kOut, 5, 7, 2, 2},
                                                           {"_all", Dir::kIn, 5, 7, 3, 2}}));
  EXPECT_EQ(*read_adjacency_manifest(target.path()), *entries);
  EXPECT_FALSE(fs::exists(adjacency_index_dir(source.path())));
}

// The build polls before its work, before each of the four CSR files, after the last one and
// after the manifest; the poll numbered `cancel_at` answers true.
TEST(AdjacencyStagedBuildTest, CancellationStopsAtEachPoint) {
  struct Case {
    int cancel_at;
    bool index_dir;
    size_t files;
    bool manifest;
  };
  const std::vector<Case> cases = {
      {1, false, 0, false}, {2, true, 0, false}, {4, true, 2, false},
      {6, true, 4, false},  {7, true, 4, true},
  };
  for (const auto& c : cases) {
    TempDir source;
    TempDir target;
    write_workspace(source.path());
    int polls = 0;
    const auto entries = build_adjacency_index(source.path(), target.path(), 7,
                                               [&] { return ++polls == c.cancel_at; });
    ASSERT_FALSE(entries.has_value()) << c.cancel_at;
    EXPECT_EQ(entries.error().code(), "KW_CANCELLED");
    EXPECT_EQ(entries.error().message(), "operation was cancelled");
    EXPECT_EQ(fs::exists(adjacency_index_dir(target.path())), c.index_dir) << c.cancel_at;
    EXPECT_EQ(csr_files(target.path()), c.files) << c.cancel_at;
    EXPECT_EQ(fs::exists(adjacency_manifest_path(target.path())), c.manifest) << c.cancel_at;
  }
}

}  // namespace
}  // namespace kw::storage::adjacency_staged_build_test
