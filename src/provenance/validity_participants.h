// The validity events of a generation as its `valid_time`/`assertion_validity_events`
// participant: loaded, decoded and validated, and staged back whole.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "contract/error.h"
#include "knowledge/status/validity_records.h"
#include "storage/project/generation_handle.h"
#include "storage/project/publication_request.h"

namespace kw::provenance {

// The committed events in stored order; none when the generation has no validity participant.
// Requires the `valid_time` capability at version 1.
Result<std::vector<knowledge::AssertionValidityEvent>> load_validity_participant(
    const storage::GenerationHandle& generation);

// The same for readers that keep nothing of it: the events last loaded are kept by the content
// digest (and contract) the manifest records for the participant.
Result<std::shared_ptr<const std::vector<knowledge::AssertionValidityEvent>>>
load_validity_participant_shared(const storage::GenerationHandle& generation);

// The one participant that holds `events` as the validity table of a new generation.
Result<std::vector<storage::StagedParticipant>> stage_validity_participant(
    std::span<const knowledge::AssertionValidityEvent> events);

}  // namespace kw::provenance
