// `export --current` writes the generation that was current when the command started: it opens
// no engine, so an unfinished algorithm run is not reconciled (which would publish) first.
#include <gtest/gtest.h>

#include "api/engine/capabilities.h"
#include "api/engine/engine_test_util.h"
#include "api/knowledge/algorithm_run_publication_util.h"
#include "cli/cli_run.h"
#include "knowledge/runs/algorithm_runs.h"

namespace kw::cli::cli_export_test {
namespace {

namespace fs = std::filesystem;
using api::testing::current_generation;
using api::testing::TempDir;

// A run that was started and never ended, as a process that died would have left it.
void publish_unfinished_run(const fs::path& root) {
  const Uuid run = Uuid::new_v7();
  const Uuid provenance = Uuid::new_v7();
  const int64_t started_at = 1'700'000'000'000'000;
  std::vector<knowledge::AlgorithmRunRecord> records{
      {run, "rank.pagerank", 1, 1, "descriptor", Sha256Digest{}, provenance, started_at, 1}};
  std::vector<knowledge::AlgorithmRunEvent> events{
      {Uuid::new_v7(), run, knowledge::AlgorithmRunState::kStarted, std::nullopt, std::nullopt,
       started_at, provenance, 1}};
  api::testing::publish_algorithm_runs(root, std::move(records), std::move(events));
}

TEST(CliExportTest, CurrentIsTheGenerationCommittedWhenTheCommandStarts) {
  TempDir dir;
  const fs::path root = dir.path() / "project";
  fs::create_directories(root);
  {
    auto engine = api::KnotWright::open(root.string(), {});
    ASSERT_TRUE(engine) << engine.error();
    for (const auto capability :
         {api::ProjectCapability::kKnowledge, api::ProjectCapability::kProvenance}) {
      ASSERT_TRUE(api::enable_capability(*engine, {capability, 1, Uuid::new_v7(), std::nullopt}));
    }
  }
  publish_unfinished_run(root);
  const Uuid before = current_generation(root);
  const fs::path out = dir.path() / "current.kwx";
  const CliOutcome outcome = cli_run(
      {"knotwright", "--json", "--project", root.string(), "export", "--current", "--output",
       out.string()});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("\"generation_uuid\":\"" + before.to_string() + "\""),
            std::string::npos)
      << outcome.out;
  EXPECT_EQ(current_generation(root), before);
  // An engine opened over the same project closes the run, publishing a generation: the export
  // above must not have been made from that one.
  ASSERT_TRUE(api::KnotWright::open(root.string(), {}));
  EXPECT_NE(current_generation(root), before);
}

}  // namespace
}  // namespace kw::cli::cli_export_test
