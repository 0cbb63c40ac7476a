/*
 * Exercises the inspect, rebuild and label verbs on real engines, then the text form of validation
 * issues. The rebuild tests redirect the temporary directory before they open an engine, so its
 * workspace and any staging directories land in a private root that can be listed afterwards.
 * Success is judged by the generation moving on, and refusal by the manifest and the engine's
 * generation staying put.
 */
#include "api/engine/adjacency_verbs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/engine/engine_test_util.h"
#include "api/query/statement_entry.h"
#include "storage/adjacency/adjacency_files.h"

namespace kw::api::adjacency_verbs_test {
namespace {

namespace fs = std::filesystem;
using testing::current_generation;
using testing::engine_generation;
using testing::TempDir;

TEST(AdjacencyVerbsTest, InspectionOfAnUnbuiltIndexCarriesTheEngineGeneration) {
  TempDir dir;
  auto engine = KnotWright::open(dir.path().string(), WriteOptions{});
  ASSERT_TRUE(engine) << engine.error();
  auto report = inspect_adjacency(*engine);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(storage::freshness_state_name(report->artifact.state), "missing");
  ASSERT_TRUE(report->artifact.reason.has_value());
  EXPECT_EQ(storage::freshness_reason_name(*report->artifact.reason), "not_built");
  // Even with no index to describe, the report names the generation it was made against, here the
  // one the engine holds.
  EXPECT_EQ(report->project_generation_uuid, engine_generation(*engine));
}

// Workspaces live under the temporary directory; a private one keeps other processes' staging
// directories out of sight.
class ScopedTempRoot final {
 public:
  ScopedTempRoot() {
    // The old value is copied into a string before setenv runs, since the pointer from getenv may
    // not outlive a change to the environment.
    if (const char* old = std::getenv("TMPDIR")) previous_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  // An unset variable is put back as unset, not as an empty string, which is why previous_ is
  // optional. This body runs before dir_ is destroyed, so TMPDIR no longer names the directory
  // when its owner goes.
  ~ScopedTempRoot() {
    if (previous_) {
      ::setenv("TMPDIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // A copy would restore the variable a second time, possibly while another scope still relies on
  // its own value.
  ScopedTempRoot(const ScopedTempRoot&) = delete;
  ScopedTempRoot& operator=(const ScopedTempRoot&) = delete;

 private:
  // Members are built before the constructor body, so the directory exists by the time its path
  // goes into TMPDIR.
  TempDir dir_;
  std::optional<std::string> previous_;
};

// Staging and backup directories left beside the workspace.
std::vector<std::string> leftovers(const KnotWright& engine) {
  std::vector<std::string> out;
  // Looks at the workspace's siblings only, without descending. The result means something only
  // under a ScopedTempRoot, because a shared parent could hold another process's directories with
  // the same prefix.
  for (const auto& entry : fs::directory_iterator(engine.graph_workspace_path.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".knotwright-adjacency-")) out.push_back(name);
  }
  return out;
}

TEST(AdjacencyVerbsTest, RebuildPublishesACurrentIndex) {
  ScopedTempRoot temp_root;
  TempDir dir;
  auto engine = KnotWright::open(dir.path().string(), WriteOptions{});
  ASSERT_TRUE(engine) << engine.error();
  // The first round builds where no index exists and the second replaces the one just published,
  // so both paths must end current and leave no staging or backup directory.
  for (int round = 0; round < 2; ++round) {
    const Uuid before = engine_generation(*engine);
    auto report = index_adjacency(*engine);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(storage::freshness_state_name(report->artifact.state), "current");
    // A rebuild publishes a new generation even though no statement ran in between. The next check
    // ties the reported UUID to what the project on disk now names as current.
    EXPECT_NE(report->project_generation_uuid, before);
    EXPECT_EQ(report->project_generation_uuid, current_generation(dir.path()));
    EXPECT_TRUE(leftovers(*engine).empty());
  }
}

TEST(AdjacencyVerbsTest, RefusedRebuildsLeaveThePriorIndex) {
  ScopedTempRoot temp_root;
  TempDir dir;
  ScopedStatementDriver driver(testing::marker_driver());
  // This engine opens first and stays open while another one writes, which is what leaves it
  // behind the project later on.
  auto late = KnotWright::open(dir.path().string(), WriteOptions{});
  ASSERT_TRUE(late) << late.error();
  ASSERT_TRUE(index_adjacency(*late));
  const auto manifest = storage::read_adjacency_manifest(late->graph_workspace_path);
  ASSERT_TRUE(manifest);

  // The token is cancelled before the call, so the refusal does not depend on timing.
  CancellationToken cancelled;
  cancelled.cancel();
  auto refused = rebuild_adjacency(*late, cancelled);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "KW_CANCELLED");

  {
    // The second engine moves the project to a new generation and closes at the end of the block,
    // leaving the first holding the older one.
    auto early = KnotWright::open(dir.path().string(), WriteOptions{});
    ASSERT_TRUE(early) << early.error();
    ASSERT_TRUE(execute(*early, "CREATE (n:A)"));
  }
  // Read after the other engine's write and before the refused call, so the comparison below shows
  // that a refusal does not advance the engine to the newer generation.
  const Uuid seen = engine_generation(*late);
  auto stale = index_adjacency(*late);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), testing::kGenerationChanged);
  EXPECT_EQ(engine_generation(*late), seen);
  auto kept = storage::read_adjacency_manifest(late->graph_workspace_path);
  ASSERT_TRUE(kept) << kept.error();
  // One comparison covers both refusals: neither the cancelled nor the stale rebuild may have
  // replaced the manifest saved at the start.
  EXPECT_EQ(*kept, *manifest);
  EXPECT_TRUE(leftovers(*late).empty());
}

TEST(AdjacencyVerbsTest, OnlyTheAdjacencyLabelIsIndexed) {
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_TRUE(index_by_label(*engine, "adjacency"));
  auto other = index_by_label(*engine, "Person");
  ASSERT_FALSE(other);
  // Only the code is compared, so the text given to not_implemented here does not matter.
  EXPECT_EQ(other.error().code(), KwError::not_implemented("x").code());
}

TEST(AdjacencyVerbsTest, IssuesText) {
  using Issue = storage::AdjacencyValidationIssue;
  // One issue of each of three kinds, covering both directions. The error text holds quotes to
  // show that strings are escaped: bad "file" is printed with a backslash before each inner quote.
  const std::vector<Issue> issues = {Issue::stale_generation(1, 2),
                                     Issue::missing_csr("KNOWS", storage::AdjacencyDirection::kOut),
                                     Issue::unreadable_csr("R", storage::AdjacencyDirection::kIn,
                                                           "bad \"file\"")};
  EXPECT_EQ(adjacency_issues_text(issues),
            "[StaleGeneration { manifest: 1, current: 2 }, MissingCsr { rel: \"KNOWS\", "
            "direction: Out }, UnreadableCsr { rel: \"R\", direction: In, error: \"bad "
            "\\\"file\\\"\" }]");
}

}  // namespace
}  // namespace kw::api::adjacency_verbs_test
