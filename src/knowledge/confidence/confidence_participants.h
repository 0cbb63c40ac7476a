// The committed confidence assessments and inputs of a generation: the confidence set loaded from
// its two participants, and encoded back into them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "contract/error.h"
#include "knowledge/confidence/confidence_records.h"
#include "storage/project/generation_handle.h"
#include "storage/project/publication_request.h"

namespace kw::knowledge {

// The validated set; empty when the generation has neither participant, "knowledge confidence
// participant set is incomplete" (KW_SCHEMA_MISMATCH) when it has only one.
Result<ConfidenceSet> load_confidence_participants(const storage::GenerationHandle& generation);

// The assessments table, then the inputs table, as Parquet participants.
Result<std::vector<storage::StagedParticipant>> encode_confidence_participants(
    const ConfidenceSet& set);

// The position of `confidence_uuid` among the set's assessments, in stored order.
std::optional<int64_t> find_confidence_position(const ConfidenceSet& set,
                                                const Uuid& confidence_uuid);

}  // namespace kw::knowledge
