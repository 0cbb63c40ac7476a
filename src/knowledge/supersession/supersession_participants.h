// The committed assertion supersessions of a generation: the supersession set loaded from its
// participant, and encoded back into it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "contract/error.h"
#include "knowledge/supersession/supersession_records.h"
#include "storage/project/generation_handle.h"
#include "storage/project/publication_request.h"

namespace kw::knowledge {

// The validated supersessions in canonical order; none when the generation has no supersession
// participant. Requires the `epistemic` capability.
Result<std::vector<AssertionSupersession>> load_supersession_participant(
    const storage::GenerationHandle& generation);

// The `epistemic`/`assertion_supersessions` participant of the supersessions.
Result<std::vector<storage::StagedParticipant>> encode_supersession_participant(
    std::span<const AssertionSupersession> supersessions);

// The position of `supersession_uuid` among the supersessions, in stored order.
std::optional<int64_t> find_supersession_position(
    std::span<const AssertionSupersession> supersessions, const Uuid& supersession_uuid);

}  // namespace kw::knowledge
