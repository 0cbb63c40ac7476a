// Validation of records that were just built by their constructors.
#pragma once

#include <vector>

#include "provenance/provenance_set.h"

namespace kw::provenance {

// `validate_provenance_records` for records fresh from `ProvenanceEvent::make` and
// `LineageRecord::make`: their identities are their content's, so they are not rebuilt again;
// every limit and every rule between records is checked as usual.
ProvenanceResult<ProvenanceSet> validate_constructed_provenance_records(
    std::vector<ProvenanceEvent> events, std::vector<LineageRecord> lineage);

}  // namespace kw::provenance
