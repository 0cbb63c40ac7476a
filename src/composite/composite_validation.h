// The knowledge sections of a composite request checked on their own, row by row and family by
// family, and their part of the request identity; and the small checks the reference
// resolution is made of.
#pragma once

#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "composite/composite_request.h"
#include "contract/canonical_bytes.h"
#include "contract/error.h"

namespace kw::composite {

inline constexpr uint64_t kLineageRowLimit = 1'000'000;
inline constexpr uint64_t kReasoningRowLimit = 1'000'000;

// "invalid composite participant: " + the text.
KwError composite_participant_error(std::string_view text);

// Validates the sections and appends their counts and entries to `writer`.
Status validate_composite_request(CanonicalWriter& writer,
                                  const CompositeKnowledgeSections& sections);

// Canonical rows, unique identities, no amendment cycle and no amendment across assertions;
// the rows sorted by (recorded_at, reasoning_uuid).
Result<std::vector<knowledge::ReasoningRecord>> validate_composite_reasoning(
    const std::vector<knowledge::ReasoningRecord>& rows);

// The digests the identity takes of rows that the families do not digest themselves.
Result<Sha256Digest> write_graph_ref_identity(const knowledge::AssertionGraphRef& ref);
Result<Sha256Digest> write_confidence_input_records(const knowledge::ConfidenceInput& input);
Result<Sha256Digest> write_reasoning_identity(const knowledge::ReasoningRecord& row);
Result<Sha256Digest> write_membership_identity(const knowledge::HypothesisMembershipEvent& row);
Result<Sha256Digest> write_selection_identity(const knowledge::HypothesisSelectionEvent& row);

// The rows of a child section whose parent is not in the request.
struct ExtensionRows {
  std::vector<knowledge::AssertionGraphRef> graph_refs;
  std::vector<knowledge::ConfidenceInput> confidence_inputs;
  std::vector<knowledge::HypothesisMembershipEvent> memberships;
  std::vector<knowledge::HypothesisSelectionEvent> selections;
};
ExtensionRows split_extension_rows(const CompositeKnowledgeSections& sections);

using IdentitySet = std::unordered_set<Uuid>;

// "composite request has an invalid {what}" unless the UUID is not nil / is version 7.
Status require_non_nil_identity(const Uuid& uuid, std::string_view what);
Status require_v7_identity(const Uuid& uuid, std::string_view what);
// KW_NOT_FOUND / KW_IDENTITY_CONFLICT with the given message.
KwError not_found_error(std::string_view message);
KwError identity_conflict_error(std::string_view message);
Status require_present(bool present, std::string_view message);
Status require_request_operation(const Uuid& row_operation, const Uuid& request_operation);

}  // namespace kw::composite
