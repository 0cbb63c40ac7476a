#include "storage/topology/pending_view.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "storage/topology/test_workspace.h"
#include "storage/topology/workspace_files.h"
#include "storage/workspace/workspace_rollback.h"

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
    // Inside the workspace, so that reclaiming it reclaims the view.
    EXPECT_EQ(view_path.parent_path(), ws / ".kw-pending-views");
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

TEST(PendingWorkspaceView, RefusesAStagedFileOutsideTheWorkspaceAndShowsNoOtherView) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  write_file(ws / "topology/nodes.parquet", "nodes0");
  // A view a process that shared the workspace left: no table of the graph, nor of the next view.
  const fs::path left = ws / ".kw-pending-views/1.0";
  write_file(left / "topology/nodes.parquet", "from a process that died");
  write_file(dir.path() / "elsewhere.tmp", "x");
  {
    StagedList staged;
    staged.push_back({dir.path() / "elsewhere.tmp", dir.path() / "elsewhere.parquet"});
    auto view = PendingWorkspaceView::open(ws, staged);
    ASSERT_FALSE(view);
    EXPECT_NE(view.error().message().find("outside the workspace"), std::string::npos);
    // The refused view's directory went; the other is not this process's to remove.
    EXPECT_EQ(std::distance(fs::directory_iterator(ws / ".kw-pending-views"),
                            fs::directory_iterator()),
              1);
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
  // The last view takes the directory that held them along.
  EXPECT_FALSE(fs::exists(pending_view_path(ws)));
}

// A view lists nothing beside the workspace: what lies there, views of the old layout included,
// is left as it is.
TEST(PendingWorkspaceView, OpeningLeavesWhatLiesBesideTheWorkspaceAlone) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  write_file(ws / "topology/nodes.parquet", "nodes0");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string names[] = {"ws.pending." + std::to_string(child) + ".3", "ws.pending",
                               "other.pending." + std::to_string(child) + ".1"};
  for (const auto& name : names) write_file(dir.path() / name / "leftover.parquet", "left");
  auto view = PendingWorkspaceView::open(ws, StagedList{});
  ASSERT_TRUE(view) << view.error();
  for (const auto& name : names) {
    EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
    EXPECT_FALSE(is_pending_view_of(ws, dir.path() / name)) << name;
  }
  struct Case {
    fs::path path;
    bool view;
  };
  const Case cases[] = {
      {(*view)->path(), true},
      {ws / ".kw-pending-views" / (std::to_string(child) + ".3"), true},
      {ws / ".kw-pending-views" / "x.1", false},
      {ws / ".kw-pending-views" / "1.", false},
      {ws / ".kw-pending-views", false},
      {dir.path() / "other/.kw-pending-views/1.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_pending_view_of(ws, c.path), c.view) << c.path;
}

// The walks of a workspace's files (its snapshot, digest and the rollback's links) pass an open
// view by: a rollback taken while one is open puts back the graph and no view.
TEST(PendingWorkspaceView, AWalkOfTheWorkspaceLeavesOpenViewsOut) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  write_file(ws / "topology/nodes.parquet", "nodes0");
  write_file(ws / "properties/P.parquet", "p0");
  write_file(ws / "properties/P.parquet.Zz99zz.tmp", "p1");
  const auto before = workspace_files(ws);
  StagedList staged;
  staged.push_back({ws / "properties/P.parquet.Zz99zz.tmp", ws / "properties/P.parquet"});
  auto view = PendingWorkspaceView::open(ws, staged);
  ASSERT_TRUE(view) << view.error();
  std::vector<fs::path> walked;
  ASSERT_TRUE(collect_graph_workspace_files(ws, walked));
  EXPECT_EQ(walked, (std::vector<fs::path>{ws / "properties/P.parquet",
                                           ws / "properties/P.parquet.Zz99zz.tmp",
                                           ws / "topology/nodes.parquet"}));
  auto rollback = WorkspaceRollback::capture(ws);
  ASSERT_TRUE(rollback) << rollback.error();
  view->reset();
  staged.release();
  ASSERT_TRUE(rollback->restore(ws));
  EXPECT_EQ(workspace_files(ws), before);
  EXPECT_FALSE(fs::exists(pending_view_path(ws)));
}

}  // namespace
}  // namespace kw::storage::testing::pending_view_test
