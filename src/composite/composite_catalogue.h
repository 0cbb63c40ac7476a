// Which participants the sections of a composite request replace, the capability each group of
// sections needs, and the two event families whose new rows merge into the committed ones.
#pragma once

#include <string_view>
#include <vector>

#include "composite/composite_request.h"
#include "contract/error.h"
#include "storage/project/generation_handle.h"

namespace kw::composite {

struct ParticipantKey {
  std::string_view capability_id;
  std::string_view record_family_id;
};

// The participants the request replaces, in catalogue order; ("graph", "snapshot") always.
std::vector<ParticipantKey> replaced_participants(const CompositeKnowledgeSections& sections);

// provenance, knowledge, epistemic, valid_time at version 1, each only when its sections have
// rows; the first that fails is reported.
Status require_knowledge_capabilities(const storage::GenerationHandle& generation,
                                      const CompositeKnowledgeSections& sections);

// The committed events of the family (none when the capability is off) with the request's
// validated ones merged in.
Result<std::vector<knowledge::AssertionStatusEvent>> merge_composite_status_events(
    const storage::GenerationHandle& generation,
    const std::vector<knowledge::AssertionStatusEvent>& rows);
Result<std::vector<knowledge::AssertionValidityEvent>> merge_composite_validity_events(
    const storage::GenerationHandle& generation, const CompositeKnowledgeSections& sections);

// Whether the generation declares the capability, at any version.
Result<bool> has_capability(const storage::GenerationHandle& generation,
                            std::string_view capability);

}  // namespace kw::composite
