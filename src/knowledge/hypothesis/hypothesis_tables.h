// The three Arrow tables of the hypothesis family in the "epistemic" namespace: their
// registered schemas and descriptor fingerprints, their table specs, the encoders of records
// into batches and the decoder of stored batches back into a replayed family.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>
#include <span>
#include <vector>

#include "contract/hashing/sha256.h"
#include "knowledge/hypothesis/hypothesis_records.h"
#include "knowledge/knowledge_error.h"
#include "knowledge/table_spec.h"

namespace kw::knowledge {

// Shared, without metadata, built on first use.
const std::shared_ptr<arrow::Schema>& hypothesis_group_schema();
const std::shared_ptr<arrow::Schema>& hypothesis_membership_schema();
const std::shared_ptr<arrow::Schema>& hypothesis_selection_schema();
// The descriptors' fingerprints under "knotwright/schema".
const Sha256Digest& hypothesis_group_schema_fingerprint();
const Sha256Digest& hypothesis_membership_schema_fingerprint();
const Sha256Digest& hypothesis_selection_schema_fingerprint();

// `hypothesis_groups`, `hypothesis_membership_events`, `hypothesis_selection_events`.
std::vector<KnowledgeTableSpec> hypothesis_table_specs();

// One row per record, in the order given.
KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_hypothesis_groups(
    std::span<const HypothesisGroup> groups);
KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_hypothesis_memberships(
    std::span<const HypothesisMembershipEvent> memberships);
KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_hypothesis_selections(
    std::span<const HypothesisSelectionEvent> selections);

// The rows of all batches of the three tables, in any order, through
// `replay_hypothesis_events`.
KnowledgeResult<HypothesisRecords> decode_hypothesis_records(
    std::span<const std::shared_ptr<arrow::RecordBatch>> group_batches,
    std::span<const std::shared_ptr<arrow::RecordBatch>> membership_batches,
    std::span<const std::shared_ptr<arrow::RecordBatch>> selection_batches);

}  // namespace kw::knowledge
