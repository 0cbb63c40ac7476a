#include "storage/topology/pending_view.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "storage/topology/test_workspace.h"
#include "storage/topology/workspace_files.h"

namespace kw::storage::testing::pending_view_test {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(PendingWorkspaceView, ShowsStagedTablesOverTheWorkspaceAndLeavesItAlone) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  write_file(ws / "topology/nodes.parquet", "nodes0");
  write_file(ws / "topology/edges/R.parquet", "r0");
  write_file(ws / "properties/P.parquet", "p0");
  write_file(ws / "indexes/adjacency/manifest.json", "index of the stored graph");
  write_file(ws / "properties/P.parquet.Ab12cd.tmp", "scratch");
  write_file(dir.path() / "outside.parquet", "outside");
  fs::create_symlink(dir.path() / "outside.parquet", ws / "properties/L.parquet");
  write_file(ws / "properties/P.parquet.Zz99zz.tmp", "p1");
  write_file(ws / "topology/edges/S.parquet.Qq11qq.tmp", "s1");
  const auto before = workspace_files(ws);

  StagedList staged;
  staged.push_back({ws / "properties/P.parquet.Zz99zz.tmp", ws / "properties/P.parquet"});
  staged.push_back({ws / "topology/edges/S.parquet.Qq11qq.tmp", ws / "topology/edges/S.parquet"});
  fs::path view_path;
  {
    auto view = PendingWorkspaceView::open(ws, staged);
    ASSERT_TRUE(view) << view.error();
    view_path = (*view)->path();
    EXPECT_TRUE(is_pending_view_of(ws, view_path)) << view_path;
    EXPECT_EQ(view_path.parent_path(), dir.path());
    const std::map<std::string, std::string> expected = {
        {"properties/P.parquet", "p1"},
        {"topology/edges/R.parquet", "r0"},
        {"topology/edges/S.parquet", "s1"},
        {"topology/nodes.parquet", "nodes0"},
    };
    EXPECT_EQ(workspace_files(view_path), expected);
    EXPECT_FALSE(fs::is_symlink(view_path / "properties/L.parquet"));
  }
  EXPECT_FALSE(fs::exists(view_path));
  EXPECT_EQ(workspace_files(ws), before);
  // Dropping the staged list deletes its files; the workspace keeps its own.
  staged.release();
}

TEST(PendingWorkspaceView, RefusesAStagedFileOutsideTheWorkspaceAndReplacesAStaleView) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  write_file(ws / "topology/nodes.parquet", "nodes0");
  write_file(dir.path() / "ws.pending/leftover.parquet", "from a process that died");
  write_file(dir.path() / "elsewhere.tmp", "x");
  {
    StagedList staged;
    staged.push_back({dir.path() / "elsewhere.tmp", dir.path() / "elsewhere.parquet"});
    auto view = PendingWorkspaceView::open(ws, staged);
    ASSERT_FALSE(view);
    EXPECT_NE(view.error().message().find("outside the workspace"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path() / "ws.pending"));
    staged.release();
  }
  auto view = PendingWorkspaceView::open(ws, StagedList{});
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(workspace_files((*view)->path()),
            (std::map<std::string, std::string>{{"topology/nodes.parquet", "nodes0"}}));
}

// A view opened while another is open (a MERGE reads through one of its own inside the view
// its clause reads through) has a directory of its own: closing it leaves the outer one whole.
TEST(PendingWorkspaceView, ViewsOpenAtOnceKeepTheirOwnDirectories) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  write_file(ws / "topology/nodes.parquet", "nodes0");
  auto outer = PendingWorkspaceView::open(ws, StagedList{});
  ASSERT_TRUE(outer) << outer.error();
  const fs::path outer_path = (*outer)->path();
  fs::path inner_path;
  {
    auto inner = PendingWorkspaceView::open(ws, StagedList{});
    ASSERT_TRUE(inner) << inner.error();
    inner_path = (*inner)->path();
    EXPECT_NE(inner_path, outer_path);
    EXPECT_EQ(workspace_files(outer_path),
              (std::map<std::string, std::string>{{"topology/nodes.parquet", "nodes0"}}));
  }
  EXPECT_FALSE(fs::exists(inner_path));
  EXPECT_EQ(workspace_files(outer_path),
            (std::map<std::string, std::string>{{"topology/nodes.parquet", "nodes0"}}));
  outer->reset();
  EXPECT_FALSE(fs::exists(outer_path));
}

// What a process that died left is removed when the next view opens; a live process's view and
// names that are no view are left alone.
TEST(PendingWorkspaceView, OpeningSweepsTheViewsOfDeadProcessesOnly) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  write_file(ws / "topology/nodes.parquet", "nodes0");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = "ws.pending." + std::to_string(child) + ".3";
  const std::string live = "ws.pending." + std::to_string(::getppid()) + ".0";
  struct Case {
    std::string name;
    bool swept;
  };
  const Case cases[] = {
      {dead, true},
      {"ws.pending", true},
      {live, false},
      {"ws.pending.x.1", false},
      {"ws.pendingx." + std::to_string(child) + ".1", false},
      {"other.pending." + std::to_string(child) + ".1", false},
  };
  for (const auto& c : cases) write_file(dir.path() / c.name / "leftover.parquet", "left");
  auto view = PendingWorkspaceView::open(ws, StagedList{});
  ASSERT_TRUE(view) << view.error();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.path() / c.name), !c.swept) << c.name;
  EXPECT_TRUE(is_pending_view_of(ws, dir.path() / dead));
  EXPECT_FALSE(is_pending_view_of(ws, dir.path() / "ws.pending.x.1"));
}

}  // namespace
}  // namespace kw::storage::testing::pending_view_test
