/*
 * Checks how a project lists its capabilities and how enabling one publishes a new generation.
 * Requests pass through version, prerequisite, replay and stale-generation rules, and each test
 * compares the generation on disk, the one the engine holds and the returned table to see whether
 * anything was published. Operation UUIDs matter throughout: repeating a request replays its
 * result, while reusing its UUID for different work is a conflict.
 */
#include "api/engine/capabilities.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/engine/engine_test_util.h"
#include "api/query/statement_entry.h"
#include "storage/project/publication/participants.h"

namespace kw::api::capabilities_test {
namespace {

namespace fs = std::filesystem;
using testing::current_generation;
using testing::engine_generation;
using testing::marker_path;
using testing::read_text;
using testing::TempDir;

KnotWright open_project(const fs::path& root) {
  auto engine = KnotWright::open(root.string(), WriteOptions{});
  EXPECT_TRUE(engine) << engine.error();
  return std::move(*engine);
}

// The default UUID is made anew at each call, so two calls are two operations unless the caller
// passes one in. The replay and conflict checks depend on that difference.
EnableCapabilityRequest enable(ProjectCapability capability, uint32_t version = 1,
                               Uuid operation = Uuid::new_v7()) {
  return EnableCapabilityRequest{capability, version, operation, std::nullopt};
}

// Reads column 0, which must be a string column because the cast is unchecked. Values are copied
// out, so the result may outlive the batch.
std::vector<std::string> ids(const arrow::RecordBatch& table) {
  std::vector<std::string> out;
  const auto& column = static_cast<const arrow::StringArray&>(*table.column(0));
  for (int64_t i = 0; i < column.length(); ++i) out.emplace_back(column.GetView(i));
  return out;
}

TEST(CapabilitiesTest, ManifestTableOfAFreshProject) {
  TempDir dir;
  auto engine = open_project(dir.path());
  auto table = project_capabilities(engine);
  ASSERT_TRUE(table) << table.error();
  const auto& batch = **table;
  // Metadata is part of the comparison, so a schema with the right fields but different metadata
  // fails.
  EXPECT_TRUE(batch.schema()->Equals(*project_capability_schema(), /*check_metadata=*/true));
  const auto names = ids(batch);
  ASSERT_FALSE(names.empty());
  // The order of ids is part of the contract: rows are sorted by capability id, not by when they
  // were enabled.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  const Uuid generation = current_generation(dir.path());
  // These casts are unchecked and rely on the column order of the schema compared above: support
  // label in 2, generation in 4.
  const auto& support = static_cast<const arrow::StringArray&>(*batch.column(2));
  const auto& generations = static_cast<const arrow::FixedSizeBinaryArray&>(*batch.column(4));
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    EXPECT_EQ(support.GetView(i), "supported");
    EXPECT_TRUE(batch.column(3)->IsNull(i));
    // The UUIDs are compared as 16 raw bytes with an explicit length, since a zero byte inside one
    // would cut a C string short.
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(generations.GetValue(i)), 16),
              std::string_view(reinterpret_cast<const char*>(generation.span().data()), 16));
  }
}

TEST(CapabilitiesTest, SupportLabels) {
  // Two ways to be unsupported: a known id at a version too high (knowledge at 2) and an unknown
  // id (telepathy at 1). Both get the same label. The entries are not in id order, so the labels
  // must follow the input order.
  const std::vector<storage::CapabilityDescriptor> entries = {
      {"graph", 1}, {"knowledge", 2}, {"valid_time", 1}, {"telepathy", 1}};
  auto labels = capability_support_label(entries);
  ASSERT_TRUE(labels);
  const auto& column = static_cast<const arrow::StringArray&>(**labels);
  const std::vector<std::string_view> expected = {"supported", "unsupported_future",
                                                  "supported", "unsupported_future"};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(column.GetView(static_cast<int64_t>(i)), expected[i]) << entries[i].capability_id;
  }
}

TEST(CapabilitiesTest, RefusedRequestsPublishNothing) {
  struct Case {
    ProjectCapability capability;
    uint32_t version;
    std::string code;
    std::string message;
  };
  // The versions miss on both sides, 2 being too high for knowledge and 0 too low for graph. Valid
  // time at version 1 gets past the version rule and fails on its prerequisite, epistemic, which a
  // fresh project lacks.
  const std::vector<Case> cases = {
      {ProjectCapability::kKnowledge, 2, "KW_UNSUPPORTED_CAPABILITY_VERSION",
       "unsupported capability knowledge@2"},
      {ProjectCapability::kGraph, 0, "KW_UNSUPPORTED_CAPABILITY_VERSION",
       "unsupported capability graph@0"},
      {ProjectCapability::kValidTime, 1, "KW_CAPABILITY_DISABLED",
       "capability epistemic is not enabled"},
  };
  TempDir dir;
  auto engine = open_project(dir.path());
  // Taken once for the whole test: the three refusals and the graph request after them must all
  // leave this generation current.
  const Uuid before = current_generation(dir.path());
  for (const auto& c : cases) {
    auto result = enable_capability(engine, enable(c.capability, c.version));
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().code(), c.code);
    EXPECT_EQ(result.error().message(), c.message);
  }
  // Graph at version 1 is always present: the current table, nothing published.
  auto graph = enable_capability(engine, enable(ProjectCapability::kGraph));
  ASSERT_TRUE(graph) << graph.error();
  EXPECT_EQ(current_generation(dir.path()), before);
  EXPECT_EQ(engine_generation(engine), before);
}

TEST(CapabilitiesTest, EnablingPublishesAndReplays) {
  TempDir dir;
  auto engine = open_project(dir.path());
  const Uuid before = current_generation(dir.path());
  // Kept in a variable because the replay must send the very same operation UUID.
  const auto request = enable(ProjectCapability::kEpistemic);
  auto first = enable_capability(engine, request);
  ASSERT_TRUE(first) << first.error();
  const Uuid published = current_generation(dir.path());
  EXPECT_NE(published, before);
  // The generation UUID is computed from the request rather than drawn at random, so it can be
  // predicted here from the operation, actor, capability and version.
  EXPECT_EQ(published, enable_capability_generation_uuid(request.operation_uuid, std::nullopt,
                                                         "epistemic", 1));
  EXPECT_EQ(engine_generation(engine), published);
  const auto names = ids(**first);
  EXPECT_NE(std::find(names.begin(), names.end(), "epistemic"), names.end());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  auto replay = enable_capability(engine, request);
  ASSERT_TRUE(replay) << replay.error();
  // A replay returns the whole table of the first call, and the next check shows that no further
  // generation was published for it.
  EXPECT_TRUE((*replay)->Equals(**first));
  EXPECT_EQ(current_generation(dir.path()), published);

  // The operation UUID is the one already used for epistemic, now paired with knowledge. Returning
  // the earlier result would hide that the request differs, so it is refused.
  auto conflict = enable_capability(
      engine, enable(ProjectCapability::kKnowledge, 1, request.operation_uuid));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().code(), "KW_IDEMPOTENCY_CONFLICT");

  // Epistemic is there now, so valid time is accepted.
  auto valid_time = enable_capability(engine, enable(ProjectCapability::kValidTime));
  ASSERT_TRUE(valid_time) << valid_time.error();
  // Looks the capability up in the generation the project now names as current, so it proves the
  // publication itself and not just the returned table.
  ASSERT_TRUE(storage::find_capability(*storage::resolve_current_generation(dir.path()),
                                       "valid_time")
                  .value()
                  .has_value());

  // A new operation re-enabling a present capability publishes again, with the same manifest.
  auto again = enable_capability(engine, enable(ProjectCapability::kEpistemic));
  ASSERT_TRUE(again) << again.error();
  // Only the ids are compared, because the table also carries a generation column, which differs
  // between two publications.
  EXPECT_EQ(ids(**again), ids(**valid_time));
}

TEST(CapabilitiesTest, ActorChangesTheGenerationUuid) {
  const Uuid operation = Uuid::new_v7();
  const Uuid actor = Uuid::new_v7();
  // Equal inputs must give equal UUIDs, or a retry could not recognise its own generation.
  // Changing just the actor or just the capability must give another one, so distinct requests do
  // not collide.
  const Uuid without = enable_capability_generation_uuid(operation, std::nullopt, "knowledge", 1);
  EXPECT_EQ(without, enable_capability_generation_uuid(operation, std::nullopt, "knowledge", 1));
  EXPECT_NE(without, enable_capability_generation_uuid(operation, actor, "knowledge", 1));
  EXPECT_NE(without, enable_capability_generation_uuid(operation, std::nullopt, "provenance", 1));
}

TEST(CapabilitiesTest, AnEngineBehindTheProjectIsNotMovedOntoAnotherPublishersGeneration) {
  TempDir dir;
  ScopedStatementDriver driver(testing::marker_driver());
  // Opened before the other writer and kept open across its write, so this engine still holds the
  // older generation when it asks to publish.
  auto late = open_project(dir.path());
  {
    auto early = open_project(dir.path());
    ASSERT_TRUE(execute(early, "CREATE (n:A)"));
  }
  // The two values differ at this point: the first is what the late engine holds, the second what
  // the other writer published. After the refusal each must be unchanged.
  const Uuid seen = engine_generation(late);
  const Uuid other = current_generation(dir.path());
  auto result = enable_capability(late, enable(ProjectCapability::kKnowledge));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "KW_VALIDATION");
  EXPECT_EQ(result.error().message(), "project generation changed before capability publication");
  // If the refusal moved the engine onto the other generation, its next write would pass the
  // generation check while its workspace still lacked the other writer's data.
  EXPECT_EQ(engine_generation(late), seen);
  EXPECT_EQ(current_generation(dir.path()), other);

  // The engine's next write is refused too, so the other writer's data survives.
  EXPECT_FALSE(execute(late, "CREATE (n:B)"));
  // A newly opened engine gets its workspace from the published project, so the marker shows what
  // was kept: one line, from the one CREATE that was accepted.
  auto fresh = open_project(dir.path());
  EXPECT_EQ(read_text(marker_path(fresh.graph_workspace_path)), "x\n");
}

}  // namespace
}  // namespace kw::api::capabilities_test
