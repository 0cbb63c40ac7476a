// The publication frame that every knowledge write shares: the checks of the generation a write
// stands on, the participant list of the new generation, its derived identity, staging and
// publication, and the engine following the published generation.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "api/engine/engine.h"
#include "api/write/graph_publication.h"
#include "contract/error.h"
#include "contract/uuid/uuid.h"
#include "provenance/provenance_participants.h"
#include "provenance/provenance_records.h"
#include "storage/project/generation_handle.h"
#include "storage/project/publication/participant_staging.h"
#include "storage/project/publication_request.h"

namespace kw::api {

// Version-8 UUID over "knotwright-knowledge-generation/1", `kind`, NUL, the operation UUID and,
// per participant in list order, capability, NUL, family, NUL and the SHA-256 of its bytes.
Uuid knowledge_generation_digest(std::string_view kind, const Uuid& operation_uuid,
                                 const std::vector<storage::RequestParticipant>& participants);
// The same over "knotwright-assertion-generation/1", without a kind.
Uuid assertion_generation_digest(const Uuid& operation_uuid,
                                 const std::vector<storage::RequestParticipant>& participants);

// The generation of an operation with `arguments` (`operation_arguments`): a version-8 UUID
// over "knotwright-knowledge-operation-generation/1" and the arguments' digest.
Uuid knowledge_operation_generation(const Sha256Digest& arguments);

// The current generation a write builds on, once it has passed `check_knowledge_write_base`.
Result<storage::GenerationHandle> open_knowledge_write(
    const KnotWright& engine, std::span<const std::string_view> capabilities,
    std::string_view generation_changed);

// The generation's files match its manifest, it holds each of `capabilities` at version 1 (in
// that order), and it is still the engine's generation; else `generation_changed` as a
// transaction conflict (KW_IDEMPOTENCY_CONFLICT).
Status check_knowledge_write_base(const KnotWright& engine, const storage::GenerationHandle& base,
                                  std::span<const std::string_view> capabilities,
                                  std::string_view generation_changed);

// The microsecond after `micros`, saturating at the largest time.
int64_t one_after(int64_t micros);

// The newest `recorded_at` among the records a write names and the earlier records of the same
// assertion in the family it appends to.
struct RecordedAtFloor {
  std::optional<int64_t> newest;
  void include(int64_t recorded_at) {
    if (!newest || recorded_at > *newest) newest = recorded_at;
  }
};

// The engine clock read once, under the clock lock: the time every record of a write carries.
// It is at least one microsecond after the floor, so a clock that stepped back still orders the
// new records after those they follow (a status event after the one it replaces as current).
Result<int64_t> read_recorded_at(const KnotWright& engine, const RecordedAtFloor& floor = {});

struct KnowledgePublication {
  Uuid operation_uuid;
  // The participants of the base that the new ones take the place of.
  std::span<const ParticipantName> replaced;
  std::vector<storage::StagedParticipant> participants;
  // The identity of the new generation, from the sorted participant list.
  std::function<Uuid(const std::vector<storage::RequestParticipant>&)> generation_uuid;
  // The write's arguments without its time (`operation_arguments`). Given, they alone make the
  // operation's identity and its generation's, in place of `generation_uuid`: a retry of an
  // attempt killed before it committed then meets that attempt's journal as the same
  // operation and publishes as a first attempt would.
  std::optional<Sha256Digest> arguments;
  std::string_view generation_changed;
  // The error of a parent that moved while staging; unset, `generation_changed` as a
  // transaction conflict.
  std::function<KwError()> parent_changed;
  // Run over the staged transaction before its parent is checked.
  std::function<Status(const storage::PublicationTransaction&)> before_parent_check;
};

// A publication whose generation identity is `knowledge_generation_digest` with `kind` (a text
// that outlives the publication); its participants are the caller's to add.
KnowledgePublication knowledge_publication(std::string_view kind, const Uuid& operation_uuid,
                                           std::span<const ParticipantName> replaced,
                                           std::string_view generation_changed);

// Publishes `base` with the replaced participants swapped for the new ones (every other one
// carried over unchanged) and moves the engine to the new generation, whose UUID it returns. A
// generation already published under the same identity is taken as it is. A base that stopped
// being the project's parent while staging fails with `generation_changed`.
Result<Uuid> publish_knowledge_generation(const KnotWright& engine,
                                          const storage::GenerationHandle& base,
                                          KnowledgePublication publication);

// A given actor must be the named provenance event's own actor (an event without one matches no
// actor), else "actor_uuid does not match the provenance event" (KW_VALIDATION): a record filed
// under another actor's event would carry that actor's claim. Without an actor nothing is checked.
Status check_event_actor(const provenance::ProvenanceEvent& event,
                         const std::optional<Uuid>& actor_uuid);

// The committed provenance of `base` with `event` added and its lineage: `inputs`, then `outputs`,
// each numbered from 0 in list order.
Result<provenance::ProvenanceSet> add_event_provenance(
    const storage::GenerationHandle& base, const provenance::ProvenanceEvent& event,
    std::span<const provenance::ChangeSubject> inputs,
    std::span<const provenance::ChangeSubject> outputs);

// "lineage ordinal exceeds u32" (KW_EXECUTION).
KwError lineage_ordinal_overflow_error();

}  // namespace kw::api
