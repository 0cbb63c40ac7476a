// The workspace participants of every generation: workspace/ontology.json (the ontology
// authority) and workspace/configuration.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contract/error.h"
#include "contract/hashing/sha256.h"
#include "contract/json/json_writer.h"

namespace kw::storage {

enum class WorkspaceOntologyMode : uint8_t { kNone, kAdvisory, kStrict };
enum class OntologySourceFormat : uint8_t { kYaml, kJson };

std::string_view workspace_ontology_mode_name(WorkspaceOntologyMode mode);
std::optional<WorkspaceOntologyMode> parse_workspace_ontology_mode(std::string_view name);
std::string_view ontology_source_format_name(OntologySourceFormat format);
// From a file's extension, ignoring ASCII case: yaml and yml, or json.
Result<OntologySourceFormat> ontology_source_format_from_path(std::string_view path);

struct WorkspaceOntology {
  uint32_t contract_version = 1;
  WorkspaceOntologyMode mode = WorkspaceOntologyMode::kNone;
  std::optional<OntologySourceFormat> source_format;
  std::optional<std::string> canonical_ontology_sha256;
  std::optional<JsonValue> canonical_ontology;  // never holds a JSON null

  bool operator==(const WorkspaceOntology&) const = default;
};

struct WorkspaceConfiguration {
  uint32_t contract_version = 1;
  WorkspaceOntologyMode ontology_mode = WorkspaceOntologyMode::kNone;
  JsonValue capability_configuration = JsonValue::object();
  JsonValue embedding_configuration = JsonValue::object();

  bool operator==(const WorkspaceConfiguration&) const = default;
};

// The record of an adopted ontology in its JSON form, with its digest.
WorkspaceOntology adopted_workspace_ontology(WorkspaceOntologyMode mode, OntologySourceFormat format,
                                             JsonValue canonical_ontology);
// SHA-256 hex of the compact canonical serialization of the document.
std::string canonical_ontology_digest(const JsonValue& canonical_ontology);

// File bytes, final line feed included.
Result<std::string> encode_workspace_ontology(const WorkspaceOntology& record);
Result<WorkspaceOntology> read_workspace_ontology(std::string_view bytes);
Result<std::string> encode_workspace_configuration(const WorkspaceConfiguration& record);
Result<WorkspaceConfiguration> read_workspace_configuration(std::string_view bytes);

Status check_workspace_ontology(const WorkspaceOntology& record);

// The schema fingerprint of a workspace participant family: SHA-256 of "workspace/<family>@1".
std::string workspace_schema_fingerprint(std::string_view family);

}  // namespace kw::storage
