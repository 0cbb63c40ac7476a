// The assertion verbs of `KnotWright`: the create request and the pieces of its publication.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/knowledge/assertion_graph_check.h"
#include "contract/error.h"
#include "contract/uuid/uuid.h"
#include "knowledge/assertion/assertion_records.h"
#include "provenance/provenance_participants.h"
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
// of the new assertion as an input, in stored order, then `more_inputs`; the assertion as the
// first output, then `more_outputs` (the links of an evidence bundle).
Result<provenance::ProvenanceSet> build_assertion_provenance(
    const storage::GenerationHandle& base, const AssertionRecords& records,
    std::span<const provenance::ChangeSubject> more_inputs = {},
    std::span<const provenance::ChangeSubject> more_outputs = {});

// Whether the committed assertion `assertion_uuid` has the canonical content (claim and graph
// references) of the one in `created`; the committed set must hold it.
Result<bool> same_assertion_content(const knowledge::AssertionSet& committed,
                                    const knowledge::AssertionSet& created,
                                    const Uuid& assertion_uuid);

// The nil checks of a create request: `operation_uuid`, then a given `actor_uuid`.
Status check_request_identities(const AssertionCreateRequest& request);

// The row of `assertion_uuid` in `published`, the set a write has just published: reading the
// generation back could only fail a write that has committed. "committed assertion is absent"
// when it lacks it.
Result<std::shared_ptr<arrow::RecordBatch>> published_assertion_row(
    const knowledge::AssertionSet& published, const Uuid& assertion_uuid);

// "committed assertion is absent" (KW_VALIDATION): the published generation lacks the row.
KwError committed_assertion_absent_error();

}  // namespace kw::api
