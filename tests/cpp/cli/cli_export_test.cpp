// `export --current` writes the generation that was current when the command started: it opens
// no engine, so an unfinished algorithm run is not reconciled (which would publish) first.
#include <gtest/gtest.h>

#include <algorithm>

#include "api/engine/capabilities.h"
#include "api/engine/engine_test_util.h"
#include "api/write/graph_publication.h"
#include "cli/cli_run.h"
#include "knowledge/runs/algorithm_runs.h"
#include "storage/project/participant_staging.h"
#include "storage/project/participants.h"
#include "storage/project/publication.h"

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
  auto set = knowledge::validate_algorithm_runs(std::move(records), std::move(events));
  ASSERT_TRUE(set) << set.error().message();
  auto tables = knowledge::encode_algorithm_run_participants(*set);
  ASSERT_TRUE(tables) << tables.error();
  auto current = storage::resolve_current_generation(root);
  ASSERT_TRUE(current) << current.error();
  const api::ParticipantName replaced[] = {{"knowledge", "algorithm_runs"},
                                           {"knowledge", "algorithm_run_events"}};
  auto participants = api::carry_over_participants(*current, replaced);
  ASSERT_TRUE(participants);
  participants->push_back((*tables)[0]);
  participants->push_back((*tables)[1]);
  std::sort(participants->begin(), participants->end(), [](const auto& a, const auto& b) {
    return std::tie(a.capability_id, a.record_family_id) <
           std::tie(b.capability_id, b.record_family_id);
  });
  storage::PublicationRequest request;
  request.transaction_uuid = Uuid::new_v7();
  request.generation_uuid = Uuid::new_v7();
  request.capabilities = storage::list_capabilities(*current);
  request.participants = std::move(*participants);
  const Uuid parent = current->generation_uuid;
  *current = storage::GenerationHandle{};
  auto staged = storage::stage_participant_file(root, request);
  ASSERT_TRUE(staged) << staged.error();
  auto validated = storage::validate_staged_publication(
      std::move(std::get<storage::PublicationTransaction>(*staged)), parent, {});
  ASSERT_TRUE(validated) << validated.error();
  ASSERT_TRUE(storage::publish_generation(std::move(*validated)));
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
