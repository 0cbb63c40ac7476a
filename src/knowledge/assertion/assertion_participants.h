// The committed assertions of a generation: the assertion set loaded from its two participants,
// and encoded back into them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "contract/error.h"
#include "knowledge/assertion/assertion_records.h"
#include "storage/project/generation_handle.h"
#include "storage/project/publication_request.h"

namespace kw::knowledge {

// The validated empty set when the generation has neither participant; "knowledge assertion
// participant set is incomplete" (KW_SCHEMA_MISMATCH) when it has only one.
Result<AssertionSet> load_assertion_participants(const storage::GenerationHandle& generation);

// The assertions table, then the graph-reference table, as Parquet participants.
Result<std::vector<storage::StagedParticipant>> encode_assertion_participants(
    const AssertionSet& set);

// The position of `assertion_uuid` among the set's assertions, in stored order.
std::optional<int64_t> find_assertion_position(const AssertionSet& set,
                                               const Uuid& assertion_uuid);

}  // namespace kw::knowledge
