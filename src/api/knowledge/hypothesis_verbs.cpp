// The hypothesis writes of `KnotWright`: a group, a membership event, a selection or clear
// event, and a member's removal bundled with its selection event. Each names committed records
// (a provenance event always) and publishes the three hypothesis tables whole.
#include <arrow/api.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "api/engine/engine.h"
#include "api/knowledge/hypothesis_requests.h"
#include "api/knowledge/knowledge_publication.h"
#include "api/knowledge/operation_arguments.h"
#include "api/knowledge/knowledge_reads.h"
#include "api/write/write_coordinator.h"
#include "knowledge/assertion/assertion_participants.h"
#include "knowledge/hypothesis/hypothesis_participants.h"
#include "knowledge/hypothesis/hypothesis_tables.h"
#include "knowledge/knowledge_error.h"
#include "knowledge/reasoning/reasoning_participants.h"
#include "provenance/provenance_participants.h"

namespace kw::api {

namespace {

using knowledge::HypothesisGroup;
using knowledge::HypothesisMembershipEvent;
using knowledge::HypothesisRecords;
using knowledge::HypothesisSelectionEvent;
using knowledge::MembershipAction;
using knowledge::to_engine_result;
using knowledge::transaction_conflict_error;

// Assertions, reasoning and provenance are only read by these verbs, so their capabilities are not
// opened for writing.
constexpr std::string_view kWrittenCapabilities[] = {"epistemic"};
constexpr std::string_view kGenerationChanged =
    "project generation changed before hypothesis publication";
// All three tables are replaced even when a single family gains a record, because the publication
// is encoded from the complete state.
constexpr ParticipantName kReplaced[] = {{"epistemic", "hypothesis_groups"},
                                         {"epistemic", "hypothesis_membership_events"},
                                         {"epistemic", "hypothesis_selection_events"}};

// Says which of the three lists a position or identity belongs to; a bare index such as 3 would
// fit any of them.
enum class Family { kGroups, kMemberships, kSelections };

// A request already committed at `position`.
struct Replay {
  Family family;
  // An index into the records as loaded, before anything is added, so the answer must be built
  // from those same records.
  size_t position;
};
// The loaded family with the new records, replayed; `identity` names the row to answer with.
struct Append {
  // Holds all three lists, not just the one that grew, and is written out as it stands.
  HypothesisRecords state;
  Family family;
  // A UUID and not an index, because the row is looked up again in the records reloaded after the
  // commit.
  Uuid identity;
};
using Preparation = std::variant<Replay, Append>;

// The two checks common to the four verbs. A missing actor is fine, but a nil one is refused.
Status check_common(const Uuid& operation_uuid, const std::optional<Uuid>& actor_uuid) {
  if (operation_uuid.is_nil()) return fail(nil_argument_error("operation_uuid"));
  if (actor_uuid && actor_uuid->is_nil()) return fail(nil_argument_error("actor_uuid"));
  return ok();
}

// The named records exist in the read generation; the actor is the provenance event's own. The
// newest time among them is the floor of the new records' time.
Result<RecordedAtFloor> check_hypothesis_references(const KnotWright& engine,
                                                    const std::optional<Uuid>& assertion_uuid,
                                                    const std::optional<Uuid>& reasoning_uuid,
                                                    const Uuid& provenance_uuid,
                                                    const std::optional<Uuid>& actor_uuid) {
  // The references are checked before the verb asks for the write slot, so a request that names an
  // unknown record fails without taking it.
  if (provenance_uuid.is_nil()) return fail(nil_argument_error("provenance_uuid"));
  KW_ASSIGN_OR_RETURN(auto generation, engine.resolve_read_generation());
  RecordedAtFloor floor;
  // Absent references are skipped. Creating a group names neither an assertion nor reasoning, so
  // only its provenance event is looked up.
  if (assertion_uuid) {
    KW_ASSIGN_OR_RETURN(auto assertions, knowledge::load_assertion_participants(generation));
    const auto position = knowledge::find_assertion_position(assertions, *assertion_uuid);
    if (!position) return fail(not_found_error("assertion"));
    floor.include(assertions.assertions[static_cast<size_t>(*position)].recorded_at);
  }
  if (reasoning_uuid) {
    KW_ASSIGN_OR_RETURN(auto reasoning, knowledge::load_reasoning_participant(generation));
    // When an assertion is given too, the reasoning must belong to it. Reasoning R recorded for A1
    // is reported as not found in a request about A2, even though R exists.
    const auto found = std::find_if(reasoning.begin(), reasoning.end(), [&](const auto& r) {
      return r.reasoning_uuid == *reasoning_uuid &&
             (!assertion_uuid || r.assertion_uuid == *assertion_uuid);
    });
    if (found == reasoning.end()) return fail(not_found_error("reasoning"));
    floor.include(found->recorded_at);
  }
  KW_ASSIGN_OR_RETURN(auto provenance, provenance::load_provenance_participants(generation));
  const auto event =
      std::find_if(provenance.events.begin(), provenance.events.end(),
                   [&](const auto& e) { return e.provenance_uuid == provenance_uuid; });
  // Unlike the other two references the provenance event is required, so every hypothesis record
  // points at an event that was found.
  if (event == provenance.events.end()) return fail(not_found_error("provenance"));
  // The verbs record no actor of their own: a given one must be the event's, or a caller could
  // file records under another actor's event.
  KW_TRY(check_event_actor(*event, actor_uuid));
  floor.include(event->recorded_at);
  // With an assertion at 100, its reasoning at 120 and the event at 110, the floor handed back is
  // 120.
  return floor;
}

// After the group and every earlier event of it, whatever the clock says.
void include_group(RecordedAtFloor& floor, const HypothesisRecords& loaded,
                   const Uuid& group_uuid) {
  // Raises the floor over all three lists, as an event of one family must also follow the group's
  // events in the others. With references up to 120, the group at 90 and its last selection at
  // 150, the floor becomes 150. For a group not yet stored nothing matches and the floor stays.
  for (const auto& g : loaded.groups) {
    if (g.group_uuid == group_uuid) floor.include(g.recorded_at);
  }
  for (const auto& e : loaded.memberships) {
    if (e.group_uuid == group_uuid) floor.include(e.recorded_at);
  }
  for (const auto& e : loaded.selections) {
    if (e.group_uuid == group_uuid) floor.include(e.recorded_at);
  }
}

// Rebuilds the derived state from the three lists, which are moved in and not copied again. Each
// prepare function ends with this step, so events the replay refuses stop the write before
// anything is published.
Result<HypothesisRecords> replayed(HypothesisRecords state) {
  return to_engine_result(knowledge::replay_hypothesis_events(
      std::move(state.groups), std::move(state.memberships), std::move(state.selections)));
}

// A linear search that returns the first match, or nothing. `identity` picks the UUID field, which
// lets one function serve the three record types.
template <typename Record, typename Identity>
std::optional<size_t> position_of(const std::vector<Record>& records, Identity identity,
                                  const Uuid& uuid) {
  for (size_t i = 0; i < records.size(); ++i) {
    if (identity(records[i]) == uuid) return i;
  }
  return std::nullopt;
}

const auto group_identity = [](const HypothesisGroup& g) { return g.group_uuid; };
const auto membership_identity = [](const HypothesisMembershipEvent& e) {
  return e.membership_event_uuid;
};
const auto selection_identity = [](const HypothesisSelectionEvent& e) {
  return e.selection_event_uuid;
};

Result<Preparation> prepare_hypothesis_group(const CreateHypothesisGroupRequest& request,
                                             const HypothesisRecords& loaded,
                                             int64_t recorded_at) {
  // The stored group is matched on question key and provenance UUID. The operation UUID takes no
  // part, since a group does not store it, and a different time does not matter because a retry
  // reads the clock again.
  if (const auto at = position_of(loaded.groups, group_identity, request.group_uuid)) {
    const auto& stored = loaded.groups[*at];
    if (stored.question_key == request.question_key &&
        stored.provenance_uuid == request.provenance_uuid) {
      return Replay{Family::kGroups, *at};
    }
    return fail(transaction_conflict_error("group UUID was reused for different content"));
  }
  // A question key belongs to one group. The search comes after the replay check, or a retry would
  // collide with the key of its own stored group. If G1 holds key k, a request for G2 with k is a
  // conflict.
  for (const auto& g : loaded.groups) {
    if (g.question_key == request.question_key) {
      return fail(
          transaction_conflict_error("canonical question key already belongs to a group"));
    }
  }
  KW_ASSIGN_OR_RETURN(auto group,
                      to_engine_result(HypothesisGroup::make(request.group_uuid,
                                                             request.question_key,
                                                             request.provenance_uuid,
                                                             recorded_at)));
  // Works on a copy because `loaded` is const and remains the record of what was committed before
  // this request.
  auto state = loaded;
  state.groups.push_back(std::move(group));
  KW_ASSIGN_OR_RETURN(auto extended, replayed(std::move(state)));
  return Append{std::move(extended), Family::kGroups, request.group_uuid};
}

Result<Preparation> prepare_hypothesis_membership(const RecordHypothesisMembershipRequest& request,
                                                  const HypothesisRecords& loaded,
                                                  int64_t recorded_at) {
  if (const auto at =
          position_of(loaded.memberships, membership_identity, request.membership_event_uuid)) {
    const auto& e = loaded.memberships[*at];
    // Everything the caller supplied for the event must agree, the operation UUID included. Only
    // the time is left out, so a retry made later still counts as the same event. Changing the
    // action from added to removed under the same event UUID is a conflict.
    if (e.operation_uuid == request.operation_uuid && e.group_uuid == request.group_uuid &&
        e.assertion_uuid == request.assertion_uuid && e.action == request.action &&
        e.reasoning_uuid == request.reasoning_uuid &&
        e.provenance_uuid == request.provenance_uuid) {
      return Replay{Family::kMemberships, *at};
    }
    return fail(
        transaction_conflict_error("membership event UUID was reused for different content"));
  }
  KW_ASSIGN_OR_RETURN(auto event, to_engine_result(HypothesisMembershipEvent::make(
                                      request.membership_event_uuid, request.operation_uuid,
                                      request.group_uuid, request.assertion_uuid, request.action,
                                      request.reasoning_uuid, request.provenance_uuid,
                                      recorded_at)));
  auto state = loaded;
  // The event goes at the end of the list, and the replay then decides whether it fits the events
  // already there.
  state.memberships.push_back(std::move(event));
  KW_ASSIGN_OR_RETURN(auto extended, replayed(std::move(state)));
  return Append{std::move(extended), Family::kMemberships, request.membership_event_uuid};
}

Result<Preparation> prepare_hypothesis_selection(const RecordHypothesisSelectionRequest& request,
                                                 const HypothesisRecords& loaded,
                                                 int64_t recorded_at) {
  if (const auto at =
          position_of(loaded.selections, selection_identity, request.selection_event_uuid)) {
    const auto& e = loaded.selections[*at];
    // The selected assertion is compared as an optional. Two clears are equal, two selections are
    // equal when they name the same assertion, and a clear never equals a selection, so a stored
    // selection cannot be turned into a clear by reusing its UUID.
    if (e.operation_uuid == request.operation_uuid && e.group_uuid == request.group_uuid &&
        e.selected_assertion_uuid == request.selected_assertion_uuid &&
        e.reasoning_uuid == request.reasoning_uuid &&
        e.provenance_uuid == request.provenance_uuid) {
      return Replay{Family::kSelections, *at};
    }
    return fail(
        transaction_conflict_error("selection event UUID was reused for different content"));
  }
  KW_ASSIGN_OR_RETURN(auto event, to_engine_result(HypothesisSelectionEvent::make(
                                      request.selection_event_uuid, request.operation_uuid,
                                      request.group_uuid, request.selected_assertion_uuid,
                                      request.reasoning_uuid, request.provenance_uuid,
                                      recorded_at)));
  auto state = loaded;
  // A clear takes this same path as a selection, with the selected assertion left empty in the
  // event.
  state.selections.push_back(std::move(event));
  KW_ASSIGN_OR_RETURN(auto extended, replayed(std::move(state)));
  return Append{std::move(extended), Family::kSelections, request.selection_event_uuid};
}

Result<Preparation> prepare_member_removal(const RemoveHypothesisMemberRequest& request,
                                           const HypothesisRecords& loaded,
                                           int64_t recorded_at) {
  constexpr std::string_view kPartial = "member-removal bundle is only partially replayed";
  const auto m =
      position_of(loaded.memberships, membership_identity, request.membership_event_uuid);
  const auto s = position_of(loaded.selections, selection_identity, request.selection_event_uuid);
  // The two events are written together, so they must be found together. Both present means a
  // possible retry and neither means a new removal. If only the membership event is stored, say
  // from a separate membership request, completing the pair would mix two operations, so it is a
  // conflict.
  if (m.has_value() != s.has_value()) return fail(transaction_conflict_error(std::string(kPartial)));
  if (m) {
    const auto& me = loaded.memberships[*m];
    const auto& se = loaded.selections[*s];
    // The request has no action field, so the stored action is compared with the constant. An
    // added event under this UUID is a conflict even when every other field agrees.
    const bool same_membership =
        me.operation_uuid == request.operation_uuid && me.group_uuid == request.group_uuid &&
        me.assertion_uuid == request.assertion_uuid &&
        me.reasoning_uuid == request.reasoning_uuid &&
        me.provenance_uuid == request.provenance_uuid && me.action == MembershipAction::kRemoved;
    // Compared with the stored membership event and not with the request. That is enough, because
    // a replay also needs `same_membership`, which ties that event to the request.
    const bool same_selection =
        se.operation_uuid == me.operation_uuid && se.group_uuid == me.group_uuid &&
        se.reasoning_uuid == me.reasoning_uuid && se.provenance_uuid == me.provenance_uuid &&
        se.selected_assertion_uuid == request.selected_assertion_uuid;
    // The answer is the membership row in this case as well as for a new bundle; the selection
    // event is written but not returned.
    if (same_membership && same_selection) return Replay{Family::kMemberships, *m};
    return fail(transaction_conflict_error(
        "member-removal bundle identity was reused for different content"));
  }
  // The removal and the selection share the operation, group, reasoning, provenance and time,
  // which is what the retry check above relies on to recognise the pair.
  KW_ASSIGN_OR_RETURN(auto removal, to_engine_result(HypothesisMembershipEvent::make(
                                        request.membership_event_uuid, request.operation_uuid,
                                        request.group_uuid, request.assertion_uuid,
                                        MembershipAction::kRemoved, request.reasoning_uuid,
                                        request.provenance_uuid, recorded_at)));
  KW_ASSIGN_OR_RETURN(auto selection, to_engine_result(HypothesisSelectionEvent::make(
                                          request.selection_event_uuid, request.operation_uuid,
                                          request.group_uuid, request.selected_assertion_uuid,
                                          request.reasoning_uuid, request.provenance_uuid,
                                          recorded_at)));
  auto state = loaded;
  // Both events are added before the single replay, so the state is never judged with the removal
  // alone.
  state.memberships.push_back(std::move(removal));
  state.selections.push_back(std::move(selection));
  KW_ASSIGN_OR_RETURN(auto extended, replayed(std::move(state)));
  return Append{std::move(extended), Family::kMemberships, request.membership_event_uuid};
}

// Encodes the whole list of the family and takes one row, so `position` must come from the same
// `state` that is passed in.
Result<std::shared_ptr<arrow::RecordBatch>> hypothesis_row_result(const HypothesisRecords& state,
                                                                  Family family, size_t position) {
  const auto at = static_cast<int64_t>(position);
  switch (family) {
    case Family::kGroups:
      return family_row(knowledge::encode_hypothesis_groups(state.groups), at);
    case Family::kMemberships:
      return family_row(knowledge::encode_hypothesis_memberships(state.memberships), at);
    case Family::kSelections:
      // Selections leave the switch and are handled by the return below it, which gives the
      // function a value on every path.
      break;
  }
  return family_row(knowledge::encode_hypothesis_selections(state.selections), at);
}

// The counterpart of `hypothesis_row_result`: it turns an identity into the index that function
// expects, with the same fallthrough to selections.
std::optional<size_t> identity_position(const HypothesisRecords& state, Family family,
                                        const Uuid& identity) {
  switch (family) {
    case Family::kGroups:
      return position_of(state.groups, group_identity, identity);
    case Family::kMemberships:
      return position_of(state.memberships, membership_identity, identity);
    case Family::kSelections:
      break;
  }
  return position_of(state.selections, selection_identity, identity);
}

// The write course every verb shares once its references passed: under the write slot, load
// the family of the engine's generation, prepare, publish, and read the row back from the
// committed generation.
template <typename Prepare>
Result<std::shared_ptr<arrow::RecordBatch>> run_hypothesis_write(const KnotWright& engine,
                                                                 const Uuid& operation_uuid,
                                                                 const Sha256Digest& arguments,
                                                                 const Uuid& group_uuid,
                                                                 RecordedAtFloor floor,
                                                                 Prepare prepare) {
  // The slot is taken before the base is opened and held until the return, so it also covers
  // reading the row back.
  KW_ASSIGN_OR_RETURN(auto slot, acquire_write_slot(engine.write_coordinator));
  KW_ASSIGN_OR_RETURN(auto base,
                      open_knowledge_write(engine, kWrittenCapabilities, kGenerationChanged));
  KW_ASSIGN_OR_RETURN(auto loaded, knowledge::load_hypothesis_participants(base));
  // The floor arrives by value with the times of the references, and the group's own times can be
  // added only once its records are loaded. It must be complete before the clock is read on the
  // next line.
  include_group(floor, loaded, group_uuid);
  KW_ASSIGN_OR_RETURN(const int64_t recorded_at, read_recorded_at(engine, floor));
  // `prepare` publishes nothing. It reports either a request already stored or the extended state,
  // and its errors end the write here.
  KW_ASSIGN_OR_RETURN(auto prepared, prepare(loaded, recorded_at));
  // A retry is answered from the loaded records with the row as first stored, and no new
  // generation is made.
  if (const auto* replay = std::get_if<Replay>(&prepared)) {
    return hypothesis_row_result(loaded, replay->family, replay->position);
  }
  // `Preparation` has two alternatives and `Replay` has returned above, so this access cannot
  // throw.
  auto& append = std::get<Append>(prepared);
  auto publication =
      knowledge_publication("hypothesis", operation_uuid, kReplaced, kGenerationChanged);
  publication.arguments = arguments;
  KW_ASSIGN_OR_RETURN(publication.participants,
                      knowledge::write_hypothesis_participants(append.state));
  // The commit point. Errors before it leave the hypothesis tables unchanged, while an error from
  // the reads below is returned for a write that has already taken place.
  KW_TRY(publish_knowledge_generation(engine, base, std::move(publication)));
  // `base` is the generation from before the write and does not contain the new row, so the
  // current one is resolved afresh from the root.
  KW_ASSIGN_OR_RETURN(auto current, storage::resolve_current_generation(engine.generation.root));
  KW_ASSIGN_OR_RETURN(auto committed, knowledge::load_hypothesis_participants(current));
  // The row is found by UUID because an index from the prepared state need not hold in the
  // reloaded lists.
  const auto position = identity_position(committed, append.family, append.identity);
  if (!position) return fail(KwError::validation("committed hypothesis row is absent"));
  return hypothesis_row_result(committed, append.family, *position);
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::create_hypothesis_group(
    const CreateHypothesisGroupRequest& request) const {
  KW_TRY(check_common(request.operation_uuid, request.actor_uuid));
  // Neither an assertion nor reasoning is named, so the first floor is the time of the provenance
  // event alone.
  KW_ASSIGN_OR_RETURN(auto floor,
                      check_hypothesis_references(*this, std::nullopt, std::nullopt,
                                                  request.provenance_uuid, request.actor_uuid));
  return run_hypothesis_write(*this, request.operation_uuid, operation_arguments(request),
                              request.group_uuid, floor,
                              [&](const HypothesisRecords& loaded, int64_t at) {
                                // The lambda holds the request by reference. That works because it
                                // is called before `run_hypothesis_write` returns; it must not be
                                // kept for later.
                                return prepare_hypothesis_group(request, loaded, at);
                              });
}

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::record_hypothesis_membership(
    const RecordHypothesisMembershipRequest& request) const {
  KW_TRY(check_common(request.operation_uuid, request.actor_uuid));
  // Passing both UUIDs makes the check demand reasoning about this very assertion, for additions
  // and removals alike.
  KW_ASSIGN_OR_RETURN(auto floor, check_hypothesis_references(
                                      *this, request.assertion_uuid, request.reasoning_uuid,
                                      request.provenance_uuid, request.actor_uuid));
  return run_hypothesis_write(*this, request.operation_uuid, operation_arguments(request),
                              request.group_uuid, floor,
                              [&](const HypothesisRecords& loaded, int64_t at) {
                                return prepare_hypothesis_membership(request, loaded, at);
                              });
}

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::record_hypothesis_selection(
    const RecordHypothesisSelectionRequest& request) const {
  KW_TRY(check_common(request.operation_uuid, request.actor_uuid));
  // Leaving the selection out is how a caller asks for a clear. A nil UUID is refused so that it
  // is not taken for one.
  if (request.selected_assertion_uuid && request.selected_assertion_uuid->is_nil()) {
    return fail(nil_argument_error("selected_assertion_uuid"));
  }
  // No assertion is passed, so the reasoning may concern any assertion. A clear has no selected
  // assertion to tie it to.
  KW_ASSIGN_OR_RETURN(auto floor, check_hypothesis_references(
                                      *this, std::nullopt, request.reasoning_uuid,
                                      request.provenance_uuid, request.actor_uuid));
  return run_hypothesis_write(*this, request.operation_uuid, operation_arguments(request),
                              request.group_uuid, floor,
                              [&](const HypothesisRecords& loaded, int64_t at) {
                                return prepare_hypothesis_selection(request, loaded, at);
                              });
}

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::remove_hypothesis_member(
    const RemoveHypothesisMemberRequest& request) const {
  KW_TRY(check_common(request.operation_uuid, request.actor_uuid));
  // The assertion checked here is the member being removed, and the reasoning must be about it,
  // not about the assertion selected in its place.
  KW_ASSIGN_OR_RETURN(auto floor, check_hypothesis_references(
                                      *this, request.assertion_uuid, request.reasoning_uuid,
                                      request.provenance_uuid, request.actor_uuid));
  return run_hypothesis_write(*this, request.operation_uuid, operation_arguments(request),
                              request.group_uuid, floor,
                              [&](const HypothesisRecords& loaded, int64_t at) {
                                // One call prepares both events, so they reach the tables in one
                                // publication or not at all.
                                return prepare_member_removal(request, loaded, at);
                              });
}

}  // namespace kw::api
