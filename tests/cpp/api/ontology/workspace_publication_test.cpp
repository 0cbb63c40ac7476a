/*
 * Publishes a new workspace configuration and ontology through an engine on a temporary project,
 * then compares the resulting generation with the one before it, both resolved from disk. The base
 * is resolved after the capability is enabled and before the publish, and the comparison rests on
 * that order. The other tests need no project: they run the UUID, participant, count, format and
 * hex routines on fixed input and compare exact values or messages.
 */
#include "api/ontology/workspace_publication.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/engine/capabilities.h"
#include "api/engine/engine_test_util.h"
#include "contract/hashing/sha256.h"
#include "storage/project/publication/participants.h"

namespace kw::api::workspace_publication_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Keeps the manifest's own order, so the is_sorted check on the result speaks for the manifest and
// not for a list sorted here.
std::vector<std::pair<std::string, std::string>> names_of(const storage::GenerationHandle& g) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& d : g.manifest->participants) out.emplace_back(d.capability_id, d.record_family_id);
  return out;
}

// Every other participant is carried over byte for byte, the two workspace records replaced,
// the list sorted and the capabilities left as they were.
TEST(WorkspacePublicationTest, ReplacesTheWorkspaceRecordsAndCarriesTheRest) {
  TempDir dir;
  auto engine = KnotWright::open_with_defaults(dir.path().string());
  ASSERT_TRUE(engine);
  ASSERT_TRUE(enable_capability(*engine, {ProjectCapability::kProvenance, 1, Uuid::new_v7(), {}}));
  auto base = storage::resolve_current_generation(dir.path());
  ASSERT_TRUE(base);
  auto before = storage::list_participants(*base);
  ASSERT_TRUE(before);

  storage::WorkspaceConfiguration configuration;
  configuration.ontology_mode = storage::WorkspaceOntologyMode::kNone;
  configuration.embedding_configuration = {{"kept", true}};
  storage::WorkspaceOntology ontology;
  const Uuid op = Uuid::new_v7();
  bool installed = false;
  ASSERT_TRUE(publish_workspace_ontology(*engine, op, std::nullopt, ontology, configuration,
                                         [&] { installed = true; }));
  EXPECT_TRUE(installed);
  auto after = storage::resolve_current_generation(dir.path());
  ASSERT_TRUE(after);
  EXPECT_EQ(engine->generation.generation_uuid, after->generation_uuid);
  EXPECT_EQ(after->manifest->capabilities, base->manifest->capabilities);
  auto names = names_of(*after);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names, names_of(*base));
  auto participants = storage::list_participants(*after);
  ASSERT_TRUE(participants);
  // Pairs the two lists by index, which relies on the names having just compared equal: entry i
  // after the publish is the same participant as entry i before it. The workspace ontology matches
  // neither branch, since it is replaced as well.
  for (size_t i = 0; i < participants->size(); ++i) {
    const auto& p = (*participants)[i];
    if (p.capability_id == "workspace" && p.record_family_id == "configuration") {
      auto read = storage::read_workspace_configuration(p.bytes);
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, configuration);
    } else if (p.capability_id != "workspace" || p.record_family_id != "ontology") {
      EXPECT_EQ(p.bytes, (*before)[i].bytes) << p.capability_id << "/" << p.record_family_id;
    }
  }
  // The same operation again is answered by the generation it published.
  ASSERT_TRUE(publish_workspace_ontology(*engine, op, std::nullopt, ontology, configuration,
                                         [] {}));
  EXPECT_EQ(testing::current_generation(dir.path()), after->generation_uuid);
}

TEST(WorkspacePublicationTest, GenerationUuidDependsOnActorAndPayload) {
  const Uuid op = Uuid::new_v7();
  const Uuid actor = Uuid::new_v7();
  std::vector<storage::RequestParticipant> list = {
      workspace_json_participant("configuration", "{}\n"),
      workspace_json_participant("ontology", "{}\n")};
  const Uuid plain = workspace_generation_uuid(op, std::nullopt, list);
  EXPECT_EQ(plain, workspace_generation_uuid(op, std::nullopt, list));
  EXPECT_NE(plain, workspace_generation_uuid(op, actor, list));
  // The top four bits of byte 6 hold the UUID version, 8, and the top two bits of byte 8 hold the
  // variant, binary 10. Byte 8 therefore lies between 0x80 and 0xBF: 0xA7 & 0xC0 gives 0x80.
  EXPECT_EQ(plain.bytes()[6] >> 4, 8);
  EXPECT_EQ(plain.bytes()[8] & 0xC0, 0x80);
  // Still three bytes long, so the different UUID has to come from the content and not from the
  // payload's length.
  list[1].bytes = "{}\r";
  EXPECT_NE(plain, workspace_generation_uuid(op, std::nullopt, list));

  const auto p = workspace_json_participant("ontology", "x");
  // The fingerprint is taken over the record's name and version, not over its payload "x".
  EXPECT_EQ(p.schema_fingerprint, sha256("workspace/ontology@1"));
  EXPECT_EQ(p.row_count, 1u);
  EXPECT_EQ(p.encoding, storage::ParticipantEncoding::kJson);
}

TEST(WorkspacePublicationTest, ParticipantCountsAndSmallRoutines) {
  auto d = [](std::string capability, std::string family) {
    storage::ParticipantDescriptor out;
    out.capability_id = std::move(capability);
    out.record_family_id = std::move(family);
    return out;
  };
  struct Case {
    std::vector<storage::ParticipantDescriptor> descriptors;
    bool ok;
  };
  // Both halves of a name count: other/ontology does not stand in for workspace/ontology. A
  // duplicate fails just as a missing record does, while graph/snapshot beside a complete pair is
  // accepted.
  const std::vector<Case> cases = {
      {{d("workspace", "configuration"), d("workspace", "ontology")}, true},
      {{d("graph", "snapshot"), d("workspace", "configuration"), d("workspace", "ontology")}, true},
      {{}, false},
      {{d("workspace", "configuration"), d("workspace", "configuration"), d("workspace", "ontology")},
       false},
      {{d("workspace", "configuration"), d("other", "ontology")}, false},
      {{d("workspace", "ontology")}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Status st = check_workspace_participants(cases[i].descriptors);
    EXPECT_EQ(st.has_value(), cases[i].ok) << "case " << i;
    if (!st) {
      EXPECT_EQ(st.error().message(),
                "workspace generation must contain exactly one ontology and one configuration");
    }
  }
  struct FormatCase {
    std::string path;
    std::optional<storage::OntologySourceFormat> format;
  };
  // The last extension of the last path component decides, in upper or lower case: a.Yml is YAML,
  // a.yaml.txt ends in .txt, and the dot in dir.yaml/a belongs to the directory.
  const std::vector<FormatCase> formats = {
      {"a.YAML", storage::OntologySourceFormat::kYaml}, {"d/a.Yml", storage::OntologySourceFormat::kYaml},
      {"a.json", storage::OntologySourceFormat::kJson}, {"a.yaml.txt", std::nullopt},
      {"a.jsonl", std::nullopt},                        {"a", std::nullopt},
      {"dir.yaml/a", std::nullopt},
  };
  for (const auto& c : formats) {
    auto format = ontology_input_format(c.path);
    if (c.format) {
      ASSERT_TRUE(format) << c.path;
      EXPECT_EQ(*format, *c.format) << c.path;
    } else {
      ASSERT_FALSE(format) << c.path;
      EXPECT_EQ(format.error().message(), "ontology input must use .yaml, .yml, or .json");
    }
  }
  // The zero byte shows that a leading zero is kept: two bytes give four digits, "00ab" and not
  // "0ab".
  const uint8_t bytes[] = {0x00, 0xAB};
  EXPECT_EQ(bytes_to_lower_hex(bytes), "00ab");
  EXPECT_EQ(bytes_to_lower_hex({}), "");
}

}  // namespace
}  // namespace kw::api::workspace_publication_test
