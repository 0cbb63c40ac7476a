/*
 * Publishes a generation that replaces the workspace's ontology and configuration together, then
 * moves the engine onto it. publish_workspace_ontology first checks that the project's current
 * generation is the one the engine stands on, then encodes both records and hands them to
 * publish_knowledge_generation with hooks that derive the generation UUID and check the staged
 * participants. Only after that succeeds does it run the caller's install callback and resolve the
 * current generation again.
 */
#include "api/ontology/workspace_publication.h"

#include <algorithm>
#include <utility>

#include "api/knowledge/knowledge_publication.h"
#include "api/write/graph_publication.h"
#include "contract/hashing/sha256.h"
#include "storage/project/publication/participants.h"
#include "storage/project/publication/workspace_participants.h"

namespace kw::api {

namespace {

// Hashed ahead of everything else in workspace_generation_uuid, so changing this text changes each
// UUID derived there.
constexpr std::string_view kWorkspaceDomain = "knotwright-workspace-ontology-generation/1";

// The records a publication replaces. publish_workspace_ontology pushes one participant for each,
// so the two lists must change together.
constexpr ParticipantName kWorkspaceRecords[] = {{"workspace", "ontology"},
                                                 {"workspace", "configuration"}};

KwError generation_changed() { return KwError::validation(std::string(kWorkspaceGenerationChanged)); }

}  // namespace

Result<storage::WorkspaceConfiguration> load_workspace_configuration(const KnotWright& engine) {
  KW_ASSIGN_OR_RETURN(auto generation, engine.resolve_read_generation());
  KW_ASSIGN_OR_RETURN(auto participant,
                      storage::find_participant(generation, "workspace", "configuration"));
  if (!participant) return fail(KwError::validation("workspace configuration is missing"));
  return storage::read_workspace_configuration(participant->bytes);
}

storage::StagedParticipant workspace_json_participant(std::string_view family,
                                                      std::string payload) {
  return storage::build_workspace_participant(family, std::move(payload));
}

// The UUID depends only on the operation, the actor and the participants, so repeating a request
// with the same content yields the same generation UUID. The participants must come in sorted
// order, since they are hashed in the order given.
Uuid workspace_generation_uuid(const Uuid& operation_uuid, const std::optional<Uuid>& actor_uuid,
                               const std::vector<storage::RequestParticipant>& sorted) {
  Sha256Hasher hasher;
  hasher.update(kWorkspaceDomain);
  hasher.update(operation_uuid.span());
  // Marks whether an actor follows: with one, the hash takes 1, the actor's bytes and then the
  // participants; without one, 0 and the participants directly. The two layouts therefore cannot
  // be mistaken for each other.
  const char present = actor_uuid ? '\1' : '\0';
  hasher.update(std::string_view(&present, 1));
  if (actor_uuid) hasher.update(actor_uuid->span());
  hash_request_participants(hasher, sorted);
  return uuid_v8_from_digest(hasher.finish());
}

Status check_workspace_participants(std::span<const storage::ParticipantDescriptor> descriptors) {
  auto count = [&](std::string_view family) {
    return std::count_if(descriptors.begin(), descriptors.end(), [&](const auto& d) {
      return d.capability_id == "workspace" && d.record_family_id == family;
    });
  };
  // Both a missing and a repeated record are refused. Participants of other families or
  // capabilities are not counted and do not matter here.
  if (count("ontology") != 1 || count("configuration") != 1) {
    return fail(KwError::validation(
        "workspace generation must contain exactly one ontology and one configuration"));
  }
  return ok();
}

Result<storage::OntologySourceFormat> ontology_input_format(std::string_view path) {
  return storage::ontology_source_format_from_path(path);
}

std::string bytes_to_lower_hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const uint8_t b : bytes) {
    // The high four bits come first, and each byte gives two digits: 0xAF becomes "af" and 0x05
    // becomes "05", with its leading zero.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

Status publish_workspace_ontology(KnotWright& engine, const Uuid& operation_uuid,
                                  const std::optional<Uuid>& actor_uuid,
                                  const storage::WorkspaceOntology& ontology,
                                  const storage::WorkspaceConfiguration& configuration,
                                  const std::function<void()>& install,
                                  const WorkspacePublicationSeams& seams) {
  KW_ASSIGN_OR_RETURN(auto base, storage::resolve_current_generation(engine.generation.root));
  KW_TRY(storage::verify_participant_inventory(base));
  {
    // Compares under the lock and releases it at the end of this block, since the publication
    // below moves this same UUID. A mismatch means that the project has moved on from the
    // generation the engine holds, so the call ends before anything is staged.
    KW_ASSIGN_OR_RETURN(auto guard, engine.lock_generation_uuid());
    if (*guard != base.generation_uuid) return fail(generation_changed());
  }
  KW_ASSIGN_OR_RETURN(std::string ontology_bytes, storage::encode_workspace_ontology(ontology));
  KW_ASSIGN_OR_RETURN(std::string configuration_bytes,
                      storage::encode_workspace_configuration(configuration));

  KnowledgePublication publication;
  publication.operation_uuid = operation_uuid;
  publication.replaced = kWorkspaceRecords;
  publication.participants.push_back(workspace_json_participant("ontology", std::move(ontology_bytes)));
  publication.participants.push_back(
      workspace_json_participant("configuration", std::move(configuration_bytes)));
  publication.generation_uuid = [operation_uuid, actor_uuid](const auto& sorted) {
    return workspace_generation_uuid(operation_uuid, actor_uuid, sorted);
  };
  publication.generation_changed = kWorkspaceGenerationChanged;
  publication.parent_changed = generation_changed;
  // Looks at the participants of the staged transaction, not just the two pushed above, so a
  // record carried over beside its replacement would be caught as a duplicate.
  publication.before_parent_check = [](const storage::PublicationTransaction& staged) {
    return check_workspace_participants(staged.participants);
  };
  // The frame moves the engine's generation UUID to the published (or replayed) generation.
  KW_TRY(publish_knowledge_generation(engine, base, std::move(publication)));

  // The published generation is the project's authority from here on: the live state follows
  // it even when the kept handle cannot be re-resolved below.
  install();
  // A seam can stand in for the second resolve only; the base above is always resolved from
  // storage.
  const auto& resolve = seams.resolve_again ? seams.resolve_again
                                            : std::function(storage::resolve_current_generation);
  // An error from here on does not undo the publication: the new generation and the installed
  // ontology stay, while engine.generation keeps its earlier value.
  KW_ASSIGN_OR_RETURN(auto current, resolve(engine.generation.root));
  // The configuration the engine now stands on; its lease already followed the publication.
  if (!engine.pinned) current.lease.reset();
  // Only a pinned engine keeps the lease that came with the resolved generation.
  engine.generation = std::move(current);
  return ok();
}

}  // namespace kw::api
