/*
 * Maps the sections of a composite request to the participants they replace and the capabilities
 * they need, and merges new status and validity events into the committed ones. Sections stored
 * together are tested together, so a row in any of them brings in the whole group. The grouping in
 * replaced_participants must stay in step with the blocks that stage those participants, or a
 * participant would be announced without its new content.
 */
#include "composite/composite_catalogue.h"

#include "knowledge/knowledge_error.h"
#include "knowledge/status/status_participants.h"
#include "provenance/validity_participants.h"
#include "storage/project/publication/participants.h"

namespace kw::composite {

// A request with only lineage rows yields graph/snapshot, provenance/events and
// provenance/lineage: the events are listed although none were sent. The keys are views of string
// literals, so they stay valid after the call.
std::vector<ParticipantKey> replaced_participants(const CompositeKnowledgeSections& s) {
  std::vector<ParticipantKey> out = {{"graph", "snapshot"}};
  if (!s.provenance_events.empty() || !s.lineage.empty()) {
    out.push_back({"provenance", "events"});
    out.push_back({"provenance", "lineage"});
  }
  if (!s.assertions.empty() || !s.assertion_graph_refs.empty()) {
    out.push_back({"knowledge", "assertions"});
    out.push_back({"knowledge", "assertion_graph_refs"});
  }
  if (!s.confidence_assessments.empty() || !s.confidence_inputs.empty()) {
    out.push_back({"knowledge", "confidence_assessments"});
    out.push_back({"knowledge", "confidence_inputs"});
  }
  if (!s.evidence.empty()) out.push_back({"knowledge", "evidence"});
  if (!s.reasoning.empty()) out.push_back({"epistemic", "reasoning"});
  if (!s.assertion_status.empty()) out.push_back({"epistemic", "assertion_status_events"});
  if (!s.assertion_supersessions.empty()) out.push_back({"epistemic", "assertion_supersessions"});
  // One selection event is enough to list all three hypothesis participants.
  if (!s.hypothesis_groups.empty() || !s.hypothesis_membership.empty() ||
      !s.hypothesis_selection.empty()) {
    out.push_back({"epistemic", "hypothesis_groups"});
    out.push_back({"epistemic", "hypothesis_membership_events"});
    out.push_back({"epistemic", "hypothesis_selection_events"});
  }
  if (!s.assertion_validity.empty()) out.push_back({"valid_time", "assertion_validity_events"});
  return out;
}

// Stops at the first capability that fails, so a request with evidence and reasoning hears about
// "knowledge" before "epistemic". A request without rows needs none and passes.
Status require_knowledge_capabilities(const storage::GenerationHandle& g,
                                      const CompositeKnowledgeSections& s) {
  if (!s.provenance_events.empty() || !s.lineage.empty()) {
    KW_TRY(storage::require_capability(g, "provenance", 1));
  }
  if (!s.assertions.empty() || !s.assertion_graph_refs.empty() ||
      !s.confidence_assessments.empty() || !s.confidence_inputs.empty() || !s.evidence.empty()) {
    KW_TRY(storage::require_capability(g, "knowledge", 1));
  }
  if (!s.reasoning.empty() || !s.assertion_status.empty() || !s.assertion_supersessions.empty() ||
      !s.hypothesis_groups.empty() || !s.hypothesis_membership.empty() ||
      !s.hypothesis_selection.empty()) {
    KW_TRY(storage::require_capability(g, "epistemic", 1));
  }
  if (!s.assertion_validity.empty()) KW_TRY(storage::require_capability(g, "valid_time", 1));
  return ok();
}

// Absence is a plain false here, whereas require_knowledge_capabilities turns it into a failure.
Result<bool> has_capability(const storage::GenerationHandle& g, std::string_view capability) {
  KW_ASSIGN_OR_RETURN(auto found, storage::find_capability(g, capability));
  return found.has_value();
}

Result<std::vector<knowledge::AssertionStatusEvent>> merge_composite_status_events(
    const storage::GenerationHandle& g, const std::vector<knowledge::AssertionStatusEvent>& rows) {
  std::vector<knowledge::AssertionStatusEvent> committed;
  KW_ASSIGN_OR_RETURN(const bool on, has_capability(g, "epistemic"));
  // With the capability off, `committed` stays empty and the merge starts from nothing.
  if (on) {
    KW_ASSIGN_OR_RETURN(committed, knowledge::load_assertion_status_participant(g));
  }
  // The new rows are validated on their own before they meet the committed ones. The result is the
  // merged family, not just the additions, because it is what gets encoded as the replacement
  // participant.
  KW_ASSIGN_OR_RETURN(auto added,
                      knowledge::to_engine_result(knowledge::validate_status_events(rows)));
  return knowledge::to_engine_result(knowledge::merge_status_events(committed, added));
}

// Follows the same path as the status events, but takes the sections whole and reads the committed
// rows through the provenance loader.
Result<std::vector<knowledge::AssertionValidityEvent>> merge_composite_validity_events(
    const storage::GenerationHandle& g, const CompositeKnowledgeSections& s) {
  std::vector<knowledge::AssertionValidityEvent> committed;
  KW_ASSIGN_OR_RETURN(const bool on, has_capability(g, "valid_time"));
  if (on) {
    KW_ASSIGN_OR_RETURN(committed, provenance::load_validity_participant(g));
  }
  KW_ASSIGN_OR_RETURN(auto added, knowledge::to_engine_result(
                                      knowledge::validate_validity_events(s.assertion_validity)));
  return knowledge::to_engine_result(knowledge::merge_validity_events(committed, added));
}

}  // namespace kw::composite
