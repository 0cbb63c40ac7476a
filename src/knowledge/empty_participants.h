// The tables a namespace starts with when its capability is enabled: every table of the
// namespace with zero rows, so that its families are complete from the first generation on.
#pragma once

#include <vector>

#include "contract/error.h"
#include "storage/project/publication_request.h"

namespace kw::knowledge {

// The seven tables of the "knowledge" namespace, each an empty Parquet participant.
Result<std::vector<storage::StagedParticipant>> empty_knowledge_participants();
// The seven tables of the "epistemic" namespace, each an empty Parquet participant.
Result<std::vector<storage::StagedParticipant>> empty_epistemic_participants();

}  // namespace kw::knowledge
