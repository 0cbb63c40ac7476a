/*
 * Builds JSON participants for single records, with a fixed envelope around caller-supplied bytes;
 * the starting pair goes through the same builder with constant payloads.
 */
#include "storage/project/workspace_participants.h"

namespace kw::storage {

namespace {

// The closing newline is part of the record's bytes, so editing any character here changes what
// the builder emits for a new project.
constexpr std::string_view kInitialConfiguration =
    "{\"contract_version\":1,\"ontology_mode\":\"none\",\"capability_configuration\":{},"
    "\"embedding_configuration\":{}}\n";
constexpr std::string_view kInitialOntology =
    "{\"contract_version\":1,\"mode\":\"none\",\"source_format\":null,"
    "\"canonical_ontology_sha256\":null,\"canonical_ontology\":null}\n";

}  // namespace

RequestParticipant build_workspace_participant(std::string_view record_family_id,
                                               std::string bytes) {
  RequestParticipant p;
  p.capability_id = "workspace";
  p.capability_version = 1;
  p.record_family_id = std::string(record_family_id);
  p.record_version = 1;
  p.encoding = ParticipantEncoding::kJson;
  p.bytes = std::move(bytes);
  // The fingerprint covers the family name and version, not the payload: "configuration" hashes
  // "workspace/configuration@1" whatever the bytes. The "@1" is a literal separate from
  // record_version.
  p.schema_fingerprint = sha256("workspace/" + std::string(record_family_id) + "@1");
  p.row_count = 1;
  return p;
}

std::array<RequestParticipant, 2> build_initial_workspace_participants() {
  return {build_workspace_participant("configuration", std::string(kInitialConfiguration)),
          build_workspace_participant("ontology", std::string(kInitialOntology))};
}

}  // namespace kw::storage
