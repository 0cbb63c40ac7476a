#include "api/ontology/ontology_verbs.h"

#include <utility>

#include "api/engine/engine_reset.h"

#include "ontology/compile.h"
#include "ontology/doc_reader.h"
#include "ontology/load_document.h"
#include "ontology/validate.h"
#include "storage/project/participants.h"

namespace kw::api {

namespace {

storage::WorkspaceOntologyMode record_mode(ir::OntologyMode mode) {
  switch (mode) {
    case ir::OntologyMode::kAdvisory: return storage::WorkspaceOntologyMode::kAdvisory;
    case ir::OntologyMode::kStrict: return storage::WorkspaceOntologyMode::kStrict;
    case ir::OntologyMode::kExploratory: break;
  }
  return storage::WorkspaceOntologyMode::kNone;
}

Result<ontology::OntologyDoc> export_document(const KnotWright& engine,
                                              OntologyExportSource source) {
  switch (source.kind) {
    case OntologyExportKind::kExplicit:
      if (!source.document) return fail(KwError::validation("an explicit export needs a document"));
      return std::move(*source.document);
    case OntologyExportKind::kLoaded:
      if (!engine.live_ontology.document) {
        return fail(KwError::ontology("no ontology is loaded in this facade"));
      }
      return *engine.live_ontology.document;
    case OntologyExportKind::kAdopted: {
      KW_ASSIGN_OR_RETURN(auto record, workspace_ontology(engine));
      if (!record.canonical_ontology) {
        return fail(KwError::ontology("the current workspace has no adopted ontology"));
      }
      auto document = ontology::ontology_doc_from_json_value(std::move(*record.canonical_ontology));
      if (!document) {
        return fail(KwError::ontology("invalid adopted ontology: " + document.error().message));
      }
      return std::move(*document);
    }
  }
  return fail(KwError::validation("unknown ontology export source"));
}

}  // namespace

OntologyValidationReport validate_ontology(const ontology::OntologyDoc& document) {
  OntologyValidationReport report;
  report.diagnostics = ontology::validate_ontology_document(document);
  report.valid = report.diagnostics.empty();
  return report;
}

Status export_ontology(const KnotWright& engine, OntologyExportSource source,
                       const std::filesystem::path& destination,
                       storage::OntologySourceFormat format, const ExportFault& fault) {
  KW_ASSIGN_OR_RETURN(auto document, export_document(engine, std::move(source)));
  document = ontology::canonicalize_ontology_order(std::move(document));
  const auto diagnostics = ontology::validate_ontology_document(document);
  if (!diagnostics.empty()) {
    return fail(KwError::ontology("ontology export rejected " + std::to_string(diagnostics.size()) +
                                  " validation diagnostic(s)"));
  }
  std::string bytes;
  if (format == storage::OntologySourceFormat::kJson) {
    bytes.reserve(kJsonBufferStart);
    ontology::write_ontology_doc_pretty(document, bytes);
  } else {
    auto yaml = ontology::write_ontology_doc_yaml(document);
    if (!yaml) return fail(KwError::ontology("failed to encode YAML: " + yaml.error()));
    bytes = std::move(*yaml);
  }
  return write_ontology_export(destination, bytes, fault);
}

Status adopt_ontology(KnotWright& engine, const AdoptOntologyRequest& request,
                      const WorkspacePublicationSeams& seams) {
  KW_ASSIGN_OR_RETURN(const auto format, ontology_input_format(request.path));
  if (request.mode == ir::OntologyMode::kExploratory) {
    return fail(KwError::validation("ontology adoption mode must be advisory or strict"));
  }
  auto document = ontology::load_ontology_document(request.path);
  if (!document) return fail(ontology::load_error(document.error()));
  auto compiled = ontology::compile_ontology(*document);
  if (!compiled) return fail(ontology::compile_error(compiled.error()));
  // The stored value and the digest of its compact, key-sorted text.
  const storage::WorkspaceOntology record = storage::adopted_workspace_ontology(
      record_mode(request.mode), format, ontology::ontology_doc_to_json_value(*document));
  KW_ASSIGN_OR_RETURN(auto configuration, load_workspace_configuration(engine));
  configuration.ontology_mode = record.mode;

  auto handle = ontology::share_ontology_handle(std::move(*compiled));
  return publish_workspace_ontology(
      engine, request.operation_uuid, request.actor_uuid, record, configuration,
      [&] {
        install_live_ontology(engine, {std::move(handle), request.mode, std::move(*document)});
      },
      seams);
}

Status clear_ontology(KnotWright& engine, const ClearOntologyRequest& request,
                      const WorkspacePublicationSeams& seams) {
  KW_ASSIGN_OR_RETURN(auto configuration, load_workspace_configuration(engine));
  configuration.ontology_mode = storage::WorkspaceOntologyMode::kNone;
  const storage::WorkspaceOntology absence;  // contract 1, "none", nothing else
  return publish_workspace_ontology(
      engine, request.operation_uuid, request.actor_uuid, absence, configuration,
      [&] { install_live_ontology(engine, {}); },
      seams);
}

Result<storage::WorkspaceOntology> workspace_ontology(const KnotWright& engine) {
  KW_ASSIGN_OR_RETURN(auto generation, engine.resolve_read_generation());
  KW_ASSIGN_OR_RETURN(auto participant, storage::find_participant(generation, "workspace", "ontology"));
  if (!participant) return fail(KwError::validation("workspace ontology is missing"));
  return storage::read_workspace_ontology(participant->bytes);
}

}  // namespace kw::api
