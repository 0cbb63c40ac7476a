// The ontology verbs of the engine: validate a document, export one, adopt an ontology file as
// the project's authority, clear it, and read the adopted record back. Adopting and clearing
// publish a new generation first and only then replace the live ontology.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/engine/engine.h"
#include "api/ontology/ontology_export_file.h"
#include "api/ontology/workspace_publication.h"
#include "contract/error.h"
#include "contract/uuid/uuid.h"
#include "ir/ids.h"
#include "ontology/ontology_doc.h"
#include "ontology/ontology_error.h"
#include "storage/records/workspace_records.h"

namespace kw::api {

struct OntologyValidationReport {
  bool valid = true;
  std::vector<ontology::OntologyValidationError> diagnostics;
};

// Changes nothing and never fails.
OntologyValidationReport validate_ontology(const ontology::OntologyDoc& document);

enum class OntologyExportKind : uint8_t { kExplicit, kLoaded, kAdopted };

struct OntologyExportSource {
  OntologyExportKind kind = OntologyExportKind::kLoaded;
  std::optional<ontology::OntologyDoc> document;  // the explicit one
};

// The refusal of a document with `diagnostics` validation diagnostics.
Status export_rejection(size_t diagnostics);

// The document in canonical order, validated, as pretty JSON (no final line break) or YAML.
Status export_ontology(const KnotWright& engine, OntologyExportSource source,
                       const std::filesystem::path& destination,
                       storage::OntologySourceFormat format, const ExportFault& fault = {});

struct AdoptOntologyRequest {
  std::string path;
  ir::OntologyMode mode = ir::OntologyMode::kAdvisory;
  Uuid operation_uuid{};
  std::optional<Uuid> actor_uuid;
};

struct ClearOntologyRequest {
  Uuid operation_uuid{};
  std::optional<Uuid> actor_uuid;
};

// Both need the engine to themselves for their whole run: they replace its live ontology.
Status adopt_ontology(KnotWright& engine, const AdoptOntologyRequest& request,
                      const WorkspacePublicationSeams& seams = {});
Status clear_ontology(KnotWright& engine, const ClearOntologyRequest& request,
                      const WorkspacePublicationSeams& seams = {});

// The workspace ontology record of the read generation; "workspace ontology is missing"
// (KW_VALIDATION) when it has none.
Result<storage::WorkspaceOntology> workspace_ontology(const KnotWright& engine);

}  // namespace kw::api
