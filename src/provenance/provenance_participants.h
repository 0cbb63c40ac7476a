// The provenance of a generation as its two participants, "events" and "lineage", and the
// provenance written by every graph publication in a project that records it.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "contract/error.h"
#include "provenance/provenance_set.h"
#include "storage/project/generation_handle.h"
#include "storage/project/publication/participants.h"
#include "storage/project/publication_request.h"

namespace kw::provenance {

KwError provenance_error_to_api_error(const ProvenanceError& error);

template <typename T>
Result<T> to_engine_result(ProvenanceResult<T> result) {
  if (!result) return fail(provenance_error_to_api_error(result.error()));
  return std::move(*result);
}

Result<ProvenanceSet> load_provenance_participants(const storage::GenerationHandle& generation);
// The same for readers that keep nothing of it: the set last loaded is kept by the content
// digests (and contracts) its manifest records for the two tables, so repeated reads of an
// unchanged provenance skip decoding and validation.
Result<std::shared_ptr<const ProvenanceSet>> load_provenance_participants_shared(
    const storage::GenerationHandle& generation);
struct ProvenanceRowCounts {
  uint64_t events = 0;
  uint64_t lineage = 0;
};
// The row counts the generation's manifest records for the two tables, without reading them:
// what a publication needs to know before it adds rows under the tables' cap.
Result<ProvenanceRowCounts> provenance_row_counts(const storage::GenerationHandle& generation);

// The participant carries the encoding, versions and schema fingerprint of the table's spec
// ("events" or "lineage"); checked before its content is parsed.
Status check_provenance_participant_contract(const storage::LoadedParticipant& participant,
                                             std::string_view table);
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_provenance_participant_batches(
    const std::string& bytes);
// One batch as the table's Parquet participant, written with the spec's schema.
Result<storage::StagedParticipant> stage_provenance_table(
    const knowledge::KnowledgeTableSpec& spec, const std::shared_ptr<arrow::RecordBatch>& batch);

// Events first, then lineage; each the complete table of `set`.
Result<std::vector<storage::StagedParticipant>> stage_provenance_participants(
    const ProvenanceSet& set);
// The same tables for `merged`, the provenance of `base` with a write's records added: when
// those records follow every committed one in canonical order they are appended to the
// committed tables as a row group, so a write encodes what it adds, not the whole history;
// otherwise the tables are staged whole.
Result<std::vector<storage::StagedParticipant>> stage_provenance_update(
    const storage::GenerationHandle& base, const ProvenanceSet& merged);

struct ChangeSubject {
  LineageSubjectKind kind = LineageSubjectKind::kNode;
  Uuid uuid;
  friend bool operator==(const ChangeSubject&, const ChangeSubject&) = default;
};

struct StatementChange {
  ProvenanceEventKind event_kind = ProvenanceEventKind::kCreateNode;
  std::vector<ChangeSubject> inputs;
  std::vector<ChangeSubject> outputs;
};

// Appends one lineage record per subject, numbered from 0 in list order.
Status append_lineage_records(std::vector<LineageRecord>& lineage, const Uuid& provenance_uuid,
                              std::span<const ChangeSubject> subjects, LineageRole role);

// The committed provenance merged with one event per change and its lineage, staged whole.
Result<std::vector<storage::StagedParticipant>> build_statement_provenance(
    const storage::GenerationHandle& generation, std::span<const StatementChange> changes,
    const Uuid& operation_uuid, const std::optional<Uuid>& actor_uuid, int64_t recorded_at);

}  // namespace kw::provenance
