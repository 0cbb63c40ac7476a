/*
 * Checks how the workspace ontology state is read from a project's committed generation. One test
 * loads it from a newly created project; the other publishes a generation whose participants
 * contradict each other or are absent, resolves it as the current one and expects the load to fail
 * with an exact message. The two record builders supply those participants, each carrying the
 * ontology mode its caller picks.
 */
#include "storage/workspace/workspace_ontology.h"

#include <gtest/gtest.h>

#include "storage/project/publication/participants.h"
#include "storage/project/project_layout.h"
#include "storage/project/publication_test_util.h"
#include "storage/project/publication/workspace_participants.h"
#include "storage/records/workspace_records.h"

namespace kw::storage::workspace_ontology_test {
namespace {

using storage::testing::TempDir;

storage::RequestParticipant ontology_record(storage::WorkspaceOntologyMode mode) {
  storage::WorkspaceOntology record;
  record.mode = mode;
  return storage::build_workspace_participant("ontology", *storage::encode_workspace_ontology(record));
}

// The configuration repeats the ontology mode in a field of its own, so a test can make the two
// records disagree by passing different modes.
storage::RequestParticipant configuration_record(storage::WorkspaceOntologyMode mode) {
  storage::WorkspaceConfiguration record;
  record.ontology_mode = mode;
  return storage::build_workspace_participant("configuration",
                                              *storage::encode_workspace_configuration(record));
}

TEST(WorkspaceOntologyTest, FreshProjectIsExploratory) {
  TempDir dir;
  auto generation = storage::create_project_layout(dir.path(), true, std::nullopt);
  ASSERT_TRUE(generation);
  auto state = load_workspace_ontology_state(*generation);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->mode, ir::OntologyMode::kExploratory);
  EXPECT_FALSE(state->handle);
  EXPECT_FALSE(state->document);
}

TEST(WorkspaceOntologyTest, RefusesInconsistentRecords) {
  using Mode = storage::WorkspaceOntologyMode;
  // Both modes are kNone in this case, so the encoding is the only thing left for the load to
  // refuse.
  auto parquet_configuration = configuration_record(Mode::kNone);
  parquet_configuration.encoding = storage::ParticipantEncoding::kParquet;
  struct Case {
    std::string name;
    std::vector<storage::RequestParticipant> participants;
    std::string message;
  };
  // With no records at all the error names the ontology, not the configuration: a missing ontology
  // is reported first.
  const Case cases[] = {
      {"modes disagree", {configuration_record(Mode::kStrict), ontology_record(Mode::kNone)},
       "workspace ontology and configuration modes disagree"},
      {"no configuration", {ontology_record(Mode::kNone)},
       "committed generation is missing workspace configuration"},
      {"no records", {}, "committed generation is missing workspace ontology"},
      {"parquet configuration", {parquet_configuration, ontology_record(Mode::kNone)},
       "unsupported workspace participant contract"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto created = storage::create_project_layout(dir.path(), true, std::nullopt);
    ASSERT_TRUE(created);
    storage::PublicationRequest request;
    request.transaction_uuid = Uuid::new_v7();
    request.generation_uuid = Uuid::new_v7();
    request.capabilities = storage::list_capabilities(*created);
    request.participants = c.participants;
    // Assigning an error destroys the generation handle held here, so the capabilities have to be
    // copied into the request before this line.
    created = fail(KwError::storage("released"));
    ASSERT_TRUE(storage::testing::publish_request(dir.path(), request)) << c.name;
    auto current = storage::resolve_current_generation(dir.path());
    ASSERT_TRUE(current);
    auto state = load_workspace_ontology_state(*current);
    ASSERT_FALSE(state) << c.name;
    EXPECT_EQ(state.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace kw::storage::workspace_ontology_test
