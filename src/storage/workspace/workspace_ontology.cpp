/*
 * Builds the ontology state of a committed generation from two of its workspace participants. The
 * loader finds both and checks their versions and encoding before it parses any bytes, then
 * compares the mode that each record names. Only after that does it parse and compile the ontology
 * itself, so a returned state holds either both the handle and the document or neither of them. A
 * failure at any step ends the load with an error.
 */
#include "storage/workspace/workspace_ontology.h"

#include <string>
#include <utility>

#include "ontology/compile.h"
#include "ontology/doc_reader.h"
#include "storage/project/publication/participants.h"
#include "storage/records/workspace_records.h"

namespace kw::storage {

namespace {

bool supported_contract(const LoadedParticipant& participant) {
  return participant.record_version == 1 && participant.capability_version == 1 &&
         participant.encoding == "json";
}

ir::OntologyMode engine_mode(WorkspaceOntologyMode mode) {
  switch (mode) {
    case WorkspaceOntologyMode::kAdvisory:
      return ir::OntologyMode::kAdvisory;
    case WorkspaceOntologyMode::kStrict:
      return ir::OntologyMode::kStrict;
    // kNone ends up as exploratory; leaving out a default label lets compilers warn when an
    // enumerator is added.
    case WorkspaceOntologyMode::kNone:
      break;
  }
  return ir::OntologyMode::kExploratory;
}

}  // namespace

Result<WorkspaceOntologyState> load_workspace_ontology_state(
    const GenerationHandle& generation) {
  KW_TRY(require_capability(generation, "workspace", 1));
  KW_ASSIGN_OR_RETURN(auto ontology_participant,
                      find_participant(generation, "workspace", "ontology"));
  if (!ontology_participant) {
    return fail(KwError::validation("committed generation is missing workspace ontology"));
  }
  KW_ASSIGN_OR_RETURN(auto configuration_participant,
                      find_participant(generation, "workspace", "configuration"));
  if (!configuration_participant) {
    return fail(KwError::validation("committed generation is missing workspace configuration"));
  }
  if (!supported_contract(*ontology_participant) ||
      !supported_contract(*configuration_participant)) {
    return fail(KwError::validation("unsupported workspace participant contract"));
  }
  KW_ASSIGN_OR_RETURN(auto ontology_record,
                      read_workspace_ontology(ontology_participant->bytes));
  KW_ASSIGN_OR_RETURN(auto configuration_record,
                      read_workspace_configuration(configuration_participant->bytes));
  // The mode is stored twice, so a generation whose records differ, say strict against advisory,
  // is refused instead of one record winning.
  if (ontology_record.mode != configuration_record.ontology_mode) {
    return fail(KwError::validation("workspace ontology and configuration modes disagree"));
  }
  WorkspaceOntologyState state;
  state.mode = engine_mode(ontology_record.mode);
  // With no ontology adopted the mode still counts, while handle and document stay empty.
  if (!ontology_record.canonical_ontology) return state;

  auto document = ontology::ontology_doc_from_json_value(std::move(*ontology_record.canonical_ontology));
  if (!document) {
    return fail(KwError::ontology("invalid adopted ontology: " + document.error().message));
  }
  auto compiled = ontology::compile_ontology(*document);
  if (!compiled) return fail(ontology::compile_error(compiled.error()));
  state.handle = ontology::share_ontology_handle(std::move(*compiled));
  // Moved last because compile_ontology reads the document above.
  state.document = std::move(*document);
  return state;
}

}  // namespace kw::storage
