// The committed hypothesis family of a generation: its three `epistemic` tables loaded, decoded
// and replayed.
#pragma once

#include "contract/error.h"
#include "knowledge/hypothesis/hypothesis_records.h"
#include "storage/project/generation_handle.h"
#include "storage/project/publication_request.h"

#include <vector>

namespace kw::knowledge {

// Empty when the generation has none of the three tables; some but not all of them is
// "epistemic hypothesis participant set is incomplete" (KW_SCHEMA_MISMATCH). Requires the
// `epistemic` capability.
Result<HypothesisRecords> load_hypothesis_participants(const storage::GenerationHandle& generation);

// The three tables of `records` as Parquet participants: groups, membership events, selection
// events.
Result<std::vector<storage::StagedParticipant>> write_hypothesis_participants(
    const HypothesisRecords& records);

}  // namespace kw::knowledge
