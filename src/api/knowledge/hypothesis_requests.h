// The requests of the hypothesis verbs of `KnotWright`, as the Python methods hand them over.
#pragma once

#include <optional>
#include <string>

#include "contract/uuid/uuid.h"
#include "knowledge/hypothesis/hypothesis_records.h"

namespace kw::api {

struct CreateHypothesisGroupRequest {
  Uuid operation_uuid;
  Uuid group_uuid;
  std::string question_key;
  Uuid provenance_uuid;
  std::optional<Uuid> actor_uuid;
};

struct RecordHypothesisMembershipRequest {
  Uuid operation_uuid;
  Uuid membership_event_uuid;
  Uuid group_uuid;
  Uuid assertion_uuid;
  knowledge::MembershipAction action = knowledge::MembershipAction::kAdded;
  Uuid reasoning_uuid;
  Uuid provenance_uuid;
  std::optional<Uuid> actor_uuid;
};

// No selected assertion records a clear event.
struct RecordHypothesisSelectionRequest {
  Uuid operation_uuid;
  Uuid selection_event_uuid;
  Uuid group_uuid;
  Uuid reasoning_uuid;
  Uuid provenance_uuid;
  std::optional<Uuid> selected_assertion_uuid;
  std::optional<Uuid> actor_uuid;
};

// One removal event and one selection event (the new selection, or a clear), written together.
struct RemoveHypothesisMemberRequest {
  Uuid operation_uuid;
  Uuid membership_event_uuid;
  Uuid selection_event_uuid;
  Uuid group_uuid;
  Uuid assertion_uuid;
  Uuid reasoning_uuid;
  Uuid provenance_uuid;
  std::optional<Uuid> selected_assertion_uuid;
  std::optional<Uuid> actor_uuid;
};

}  // namespace kw::api
