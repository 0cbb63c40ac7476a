/*
 * Carries a knowledge write from the generation it stands on to its published successor. A write
 * opens and checks its base, takes one clock reading for its records, builds its provenance set,
 * and hands the base with a filled `KnowledgePublication` to `publish_knowledge_generation`, which
 * merges participants, derives the identity, stages, checks the parent and publishes. The state
 * shared between these steps is the engine's generation UUID: it is compared with the base at the
 * start and moved forward after publication. A failing step returns its error at once, so the
 * steps after it do not run.
 */
#include "api/knowledge/knowledge_publication.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "contract/hashing/fingerprint.h"
#include "contract/hashing/sha256.h"
#include "knowledge/knowledge_error.h"
#include "storage/project/publication/participant_staging.h"
#include "storage/project/publication/participants.h"
#include "storage/project/publication.h"

namespace kw::api {

namespace {

// These texts are hashed into the UUIDs, so changing one changes every identity derived from it,
// and a retry would no longer match its earlier attempt. Distinct texts keep the kinds of
// generation apart even when the remaining hashed bytes agree.
constexpr std::string_view kKnowledgeDomain = "knotwright-knowledge-generation/1";
constexpr std::string_view kAssertionDomain = "knotwright-assertion-generation/1";
constexpr std::string_view kOperationGenerationDomain =
    "knotwright-knowledge-operation-generation/1";

// Capability, then family, each compared bytewise: the order the generation identity hashes.
void sort_participants(std::vector<storage::RequestParticipant>& participants) {
  std::sort(participants.begin(), participants.end(), [](const auto& a, const auto& b) {
    // The family decides just between equal capabilities: ("a", "z") sorts before ("b", "a"), and
    // ("a", "b") before ("a", "c").
    if (a.capability_id != b.capability_id) return a.capability_id < b.capability_id;
    return a.record_family_id < b.record_family_id;
  });
}

}  // namespace

Uuid knowledge_generation_digest(std::string_view kind, const Uuid& operation_uuid,
                                 const std::vector<storage::RequestParticipant>& participants) {
  static constexpr char kZero[1] = {'\0'};
  Sha256Hasher hasher;
  hasher.update(kKnowledgeDomain);
  hasher.update(kind);
  // The explicit length keeps the NUL byte, since a view built from the pointer alone would end
  // before it. The byte closes the variable-length `kind`, so its text cannot run into the UUID
  // bytes.
  hasher.update(std::string_view(kZero, 1));
  hasher.update(operation_uuid.span());
  // Nothing is sorted here: the same participants in another order give another UUID, so callers
  // pass the sorted list.
  hash_request_participants(hasher, participants);
  return uuid_v8_from_digest(hasher.finish());
}

Uuid assertion_generation_digest(const Uuid& operation_uuid,
                                 const std::vector<storage::RequestParticipant>& participants) {
  return derive_domain_generation_uuid(kAssertionDomain, operation_uuid, participants);
}

Uuid knowledge_operation_generation(const Sha256Digest& arguments) {
  Sha256Hasher hasher;
  hasher.update(kOperationGenerationDomain);
  // Participants stay out of this hash, so a retry with the same arguments gets the same UUID even
  // if the base has changed in between.
  hasher.update(std::span<const uint8_t>(arguments.data(), arguments.size()));
  return uuid_v8_from_digest(hasher.finish());
}

Status check_knowledge_write_base(const KnotWright& engine, const storage::GenerationHandle& base,
                                  std::span<const std::string_view> capabilities,
                                  std::string_view generation_changed) {
  KW_TRY(storage::verify_participant_inventory(base));
  // The first capability that fails decides the error; an empty list requires none.
  for (const auto capability : capabilities) {
    KW_TRY(storage::require_capability(base, capability, 1));
  }
  // The UUID is copied out so that the lock ends with the block, before the comparison. A project
  // that moves on after this point is caught by the parent check at publication.
  Uuid engine_generation;
  {
    KW_ASSIGN_OR_RETURN(auto guard, engine.lock_generation_uuid());
    engine_generation = *guard;
  }
  if (engine_generation != base.generation_uuid) {
    return fail(knowledge::transaction_conflict_error(std::string(generation_changed)));
  }
  return ok();
}

Result<storage::GenerationHandle> open_knowledge_write(
    const KnotWright& engine, std::span<const std::string_view> capabilities,
    std::string_view generation_changed) {
  // The base is resolved from the project root, not from the engine's UUID. If the project stands
  // at B while the engine still holds A, the check below reports the conflict.
  KW_ASSIGN_OR_RETURN(auto base, storage::resolve_current_generation(engine.generation.root));
  KW_TRY(check_knowledge_write_base(engine, base, capabilities, generation_changed));
  return base;
}

int64_t one_after(int64_t micros) {
  // Adding 1 to the largest int64 would be signed overflow, which is undefined behaviour. So 41
  // gives 42, and the maximum stays as it is.
  return micros == std::numeric_limits<int64_t>::max() ? micros : micros + 1;
}

Result<int64_t> read_recorded_at(const KnotWright& engine, const RecordedAtFloor& floor) {
  int64_t reading = 0;
  {
    KW_ASSIGN_OR_RETURN(auto guard, engine.lock_clock());
    KW_ASSIGN_OR_RETURN(reading, (*guard)->now_micros());
  }
  // With a newest record at 100, a reading of 90 or 100 gives 101, and a reading of 150 stays 150.
  if (floor.newest) return std::max(reading, one_after(*floor.newest));
  return reading;
}

KnowledgePublication knowledge_publication(std::string_view kind, const Uuid& operation_uuid,
                                           std::span<const ParticipantName> replaced,
                                           std::string_view generation_changed) {
  KnowledgePublication publication;
  publication.operation_uuid = operation_uuid;
  // Held as a span, as `generation_changed` is held as a view: the caller's array and text must
  // live until the publication has run.
  publication.replaced = replaced;
  publication.generation_uuid = [kind, operation_uuid](const auto& sorted) {
    return knowledge_generation_digest(kind, operation_uuid, sorted);
  };
  publication.generation_changed = generation_changed;
  return publication;
}

Result<Uuid> publish_knowledge_generation(const KnotWright& engine,
                                          const storage::GenerationHandle& base,
                                          KnowledgePublication publication) {
  KW_ASSIGN_OR_RETURN(auto participants, carry_over_participants(base, publication.replaced));
  // A new participant that supersedes one of the base must be named in `replaced`, or both end up
  // in the list.
  for (auto& p : publication.participants) participants.push_back(std::move(p));
  sort_participants(participants);

  storage::PublicationRequest request;
  request.transaction_uuid = publication.operation_uuid;
  request.capabilities = storage::list_capabilities(base);
  // Derived before the list is moved into the request below, because the callback reads it.
  // Without `arguments`, `generation_uuid` must be set: calling an empty `std::function` throws.
  request.generation_uuid = publication.arguments
                                ? knowledge_operation_generation(*publication.arguments)
                                : publication.generation_uuid(participants);
  request.participants = std::move(participants);
  KW_ASSIGN_OR_RETURN(auto staged,
                      publication.arguments
                          ? storage::stage_participant_file(base.root, request,
                                                            *publication.arguments)
                          : storage::stage_participant_file(base.root, request));
  // A receipt means this identity is already published, so validation and publication are skipped,
  // but the engine still has to follow that generation.
  if (auto* receipt = std::get_if<storage::PublicationReceipt>(&staged)) {
    KW_TRY(set_engine_generation(engine, receipt->generation_uuid));
    return receipt->generation_uuid;
  }
  storage::PublisherContext context;
  if (publication.parent_changed) {
    context.parent_changed = std::move(publication.parent_changed);
  } else {
    // The callable owns a copy of the text, so it does not depend on the caller's view.
    const std::string changed(publication.generation_changed);
    context.parent_changed = [changed] { return knowledge::transaction_conflict_error(changed); };
  }
  context.before_parent_check = std::move(publication.before_parent_check);
  KW_ASSIGN_OR_RETURN(auto validated,
                      storage::validate_staged_publication(
                          std::move(std::get<storage::PublicationTransaction>(staged)),
                          base.generation_uuid, context));
  KW_ASSIGN_OR_RETURN(auto published, storage::publish_generation(std::move(validated)));
  // Reached after a successful publication; when validation or publishing fails, the engine keeps
  // its generation.
  KW_TRY(set_engine_generation(engine, published.generation_uuid));
  return published.generation_uuid;
}

Status check_event_actor(const provenance::ProvenanceEvent& event,
                         const std::optional<Uuid>& actor_uuid) {
  // An event without an actor holds an empty optional, which is unequal to any given UUID and so
  // fails. The first test lets a write without an actor pass whatever the event names.
  if (actor_uuid && event.actor_uuid != actor_uuid) {
    return fail(KwError::validation("actor_uuid does not match the provenance event"));
  }
  return ok();
}

Result<provenance::ProvenanceSet> add_event_provenance(
    const storage::GenerationHandle& base, const provenance::ProvenanceEvent& event,
    std::span<const provenance::ChangeSubject> inputs,
    std::span<const provenance::ChangeSubject> outputs) {
  KW_ASSIGN_OR_RETURN(auto committed, provenance::load_provenance_participants_shared(base));
  std::vector<provenance::LineageRecord> lineage;
  lineage.reserve(inputs.size() + outputs.size());
  // Ordinals restart for each role: two inputs and one output give input 0, input 1, output 0.
  for (const auto role : {provenance::LineageRole::kInput, provenance::LineageRole::kOutput}) {
    const auto subjects = role == provenance::LineageRole::kInput ? inputs : outputs;
    for (size_t i = 0; i < subjects.size(); ++i) {
      // Checked before the cast, which would wrap 4294967296 to 0 and repeat an ordinal;
      // 4294967295 is still accepted.
      if (i > std::numeric_limits<uint32_t>::max()) return fail(lineage_ordinal_overflow_error());
      KW_ASSIGN_OR_RETURN(auto record, provenance::to_engine_result(provenance::LineageRecord::make(
                                           event.provenance_uuid, subjects[i].uuid,
                                           subjects[i].kind, role, static_cast<uint32_t>(i))));
      lineage.push_back(std::move(record));
    }
  }
  // The event and its lineage are validated as a set of their own first, so a bad record fails
  // before the merge with the committed provenance.
  KW_ASSIGN_OR_RETURN(auto added,
                      provenance::to_engine_result(
                          provenance::validate_provenance_records({event}, std::move(lineage))));
  return provenance::to_engine_result(provenance::merge_provenance_records(*committed, added));
}

KwError lineage_ordinal_overflow_error() {
  return KwError::execution("lineage ordinal exceeds u32");
}

}  // namespace kw::api
