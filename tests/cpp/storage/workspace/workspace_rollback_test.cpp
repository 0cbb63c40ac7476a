#include "storage/workspace/workspace_rollback.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <arrow/api.h>
#include <sys/stat.h>

#include "storage/catalog/decoded_file_cache.h"
#include "storage/project/reclaim_removal.h"
#include "storage/project/project_test_util.h"

namespace kw::storage::workspace_rollback_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::files_under;
using testing::write_file;

// The way the graph's writers change a file: a new file renamed over the old name.
void replace_file(const fs::path& path, const std::string& bytes) {
  write_file(path.string() + ".new", bytes);
  fs::rename(path.string() + ".new", path);
}

void fill(const fs::path& root) {
  write_file(root / "topology" / "nodes.parquet", std::string("\0nodes\x01", 7));
  write_file(root / "topology" / "props" / "Person.parquet", "people");
  write_file(root / "runtime_catalog.parquet", "catalog");
}

TEST(WorkspaceRollbackTest, RestoresTheCapturedFilesByteForByte) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"replaced file",
       [](const fs::path& w) { replace_file(w / "runtime_catalog.parquet", "v2"); }},
      {"removed file", [](const fs::path& w) { fs::remove(w / "topology" / "nodes.parquet"); }},
      {"new file and directory",
       [](const fs::path& w) { write_file(w / "adjacency" / "csr" / "KNOWS.arrow", "csr"); }},
      {"removed directory", [](const fs::path& w) { fs::remove_all(w / "topology"); }},
      {"working files", [](const fs::path& w) {
         write_file(w / "writer.lock", "lock");
         write_file(w / "topology" / ".kw-stage-1", "stage");
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fill(dir.path());
    const auto before = files_under(dir.path());
    auto rollback = WorkspaceRollback::capture(dir.path());
    ASSERT_TRUE(rollback) << c.name << ": " << rollback.error();
    EXPECT_EQ(files_under(dir.path()), before) << c.name;  // capturing changes nothing
    c.change(dir.path());
    ASSERT_TRUE(rollback->restore(dir.path())) << c.name;
    EXPECT_EQ(files_under(dir.path()), before) << c.name;
    // A second failure of the same write restores the same files again.
    c.change(dir.path());
    ASSERT_TRUE(rollback->restore(dir.path())) << c.name;
    EXPECT_EQ(files_under(dir.path()), before) << c.name;
  }
}

// A file rewritten in place would have taken its rollback copy with it: the restore says so and
// leaves the workspace as it found it instead of restoring a mixture.
TEST(WorkspaceRollbackTest, AFileRewrittenInPlaceFailsTheRestore) {
  TempDir dir;
  fill(dir.path());
  auto rollback = WorkspaceRollback::capture(dir.path());
  ASSERT_TRUE(rollback);
  std::ofstream(dir.path() / "runtime_catalog.parquet", std::ios::binary | std::ios::trunc)
      << "rewritten";
  write_file(dir.path() / "added", "new");
  const auto changed = files_under(dir.path());
  auto restored = rollback->restore(dir.path());
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(),
            "graph workspace file was rewritten in place: runtime_catalog.parquet");
  EXPECT_EQ(files_under(dir.path()), changed);
}

TEST(WorkspaceRollbackTest, RefusesSymbolicLinksAndRemovesItsCopy) {
  TempDir dir;
  fill(dir.path());
  ASSERT_EQ(::symlink("/etc/hostname", (dir.path() / "topology" / "link").c_str()), 0);
  auto rollback = WorkspaceRollback::capture(dir.path());
  ASSERT_FALSE(rollback);
  EXPECT_EQ(rollback.error().message(), "graph workspace contains a symbolic link");

  fs::remove(dir.path() / "topology" / "link");
  fs::path copy;
  {
    auto taken = WorkspaceRollback::capture(dir.path());
    ASSERT_TRUE(taken);
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
      const auto name = entry.path().filename().string();
      if (name.starts_with("knotwright-graph-rollback-") &&
          fs::exists(entry.path() / "runtime_catalog.parquet") &&
          fs::equivalent(entry.path() / "runtime_catalog.parquet",
                         dir.path() / "runtime_catalog.parquet")) {
        copy = entry.path();
      }
    }
    ASSERT_FALSE(copy.empty());
  }
  EXPECT_FALSE(fs::exists(copy / "runtime_catalog.parquet"));
  // The copies' last names go on the removal helper.
  wait_for_reclaim_removals();
  EXPECT_EQ(fs::hard_link_count(dir.path() / "runtime_catalog.parquet"), 1u);
  EXPECT_EQ(files_under(copy).size(), 0u);
}

// A released copy whose removal is still queued stands in no later rollback's way, and its
// removal takes nothing the later rollback linked under the same names.
TEST(WorkspaceRollbackTest, ACopyReleasedButNotYetRemovedLeavesTheNextRollbackWhole) {
  TempDir dir;
  fill(dir.path());
  std::map<std::string, std::string> second_state;
  {
    const ScopedReclaimRemovalsDeferred deferred;
    {
      auto first = WorkspaceRollback::capture(dir.path());
      ASSERT_TRUE(first) << first.error();
      replace_file(dir.path() / "runtime_catalog.parquet", "v2");
    }
    second_state = files_under(dir.path());
    auto second = WorkspaceRollback::capture(dir.path());
    ASSERT_TRUE(second) << second.error();
    replace_file(dir.path() / "runtime_catalog.parquet", "v3");
    fs::remove(dir.path() / "topology" / "nodes.parquet");
    wait_for_reclaim_removals();
    ASSERT_TRUE(second->restore(dir.path())) << "restore after the first copy's removal";
    EXPECT_EQ(files_under(dir.path()), second_state);
  }
  wait_for_reclaim_removals();
  EXPECT_EQ(fs::hard_link_count(dir.path() / "runtime_catalog.parquet"), 1u);
}

// The copies of a process share one directory; a rollback taken while another is held (a write
// inside a composite one) gets a directory of its own, and each restores what it captured.
TEST(WorkspaceRollbackTest, ARollbackTakenWhileAnotherIsHeldRestoresItsOwnFiles) {
  TempDir dir;
  fill(dir.path());
  const auto first_state = files_under(dir.path());
  std::optional<WorkspaceRollback> outer;
  {
    auto taken = WorkspaceRollback::capture(dir.path());
    ASSERT_TRUE(taken) << taken.error();
    outer.emplace(std::move(*taken));
  }
  replace_file(dir.path() / "runtime_catalog.parquet", "v2");
  const auto second_state = files_under(dir.path());
  {
    auto inner = WorkspaceRollback::capture(dir.path());
    ASSERT_TRUE(inner) << inner.error();
    replace_file(dir.path() / "runtime_catalog.parquet", "v3");
    fs::remove(dir.path() / "topology" / "nodes.parquet");
    ASSERT_TRUE(inner->restore(dir.path()));
    EXPECT_EQ(files_under(dir.path()), second_state);
  }
  ASSERT_TRUE(outer->restore(dir.path()));
  EXPECT_EQ(files_under(dir.path()), first_state);
  // Released, the shared directory serves the next rollback again, also where a directory
  // stands in it under the name of a file this workspace has (another workspace's layout).
  fs::path shared;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("knotwright-graph-rollback-") && !name.ends_with(".kw-owner") &&
        fs::exists(entry.path() / "runtime_catalog.parquet") &&
        fs::equivalent(entry.path() / "runtime_catalog.parquet",
                       dir.path() / "runtime_catalog.parquet")) {
      shared = entry.path();
    }
  }
  ASSERT_FALSE(shared.empty());
  outer.reset();
  fs::create_directories(shared / "runtime_catalog.parquet" / "inner");
  auto next = WorkspaceRollback::capture(dir.path());
  ASSERT_TRUE(next) << next.error();
  replace_file(dir.path() / "runtime_catalog.parquet", "v4");
  ASSERT_TRUE(next->restore(dir.path()));
  EXPECT_EQ(files_under(dir.path()), first_state);
  { const WorkspaceRollback released = std::move(*next); }
  // A file an earlier rollback left there under a name this workspace uses is replaced, not
  // restored in place of the captured one.
  fs::remove_all(shared / "runtime_catalog.parquet");
  write_file(shared / "topology" / "nodes.parquet", "stale");
  auto over_stale = WorkspaceRollback::capture(dir.path());
  ASSERT_TRUE(over_stale) << over_stale.error();
  fs::remove(dir.path() / "topology" / "nodes.parquet");
  ASSERT_TRUE(over_stale->restore(dir.path()));
  EXPECT_EQ(files_under(dir.path()), first_state);
}

// Taking and dropping a rollback links and unlinks every file, which moves only their change
// times: what was decoded of a file the write leaves in place is still found after it, and a
// file the write replaced is decoded afresh.
TEST(WorkspaceRollbackTest, DecodedFilesLeftInPlaceOutliveTheRollback) {
  TempDir dir;
  fill(dir.path());
  const fs::path kept = dir.path() / "topology" / "nodes.parquet";
  const fs::path replaced = dir.path() / "runtime_catalog.parquet";
  // Keyed as the readers key what they decode.
  const auto identity_of = [](const fs::path& path) {
    const auto identity = regular_file_identity(path);
    EXPECT_TRUE(identity.has_value()) << path;
    return identity.value_or(FileIdentity{});
  };
  auto& cache = DecodedFileCache::shared();
  const auto schema = arrow::schema({arrow::field("n", arrow::int64())});
  const BatchList batches{arrow::RecordBatch::MakeEmpty(schema).ValueOrDie()};
  for (const fs::path& path : {kept, replaced}) cache.keep(identity_of(path), batches);
  FileIdentity column_set = identity_of(kept);
  column_set.path += std::string(1, '\0') + "n";
  cache.keep(column_set, batches);
  {
    auto rollback = WorkspaceRollback::capture(dir.path());
    ASSERT_TRUE(rollback.has_value()) << rollback.error();
    EXPECT_TRUE(cache.find(identity_of(kept)).has_value());
    replace_file(replaced, "v2");
  }
  EXPECT_TRUE(cache.find(identity_of(kept)).has_value());
  column_set = identity_of(kept);
  column_set.path += std::string(1, '\0') + "n";
  EXPECT_TRUE(cache.find(column_set).has_value());
  EXPECT_FALSE(cache.find(identity_of(replaced)).has_value());
  // A file rewritten in place (another size) is not taken for the one decoded before.
  FileIdentity before = identity_of(kept);
  cache.keep(before, batches);
  write_file(kept, "other bytes");
  EXPECT_FALSE(cache.find(identity_of(kept)).has_value());
}

}  // namespace
}  // namespace kw::storage::workspace_rollback_test
