// The workspace records of a generation, and their publication: adopting or clearing an ontology
// replaces the workspace ontology and configuration participants of the current generation and
// carries every other participant over unchanged, as one new generation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/engine/engine.h"
#include "contract/error.h"
#include "contract/uuid/uuid.h"
#include "storage/project/generation_handle.h"
#include "storage/project/publication_request.h"
#include "storage/records/generation_manifest.h"
#include "storage/records/workspace_records.h"

namespace kw::api {

inline constexpr std::string_view kWorkspaceGenerationChanged =
    "project generation changed before ontology publication";

// The committed configuration of the generation the engine reads; "workspace configuration is
// missing" (KW_VALIDATION) when it has none.
Result<storage::WorkspaceConfiguration> load_workspace_configuration(const KnotWright& engine);

// A workspace record as a participant: capability "workspace" at version 1, record version 1,
// JSON, one row, schema fingerprint SHA-256("workspace/<family>@1").
storage::StagedParticipant workspace_json_participant(std::string_view family, std::string payload);

// Version-8 UUID over "knotwright-workspace-ontology-generation/1", the operation UUID, a
// presence byte with the actor UUID when there is one, and per participant in the given (sorted)
// order its capability, NUL, family, NUL and the SHA-256 of its bytes.
Uuid workspace_generation_uuid(const Uuid& operation_uuid, const std::optional<Uuid>& actor_uuid,
                               const std::vector<storage::RequestParticipant>& sorted);

// Exactly one ("workspace", "ontology") and one ("workspace", "configuration"), else
// "workspace generation must contain exactly one ontology and one configuration".
Status check_workspace_participants(std::span<const storage::ParticipantDescriptor> descriptors);

// The input format by the path's last extension, in any ASCII case.
Result<storage::OntologySourceFormat> ontology_input_format(std::string_view path);

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string bytes_to_lower_hex(std::span<const uint8_t> bytes);

struct WorkspacePublicationSeams {
  // Resolves the current generation once the publication stands; a test makes it fail.
  std::function<Result<storage::GenerationHandle>(const std::filesystem::path&)> resolve_again;
};

// Publishes both records as a new generation over the engine's, or answers a repeat of the same
// operation with the generation it published. Once the publication stands and the engine's
// generation UUID names it, `install` puts the matching live state in place; only then is the
// kept generation handle re-resolved, and a failure of that is still reported (the publication
// and the installed state stand).
Status publish_workspace_ontology(KnotWright& engine, const Uuid& operation_uuid,
                                  const std::optional<Uuid>& actor_uuid,
                                  const storage::WorkspaceOntology& ontology,
                                  const storage::WorkspaceConfiguration& configuration,
                                  const std::function<void()>& install,
                                  const WorkspacePublicationSeams& seams = {});

}  // namespace kw::api
