// The assertion verbs of `KnotWright`: the create request and the pieces of its publication.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/knowledge/assertion_graph_check.h"
#include "contract/error.h"
#include "contract/uuid.h"
#include "knowledge/assertion_records.h"
#include "provenance/provenance_set.h"
#include "storage/project/generation_handle.h"

namespace kw::api {

struct AssertionCreateRequest {
  Uuid operation_uuid;
  Uuid assertion_uuid;
  std::string claim;
  std::vector<GraphRefInput> graph_refs;
  std::optional<Uuid> actor_uuid;
};

// The creating operation's provenance event and the validated set of the one new assertion
// with its graph references, all recorded at `recorded_at`.
struct AssertionRecords {
  provenance::ProvenanceEvent event;
  knowledge::AssertionSet assertions;
};
Result<AssertionRecords> build_assertion_records(const AssertionCreateRequest& request,
                                                 int64_t recorded_at);

// The committed provenance of `base` with the event and its lineage added: each graph reference
// of the new assertion as an input, in stored order, then the assertion as the output.
Result<provenance::ProvenanceSet> build_assertion_provenance(
    const storage::GenerationHandle& base, const AssertionRecords& records);

// "committed assertion is absent" (KW_VALIDATION): the published generation lacks the row.
KwError committed_assertion_absent_error();

}  // namespace kw::api
