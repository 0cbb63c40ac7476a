/*
 * Wraps workspace records as in-memory participants of a publication. The record is encoded first,
 * an encoding error goes back to the caller, and the bytes then pass through one shared function
 * that sets the fixed fields.
 */
#include "storage/project/publication/workspace_participants.h"

namespace kw::storage {

RequestParticipant build_workspace_participant(std::string_view record_family_id,
                                               std::string bytes) {
  RequestParticipant p;
  p.capability_id = "workspace";
  p.capability_version = 1;
  p.record_family_id = std::string(record_family_id);
  p.record_version = 1;
  p.encoding = ParticipantEncoding::kJson;
  // The content digest stays unset here, so it is computed from these bytes later.
  p.bytes = std::move(bytes);
  // Hashes the name, not the content: every "ontology" participant gets SHA-256 of
  // "workspace/ontology@1". The "@1" is a literal and does not follow record_version.
  p.schema_fingerprint = sha256("workspace/" + std::string(record_family_id) + "@1");
  p.row_count = 1;
  return p;
}

Result<RequestParticipant> workspace_repository_snapshot_participant(
    const WorkspaceRepositorySnapshot& snapshot) {
  KW_ASSIGN_OR_RETURN(std::string bytes, encode_workspace_repository_snapshot(snapshot));
  return build_workspace_participant("repository_snapshot", std::move(bytes));
}

Result<std::array<RequestParticipant, 2>> build_initial_workspace_participants() {
  KW_ASSIGN_OR_RETURN(std::string configuration,
                      encode_workspace_configuration(WorkspaceConfiguration{}));
  KW_ASSIGN_OR_RETURN(std::string ontology, encode_workspace_ontology(WorkspaceOntology{}));
  return std::array<RequestParticipant, 2>{
      build_workspace_participant("configuration", std::move(configuration)),
      build_workspace_participant("ontology", std::move(ontology))};
}

}  // namespace kw::storage
