// The status verbs of `KnotWright`: one status event of a committed assertion, an assertion
// created with its first status, the current status and the status history.
#include <arrow/api.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "api/engine/engine.h"
#include "api/knowledge/assertion_graph_check.h"
#include "api/knowledge/assertion_verbs.h"
#include "api/knowledge/knowledge_publication.h"
#include "api/knowledge/operation_arguments.h"
#include "api/knowledge/knowledge_reads.h"
#include "api/knowledge/knowledge_requests.h"
#include "api/write/write_coordinator.h"
#include "knowledge/assertion/assertion_participants.h"
#include "knowledge/confidence/confidence_participants.h"
#include "knowledge/knowledge_error.h"
#include "knowledge/knowledge_participants.h"
#include "knowledge/reasoning/reasoning_participants.h"
#include "knowledge/status/status_participants.h"
#include "provenance/provenance_participants.h"

namespace kw::api {

namespace {

using knowledge::AssertionStatus;
using knowledge::AssertionStatusEvent;
using knowledge::to_engine_result;

constexpr std::string_view kStatusCapabilities[] = {"epistemic"};
// The bundle writes in three capabilities, as its list of replaced participants shows; a lone
// status event needs one.
constexpr std::string_view kBundleCapabilities[] = {"knowledge", "provenance", "epistemic"};
constexpr std::string_view kStatusChanged =
    "project generation changed before assertion-status publication";
constexpr std::string_view kBundleChanged =
    "project generation changed before assertion-status bundle publication";
constexpr ParticipantName kStatusReplaced[] = {{"epistemic", "assertion_status_events"}};
// Has to cover what the bundle encodes below: the status events, the assertion tables and the
// provenance tables. A table added to the bundle's participants belongs here too.
constexpr ParticipantName kBundleReplaced[] = {{"epistemic", "assertion_status_events"},
                                               {"knowledge", "assertions"},
                                               {"knowledge", "assertion_graph_refs"},
                                               {"provenance", "events"},
                                               {"provenance", "lineage"}};

// Shared by both writing verbs, which refuse this status before they take the write slot.
KwError superseded_refused() {
  return KwError::validation("superseded status requires the atomic supersession API");
}

// Answers both ways a bundle can collide: a known status event whose content differs, and a known
// assertion without the requested event.
KwError bundle_reused() {
  return knowledge::transaction_conflict_error(
      "assertion-status bundle identity was reused for different canonical content");
}

// Needs no stored data, so a bad request fails before it waits for the write slot. For the
// optional UUIDs, absent is fine and nil is not.
Status check_identities(const RecordStatusRequest& request) {
  if (request.operation_uuid.is_nil()) return fail(nil_argument_error("operation_uuid"));
  if (request.actor_uuid && request.actor_uuid->is_nil()) {
    return fail(nil_argument_error("actor_uuid"));
  }
  if (request.status_event_uuid.is_nil()) return fail(nil_argument_error("status_event_uuid"));
  if (request.assertion_uuid.is_nil()) return fail(nil_argument_error("assertion_uuid"));
  if (request.confidence_uuid && request.confidence_uuid->is_nil()) {
    return fail(nil_argument_error("confidence_uuid"));
  }
  if (request.reasoning_uuid && request.reasoning_uuid->is_nil()) {
    return fail(nil_argument_error("reasoning_uuid"));
  }
  if (request.provenance_uuid.is_nil()) return fail(nil_argument_error("provenance_uuid"));
  return ok();
}

// Each record the request names is committed (and of its assertion); their times are the floor
// of the new event's.
Status check_status_references(const storage::GenerationHandle& base,
                               const RecordStatusRequest& request, RecordedAtFloor& floor) {
  // Results come back in two ways, the status and the times gathered in `floor`. After a failure
  // the floor may hold just some of the times, so the caller must not use it then.
  KW_ASSIGN_OR_RETURN(auto assertions, knowledge::load_assertion_participants(base));
  const auto assertion = knowledge::find_assertion_position(assertions, request.assertion_uuid);
  if (!assertion) return fail(not_found_error("assertion"));
  floor.include(assertions.assertions[static_cast<size_t>(*assertion)].recorded_at);
  // The confidence participants are loaded only when the request names an assessment; the same
  // goes for reasoning below.
  if (request.confidence_uuid) {
    KW_ASSIGN_OR_RETURN(auto confidence, knowledge::load_confidence_participants(base));
    const auto found = knowledge::find_confidence_position(confidence, *request.confidence_uuid);
    // Points into `confidence`, which lives until the end of this block, so the pointer must not
    // be kept beyond it. Null stands for an unknown UUID.
    const auto* a = found ? &confidence.assessments[static_cast<size_t>(*found)] : nullptr;
    // An assessment that exists but belongs to another assertion gets the same error as one that
    // does not exist.
    if (a == nullptr || a->assertion_uuid != request.assertion_uuid) {
      return fail(not_found_error("confidence assessment for assertion"));
    }
    floor.include(a->recorded_at);
  }
  if (request.reasoning_uuid) {
    KW_ASSIGN_OR_RETURN(auto reasoning, knowledge::load_reasoning_participant(base));
    const auto found = knowledge::find_reasoning_position(reasoning, *request.reasoning_uuid);
    // Null again stands for an unknown UUID, so the next test covers both the missing record and
    // the one of another assertion.
    const auto* r = found ? &reasoning[static_cast<size_t>(*found)] : nullptr;
    if (r == nullptr || r->assertion_uuid != request.assertion_uuid) {
      return fail(not_found_error("reasoning record for assertion"));
    }
    floor.include(r->recorded_at);
  }
  // The provenance event is looked up by UUID and its actor is checked, but it is not required to
  // concern this assertion.
  KW_ASSIGN_OR_RETURN(auto provenance, provenance::load_provenance_participants_shared(base));
  const auto event =
      std::find_if(provenance->events.begin(), provenance->events.end(),
                   [&](const auto& e) { return e.provenance_uuid == request.provenance_uuid; });
  if (event == provenance->events.end()) return fail(not_found_error("provenance event"));
  KW_TRY(check_event_actor(*event, request.actor_uuid));
  floor.include(event->recorded_at);
  return ok();
}

// Optional references match when both are absent or both hold the same UUID, so a replay that adds
// or drops a reasoning UUID is a conflict. The recorded time is left out because a request has
// none.
bool same_content(const AssertionStatusEvent& stored, const RecordStatusRequest& request) {
  return stored.assertion_uuid == request.assertion_uuid && stored.status == request.status &&
         stored.confidence_uuid == request.confidence_uuid &&
         stored.reasoning_uuid == request.reasoning_uuid &&
         stored.provenance_uuid == request.provenance_uuid;
}

// The one event encoded alone: a write answers one row, whatever the table holds.
Result<std::shared_ptr<arrow::RecordBatch>> status_row(std::span<const AssertionStatusEvent> events,
                                                       int64_t position) {
  // For position 7 the span is narrowed to event 7 alone, which then sits at row 0 of the encoded
  // batch; that is why the row passed on is 0 and not the position.
  return family_row(
      knowledge::encode_status_events(events.subspan(static_cast<size_t>(position), 1)), 0);
}

// The committed references of the assertion equal the requested ones, in any order.
bool graph_refs_match(const knowledge::AssertionSet& committed, const Uuid& assertion_uuid,
                      std::span<const GraphRefInput> requested) {
  using Tuple = std::tuple<knowledge::GraphRefKind, knowledge::GraphRefRole, Uuid, uint32_t>;
  // Sorting both lists makes the order irrelevant while still counting duplicates: a reference
  // asked for twice but stored once makes the lists differ in length, so they do not match. The
  // ordinal is part of the tuple, so the same graph UUID under another ordinal is a mismatch too.
  std::vector<Tuple> stored;
  // The committed set holds the references of all assertions, so those of others have to be
  // dropped before comparing.
  for (const auto& ref : committed.graph_refs) {
    if (ref.assertion_uuid == assertion_uuid) {
      stored.emplace_back(ref.graph_kind, ref.role, ref.graph_uuid, ref.ordinal);
    }
  }
  std::vector<Tuple> asked;
  for (const auto& ref : requested) {
    asked.emplace_back(ref.graph_kind, ref.role, ref.graph_uuid, ref.ordinal);
  }
  std::sort(stored.begin(), stored.end());
  std::sort(asked.begin(), asked.end());
  return stored == asked;
}

// The event's row in the list a write has just published: reading the generation back could
// only fail a write that has committed.
Result<std::shared_ptr<arrow::RecordBatch>> published_status_row(
    std::span<const AssertionStatusEvent> published, const Uuid& status_event_uuid) {
  // Searched by UUID because the new event need not be last in the merged list.
  const auto position = knowledge::find_status_event_position(published, status_event_uuid);
  if (!position) return fail(KwError::validation("committed status event is absent"));
  return status_row(published, *position);
}

}  // namespace

// Refuses bad input first, then checks the references, then looks for a replay, and publishes only
// if the event is new. A replay thus still fails when a record it names is missing or its actor
// does not fit.
Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::record_assertion_status(
    const RecordStatusRequest& request) const {
  KW_TRY(check_identities(request));
  if (request.status == AssertionStatus::kSuperseded) return fail(superseded_refused());
  KW_ASSIGN_OR_RETURN(auto slot, acquire_write_slot(write_coordinator));
  KW_ASSIGN_OR_RETURN(auto base, open_knowledge_write(*this, kStatusCapabilities, kStatusChanged));
  // Starts empty and is filled in two steps: the times of the referenced records here, those of
  // the assertion's earlier events after the replay test.
  RecordedAtFloor floor;
  KW_TRY(check_status_references(base, request, floor));
  KW_ASSIGN_OR_RETURN(auto committed, knowledge::load_assertion_status_participant(base));
  // A repeat with the same content gets the stored row, with its original time, and publishes
  // nothing. The operation UUID plays no part in that decision.
  if (const auto stored =
          knowledge::find_status_event_position(committed, request.status_event_uuid)) {
    if (!same_content(committed[static_cast<size_t>(*stored)], request)) {
      return fail(knowledge::transaction_conflict_error(
          "status event UUID was reused for different canonical content"));
    }
    return status_row(committed, *stored);
  }

  // After the assertion's earlier events, so the new one is its current status.
  for (const auto& event : committed) {
    // If the assertion was recorded at 100 and its last event at 180, the bound is 180. An event
    // of another assertion at 300 does not count.
    if (event.assertion_uuid == request.assertion_uuid) floor.include(event.recorded_at);
  }
  // The clock is read once the last bound is in, since a bound added later would have no effect on
  // the time chosen.
  KW_ASSIGN_OR_RETURN(const int64_t recorded_at, read_recorded_at(*this, floor));
  KW_ASSIGN_OR_RETURN(
      auto event,
      to_engine_result(AssertionStatusEvent::make(
          request.status_event_uuid, request.assertion_uuid, request.status,
          request.confidence_uuid, request.reasoning_uuid, request.provenance_uuid, recorded_at)));
  // The new event is validated on its own and then merged, which lets the merge work on two lists
  // that have each been through validation or storage.
  KW_ASSIGN_OR_RETURN(auto added, to_engine_result(knowledge::validate_status_events({event})));
  KW_ASSIGN_OR_RETURN(auto merged,
                      to_engine_result(knowledge::merge_status_events(committed, added)));

  auto publication = knowledge_publication("assertion-status", request.operation_uuid,
                                           kStatusReplaced, kStatusChanged);
  publication.arguments = operation_arguments(request);
  // Takes the list before and the list after the merge along with the base, so `committed` must
  // still be the unmodified one.
  KW_ASSIGN_OR_RETURN(publication.participants,
                      knowledge::encode_status_update(base, committed, merged));
  KW_TRY(publish_knowledge_generation(*this, base, std::move(publication)));
  // Answers from the list in memory, which is why `merged` is passed to the encoder without being
  // moved.
  return published_status_row(merged, request.status_event_uuid);
}

// Publishes an assertion, its references, its provenance and its first status event as one
// generation, so no reader meets the assertion without that status. The request must be either
// wholly new or an exact repeat; anything between is a conflict.
Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::create_assertion_with_status(
    const AssertionStatusBundleRequest& request) const {
  const auto& create = request.assertion;
  KW_TRY(check_request_identities(create));
  if (request.status_event_uuid.is_nil()) return fail(nil_argument_error("status_event_uuid"));
  if (request.status == AssertionStatus::kSuperseded) return fail(superseded_refused());
  KW_ASSIGN_OR_RETURN(auto slot, acquire_write_slot(write_coordinator));
  // Asks the engine about the graph references once the slot is held and before the base is
  // opened, so a bad reference fails before any knowledge table is loaded.
  KW_TRY(check_assertion_graph_refs(*this, create.graph_refs));
  KW_ASSIGN_OR_RETURN(auto base, open_knowledge_write(*this, kBundleCapabilities, kBundleChanged));
  KW_ASSIGN_OR_RETURN(auto assertions, knowledge::load_assertion_participants(base));
  KW_ASSIGN_OR_RETURN(auto committed, knowledge::load_assertion_status_participant(base));
  // Looked up before the event because both outcomes below need it: the replay test compares the
  // assertion, and without a stored event its mere presence is a conflict.
  const auto a = knowledge::find_assertion_position(assertions, create.assertion_uuid);
  // Four cases follow. A stored event with matching content is a replay; a stored event with other
  // content is a conflict; no event but a stored assertion is a conflict; neither stored means a
  // new bundle.
  if (const auto e = knowledge::find_status_event_position(committed, request.status_event_uuid)) {
    const auto& event = committed[static_cast<size_t>(*e)];
    // `a` is tested first, so the later dereferences are reached only when the assertion exists.
    // The event must have no confidence or reasoning UUID and must share the assertion's
    // provenance, because that is what this verb writes; an event added later by the plain status
    // verb under its own provenance does not pass as a replay.
    const bool replay =
        a && assertions.assertions[static_cast<size_t>(*a)].claim == create.claim &&
        graph_refs_match(assertions, create.assertion_uuid, create.graph_refs) &&
        event.assertion_uuid == create.assertion_uuid && event.status == request.status &&
        !event.confidence_uuid && !event.reasoning_uuid &&
        event.provenance_uuid == assertions.assertions[static_cast<size_t>(*a)].provenance_uuid;
    if (!replay) return fail(bundle_reused());
    return status_row(committed, *e);
  }
  // The assertion is there but the requested event is not, for instance when it was created
  // without a status. Adding a status to it is the work of the plain status verb.
  if (a) return fail(bundle_reused());

  // A new assertion follows no record of its own families.
  KW_ASSIGN_OR_RETURN(const int64_t recorded_at, read_recorded_at(*this));
  // The same clock reading goes into these records and into the status event below, so the
  // assertion and its first status carry one time.
  KW_ASSIGN_OR_RETURN(auto records, build_assertion_records(create, recorded_at));
  // Filed under the provenance event just built for the assertion; that shared UUID is what a
  // later replay checks.
  KW_ASSIGN_OR_RETURN(auto event,
                      to_engine_result(AssertionStatusEvent::make(
                          request.status_event_uuid, create.assertion_uuid, request.status,
                          std::nullopt, std::nullopt, records.event.provenance_uuid, recorded_at)));
  KW_ASSIGN_OR_RETURN(auto added, to_engine_result(knowledge::validate_status_events({event})));
  KW_ASSIGN_OR_RETURN(auto merged_assertions, to_engine_result(knowledge::merge_assertions(
                                                  assertions, records.assertions)));
  KW_ASSIGN_OR_RETURN(auto merged_events,
                      to_engine_result(knowledge::merge_status_events(committed, added)));
  // Built on the base generation, from the same records that supplied the assertion, so the two
  // sides refer to one event.
  KW_ASSIGN_OR_RETURN(auto provenance, build_assertion_provenance(base, records));

  auto publication = knowledge_publication("assertion-status-bundle", create.operation_uuid,
                                           kBundleReplaced, kBundleChanged);
  publication.arguments = operation_arguments(request);
  // This assignment sets the list, so it has to come before the appends below, which it would
  // otherwise wipe out.
  KW_ASSIGN_OR_RETURN(publication.participants,
                      knowledge::encode_assertion_participants(merged_assertions));
  // The status events and the provenance are both staged before either is appended; an error in
  // staging leaves with nothing published.
  KW_ASSIGN_OR_RETURN(auto staged_events,
                      knowledge::encode_status_update(base, committed, merged_events));
  KW_ASSIGN_OR_RETURN(auto staged_provenance,
                      provenance::stage_provenance_update(base, provenance));
  for (auto& p : staged_events) publication.participants.push_back(std::move(p));
  for (auto& p : staged_provenance) publication.participants.push_back(std::move(p));
  // One call publishes all the participants together; splitting it would let the assertion be
  // committed without its status.
  KW_TRY(publish_knowledge_generation(*this, base, std::move(publication)));
  return published_status_row(merged_events, request.status_event_uuid);
}

// Tells two empty answers apart: an unknown assertion is a not-found error, while a known one that
// has no status event yields a batch without rows.
Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::assertion_status(
    const Uuid& assertion_uuid) const {
  if (assertion_uuid.is_nil()) return fail(nil_argument_error("assertion_uuid"));
  KW_ASSIGN_OR_RETURN(auto generation, resolve_read_generation());
  // The assertions and the events are loaded from the one generation resolved above, so a write in
  // between cannot make them disagree.
  KW_ASSIGN_OR_RETURN(auto assertions, knowledge::load_assertion_participants(generation));
  if (!knowledge::find_assertion_position(assertions, assertion_uuid)) {
    return fail(not_found_error("assertion"));
  }
  KW_ASSIGN_OR_RETURN(auto events, knowledge::load_assertion_status_participant(generation));
  KW_ASSIGN_OR_RETURN(auto batch, to_engine_result(knowledge::encode_status_events(events)));
  const auto* current = knowledge::current_assertion_status(events, assertion_uuid);
  // A slice of length zero keeps the schema, so the caller gets the usual columns and no rows.
  if (current == nullptr) return batch->Slice(0, 0);
  // `current` points into `events`, so the difference is its index: a pointer to the fourth event
  // gives 3, which is also its row in the batch. `events` must not be changed or moved before
  // this.
  return batch->Slice(current - events.data(), 1);
}

// Lists the history in stored order, for one assertion or for all. Unlike the current-status read
// it does not check that the assertion exists, so an unknown one gives an empty page.
Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::list_assertion_status(
    const std::optional<Uuid>& assertion_uuid, const invocation::PageRequest& page) const {
  if (assertion_uuid && assertion_uuid->is_nil()) {
    return fail(nil_argument_error("assertion_uuid"));
  }
  KW_ASSIGN_OR_RETURN(auto generation, resolve_read_generation());
  KW_ASSIGN_OR_RETURN(auto events, knowledge::load_assertion_status_participant(generation));
  std::vector<int64_t> positions;
  for (size_t i = 0; i < events.size(); ++i) {
    // With events of A, B, B, A and a filter on B, the positions are 1 and 2.
    if (!assertion_uuid || events[i].assertion_uuid == *assertion_uuid) {
      positions.push_back(static_cast<int64_t>(i));
    }
  }
  // The whole table is encoded, not the filtered part, because the positions are rows of the whole
  // table.
  KW_ASSIGN_OR_RETURN(auto batch, to_engine_result(knowledge::encode_status_events(events)));
  // The schema is given apart from the batch for pages without rows, and the generation UUID binds
  // the page token to this reading of the table.
  return page_knowledge_rows(*batch, positions, knowledge::assertion_status_schema(),
                             generation.generation_uuid, page);
}

}  // namespace kw::api
