// The committed assertion-status events of a generation: the status history loaded from its
// participant, and encoded back into it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "contract/error.h"
#include "knowledge/status/status_records.h"
#include "storage/project/generation_handle.h"
#include "storage/project/publication_request.h"

namespace kw::knowledge {

// The validated events in canonical order; none when the generation has no status participant.
// Requires the `epistemic` capability.
Result<std::vector<AssertionStatusEvent>> load_assertion_status_participant(
    const storage::GenerationHandle& generation);

// The `epistemic`/`assertion_status_events` participant of the events.
Result<std::vector<storage::StagedParticipant>> encode_status_participant(
    std::span<const AssertionStatusEvent> events);

// The same participant for `merged`, the events `load_assertion_status_participant` gave for
// `base` merged with a write's events. When `merged` starts with every committed event, the new
// ones are appended to the committed table as a row group; otherwise the table is encoded whole.
Result<std::vector<storage::StagedParticipant>> encode_status_update(
    const storage::GenerationHandle& base, std::span<const AssertionStatusEvent> committed,
    std::span<const AssertionStatusEvent> merged);

// The position of `status_event_uuid` among the events, in stored order.
std::optional<int64_t> find_status_event_position(std::span<const AssertionStatusEvent> events,
                                                  const Uuid& status_event_uuid);

}  // namespace kw::knowledge
