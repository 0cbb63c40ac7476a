// The provenance of one generation: every event and lineage record, validated together, in one
// canonical order, and their Arrow tables.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "contract/hashing/sha256.h"
#include "knowledge/table_spec.h"
#include "provenance/provenance_records.h"

namespace kw::provenance {

// Each provenance table holds at most this many rows.
inline constexpr uint64_t kProvenanceRowLimit = 1'000'000;

struct ProvenanceSet {
  std::vector<ProvenanceEvent> events;
  std::vector<LineageRecord> lineage;
  friend bool operator==(const ProvenanceSet&, const ProvenanceSet&) = default;
};

ProvenanceResult<ProvenanceSet> validate_provenance_records(std::vector<ProvenanceEvent> events,
                                                            std::vector<LineageRecord> lineage);
// Both sets are validated (as validation and decoding return them): their records are not
// rebuilt again to check their canonical form.
ProvenanceResult<ProvenanceSet> merge_provenance_records(const ProvenanceSet& existing,
                                                         const ProvenanceSet& incoming);

const std::shared_ptr<arrow::Schema>& provenance_event_schema();
const std::shared_ptr<arrow::Schema>& lineage_schema();
const Sha256Digest& provenance_event_schema_fingerprint();
const Sha256Digest& lineage_schema_fingerprint();

// The descriptions of the two tables, "events" first; built afresh on each call around the
// shared schemas and fingerprints.
std::vector<knowledge::KnowledgeTableSpec> provenance_table_specs();

ProvenanceResult<std::shared_ptr<arrow::RecordBatch>> encode_provenance_event_batch(
    const ProvenanceSet& set);
ProvenanceResult<std::shared_ptr<arrow::RecordBatch>> encode_lineage_batch(
    const ProvenanceSet& set);
ProvenanceResult<ProvenanceSet> decode_provenance_records(
    std::span<const std::shared_ptr<arrow::RecordBatch>> event_batches,
    std::span<const std::shared_ptr<arrow::RecordBatch>> lineage_batches);

ProvenanceResult<void> check_batch_schema(const arrow::Schema& schema,
                                          const arrow::Schema& canonical, std::string_view name);

}  // namespace kw::provenance
