// The committed evidence links of a generation: the evidence set loaded from its participant, and
// encoded back into it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "contract/error.h"
#include "knowledge/evidence/evidence_records.h"
#include "storage/project/generation_handle.h"
#include "storage/project/publication_request.h"

namespace kw::knowledge {

// The validated links in canonical order; none when the generation has no evidence participant.
Result<std::vector<EvidenceLink>> load_evidence_participant(
    const storage::GenerationHandle& generation);

// The `knowledge`/`evidence` participant of the links.
Result<std::vector<storage::StagedParticipant>> encode_evidence_participant(
    std::span<const EvidenceLink> links);

// The same participant for `merged`, the links `load_evidence_participant` gave for `base`
// with a write's links added. When `merged` starts with every committed link, the new ones are
// appended to the committed table as a row group; otherwise the table is encoded whole.
Result<std::vector<storage::StagedParticipant>> encode_evidence_update(
    const storage::GenerationHandle& base, std::span<const EvidenceLink> committed,
    std::span<const EvidenceLink> merged);

// The position of `evidence_uuid` among the links, in stored order.
std::optional<int64_t> find_evidence_position(std::span<const EvidenceLink> links,
                                              const Uuid& evidence_uuid);

}  // namespace kw::knowledge
