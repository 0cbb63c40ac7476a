// The committed reasoning records of a generation: the reasoning set loaded from its participant,
// and encoded back into it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "contract/error.h"
#include "knowledge/reasoning/reasoning_records.h"
#include "storage/project/generation_handle.h"
#include "storage/project/publication_request.h"

namespace kw::knowledge {

// The validated records in canonical order; none when the generation has no reasoning
// participant. Requires the `epistemic` capability.
Result<std::vector<ReasoningRecord>> load_reasoning_participant(
    const storage::GenerationHandle& generation);

// The `epistemic`/`reasoning` participant of the records.
Result<std::vector<storage::StagedParticipant>> encode_reasoning_participant(
    std::span<const ReasoningRecord> records);

// The position of `reasoning_uuid` among the records, in stored order.
std::optional<int64_t> find_reasoning_position(std::span<const ReasoningRecord> records,
                                               const Uuid& reasoning_uuid);

}  // namespace kw::knowledge
