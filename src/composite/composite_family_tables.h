// The knowledge participants of a composite generation: each family the request touches loaded
// from the base, the request's rows validated and merged in, and the merged family staged.
#pragma once

#include <vector>

#include "composite/composite_catalogue.h"
#include "composite/composite_request.h"
#include "contract/error.h"
#include "storage/project/generation_handle.h"
#include "storage/project/publication_request.h"

namespace kw::composite {

struct CompositeFamilyTables {
  // The base participants these take the place of (the graph snapshot always among them).
  std::vector<ParticipantKey> replaced;
  std::vector<storage::StagedParticipant> staged;
};

Result<CompositeFamilyTables> write_composite_family_tables(
    const storage::GenerationHandle& base, const CompositeTransactionRequest& request);

// A row's time may not lie after `now`, before a record it names, or (for status, validity,
// membership and selection events) before the newest committed event of its assertion or
// group: "composite recorded_at is outside the transaction window". A row filed under a
// committed provenance event must carry that event's actor when the request names one.
Status check_composite_rows_against_base(const storage::GenerationHandle& base,
                                         const CompositeTransactionRequest& request,
                                         int64_t now);

}  // namespace kw::composite
