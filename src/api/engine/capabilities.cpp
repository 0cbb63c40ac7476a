/*
 * Reads the project's capability manifest as an Arrow table and publishes a new generation that
 * enables one more capability. A read resolves the engine's read generation and turns its
 * capabilities into sorted rows, each marked as supported or not. Enabling starts from the
 * project's current generation, carries its participants over, adds the capability with its empty
 * record families, then stages, validates and publishes the result. The engine moves to the new
 * generation only once that generation is current, and the answer is the manifest read afresh.
 */
#include "api/engine/capabilities.h"

#include <arrow/api.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <variant>

#include "api/write/graph_publication.h"
#include "contract/arrow_status.h"
#include "contract/hashing/fingerprint.h"
#include "contract/hashing/sha256.h"
#include "knowledge/empty_participants.h"
#include "storage/project/publication/participant_staging.h"
#include "storage/project/publication/participants.h"
#include "storage/project/publication.h"
#include "storage/records/generation_manifest.h"

namespace kw::api {

namespace {

constexpr std::string_view kEnableDomain = "knotwright-enable-capability/1";
// Identifiers that can be labelled "supported". "workspace" is among them although no
// ProjectCapability value maps to it, so it can be listed but not enabled here.
constexpr std::array<std::string_view, 6> kCatalogued = {
    "graph", "workspace", "provenance", "knowledge", "epistemic", "valid_time"};

// The identifier and version are joined with an at sign, so knowledge at version 2 reads
// "unsupported capability knowledge@2".
KwError unsupported_version(std::string_view id, uint32_t version) {
  return KwError::project(ProjectErrorCode::kUnsupportedCapabilityVersion,
                          "unsupported capability " + std::string(id) + "@" +
                              std::to_string(version));
}

// Plain string order, not the enum's order: "epistemic" comes before "graph", and "graph" before
// "knowledge". The manifest rows and the published capability list both use it.
bool by_identifier(const storage::CapabilityDescriptor& a,
                   const storage::CapabilityDescriptor& b) {
  return a.capability_id < b.capability_id;
}

// The capabilities are sorted before any column is built, and the support column is made from the
// same sorted vector, so row i describes the same capability in every column.
Result<std::shared_ptr<arrow::RecordBatch>> manifest_table(
    const storage::GenerationHandle& generation) {
  auto capabilities = storage::list_capabilities(generation);
  std::stable_sort(capabilities.begin(), capabilities.end(), by_identifier);
  arrow::StringBuilder ids;
  arrow::UInt32Builder versions;
  arrow::FixedSizeBinaryBuilder inventory(arrow::fixed_size_binary(32));
  arrow::FixedSizeBinaryBuilder generations(arrow::fixed_size_binary(16));
  for (const auto& capability : capabilities) {
    KW_ARROW_TRY(ids.Append(capability.capability_id));
    KW_ARROW_TRY(versions.Append(capability.capability_version));
    // The inventory hash is null in every row; the schema declares this column nullable for that
    // reason.
    KW_ARROW_TRY(inventory.AppendNull());
    // The builder copies exactly 16 bytes from this pointer, the width of the generation column.
    // Every row carries the same UUID.
    KW_ARROW_TRY(generations.Append(generation.generation_uuid.span().data()));
  }
  KW_ASSIGN_OR_RETURN(auto support, capability_support_label(capabilities));
  std::shared_ptr<arrow::Array> id_array, version_array, inventory_array, generation_array;
  KW_ARROW_TRY(ids.Finish(&id_array));
  KW_ARROW_TRY(versions.Finish(&version_array));
  KW_ARROW_TRY(inventory.Finish(&inventory_array));
  KW_ARROW_TRY(generations.Finish(&generation_array));
  // RecordBatch::Make does not check the arrays against the schema, so their order and types must
  // be kept in step with project_capability_schema by hand.
  return arrow::RecordBatch::Make(
      project_capability_schema(), static_cast<int64_t>(capabilities.size()),
      {id_array, version_array, support, inventory_array, generation_array});
}

}  // namespace

std::string_view project_capability_id(ProjectCapability capability) {
  switch (capability) {
    case ProjectCapability::kGraph:
      return "graph";
    case ProjectCapability::kProvenance:
      return "provenance";
    case ProjectCapability::kKnowledge:
      return "knowledge";
    case ProjectCapability::kEpistemic:
      return "epistemic";
    case ProjectCapability::kValidTime:
      return "valid_time";
  }
  // Reached only by a value outside the enumerators.
  return "graph";
}

// Deterministic, so repeating a request with the same operation, actor, capability and version
// names the same generation, while changing any of them names another.
Uuid enable_capability_generation_uuid(const Uuid& operation_uuid,
                                       const std::optional<Uuid>& actor_uuid,
                                       std::string_view capability_id, uint32_t version) {
  Sha256Hasher hasher;
  hasher.update(kEnableDomain);
  hasher.update(operation_uuid.span());
  // The flag byte keeps a request without an actor distinct from one with an actor, whatever bytes
  // follow.
  const std::array<uint8_t, 1> has_actor = {static_cast<uint8_t>(actor_uuid ? 1 : 0)};
  hasher.update(std::span<const uint8_t>(has_actor));
  if (actor_uuid) hasher.update(actor_uuid->span());
  hasher.update(capability_id);
  // Written out byte by byte so that the digest does not depend on the host's byte order: version
  // 258 gives 0, 0, 1, 2.
  const std::array<uint8_t, 4> big_endian = {
      static_cast<uint8_t>(version >> 24), static_cast<uint8_t>(version >> 16),
      static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version)};
  hasher.update(std::span<const uint8_t>(big_endian));
  return uuid_v8_from_digest(hasher.finish());
}

std::shared_ptr<arrow::Schema> project_capability_schema() {
  auto metadata = arrow::key_value_metadata({"knotwright.contract.id", "knotwright.contract.version"},
                                            {"project_capability", "1"});
  return arrow::schema({arrow::field("capability_id", arrow::utf8(), false),
                        arrow::field("capability_version", arrow::uint32(), false),
                        arrow::field("support", arrow::utf8(), false),
                        arrow::field("schema_inventory_sha256", arrow::fixed_size_binary(32), true),
                        arrow::field("generation_uuid", arrow::fixed_size_binary(16), false)},
                       std::move(metadata));
}

Result<std::shared_ptr<arrow::Array>> capability_support_label(
    const std::vector<storage::CapabilityDescriptor>& capabilities) {
  arrow::StringBuilder builder;
  for (const auto& capability : capabilities) {
    const bool catalogued = std::find(kCatalogued.begin(), kCatalogued.end(),
                                      capability.capability_id) != kCatalogued.end();
    // Both conditions must hold: "knowledge" at version 1 is supported, while "knowledge" at
    // version 2 or an uncatalogued name at version 1 is "unsupported_future".
    const bool supported = catalogued && capability.capability_version == 1;
    KW_ARROW_TRY(builder.Append(supported ? "supported" : "unsupported_future"));
  }
  std::shared_ptr<arrow::Array> out;
  KW_ARROW_TRY(builder.Finish(&out));
  return out;
}

Result<std::vector<storage::RequestParticipant>> initial_capability_participants(
    ProjectCapability capability, uint32_t /*version*/) {
  switch (capability) {
    case ProjectCapability::kKnowledge:
      return knowledge::empty_knowledge_participants();
    case ProjectCapability::kEpistemic:
      return knowledge::empty_epistemic_participants();
    case ProjectCapability::kGraph:
    case ProjectCapability::kProvenance:
    case ProjectCapability::kValidTime:
      break;
  }
  return std::vector<storage::RequestParticipant>{};
}

Result<std::shared_ptr<arrow::RecordBatch>> project_capabilities(const KnotWright& engine) {
  KW_ASSIGN_OR_RETURN(auto generation, engine.resolve_read_generation());
  return manifest_table(generation);
}

Result<std::shared_ptr<arrow::RecordBatch>> enable_capability(
    const KnotWright& engine, const EnableCapabilityRequest& request) {
  const std::string id(project_capability_id(request.capability));
  // Checked before the graph shortcut, so even graph is refused at a version other than 1,
  // including the request's default of 0.
  if (request.capability_version != 1) {
    return fail(unsupported_version(id, request.capability_version));
  }
  // Graph needs no publication: the manifest is returned and the operation UUID goes unused.
  if (request.capability == ProjectCapability::kGraph) return project_capabilities(engine);

  const auto& root = engine.generation.root;
  // The base is the project's current generation, not resolve_read_generation, which gives a
  // pinned engine its pinned one.
  KW_ASSIGN_OR_RETURN(auto current, storage::resolve_current_generation(root));
  KW_TRY(storage::verify_participant_inventory(current));
  // Valid time builds on epistemic at version 1, which must already be in the current generation;
  // it is not enabled along the way.
  if (request.capability == ProjectCapability::kValidTime) {
    KW_TRY(storage::require_capability(current, "epistemic", 1));
  }
  KW_ASSIGN_OR_RETURN(auto present, storage::find_capability(current, id));
  if (present && present->capability_version != 1) return fail(unsupported_version(id, 1));

  auto capabilities = storage::list_capabilities(current);
  // A capability already present is not listed twice, but the call still goes on to publish a
  // generation under the request's UUID.
  if (!present) capabilities.push_back(storage::CapabilityDescriptor{id, 1});
  std::stable_sort(capabilities.begin(), capabilities.end(), by_identifier);
  KW_ASSIGN_OR_RETURN(auto participants, carry_over_participants(current, {}));
  if (!present) {
    KW_ASSIGN_OR_RETURN(auto initial, initial_capability_participants(request.capability, 1));
    for (auto& p : initial) participants.push_back(std::move(p));
    // The new families were appended after the carried ones, so the whole list is put back in
    // order by capability, then by record family.
    std::stable_sort(participants.begin(), participants.end(), [](const auto& a, const auto& b) {
      if (a.capability_id != b.capability_id) return a.capability_id < b.capability_id;
      return a.record_family_id < b.record_family_id;
    });
  }

  // The generation the engine stands on, which may differ from the one just resolved; validation
  // below compares the parent with it. The guard ends with the block, so the lock is not held
  // during staging and publication.
  Uuid expected_parent;
  {
    KW_ASSIGN_OR_RETURN(auto guard, engine.lock_generation_uuid());
    expected_parent = *guard;
  }
  storage::PublicationRequest publication;
  publication.transaction_uuid = request.operation_uuid;
  publication.generation_uuid = enable_capability_generation_uuid(
      request.operation_uuid, request.actor_uuid, id, request.capability_version);
  publication.capabilities = std::move(capabilities);
  publication.participants = std::move(participants);
  // The project store takes its own lease on the current generation.
  current = storage::GenerationHandle{};

  KW_ASSIGN_OR_RETURN(auto staged, storage::stage_participant_file(root, publication));
  if (std::holds_alternative<storage::PublicationReceipt>(staged)) {
    // A replay publishes nothing; the engine stays on the generation whose graph it holds.
    return project_capabilities(engine);
  }
  KW_ASSIGN_OR_RETURN(
      auto validated,
      storage::validate_staged_publication(
          std::move(std::get<storage::PublicationTransaction>(staged)), expected_parent,
          storage::parent_check_only("capability")));
  const Uuid target = publication.generation_uuid;
  auto published = storage::publish_generation(std::move(validated));
  if (!published) {
    // A failure after the pointer switched still leaves the new generation current, and its
    // graph is the engine's own.
    auto now_current = storage::resolve_current_generation(root);
    // Only a match with this request's own generation moves the engine; the caller still receives
    // the publication error.
    if (now_current && now_current->generation_uuid == target) {
      KW_TRY(set_engine_generation(engine, target));
    }
    return fail(published.error());
  }
  KW_TRY(set_engine_generation(engine, published->generation_uuid));
  return project_capabilities(engine);
}

}  // namespace kw::api
