// The validity verbs of `KnotWright`: one valid-time event of a committed assertion, and the
// stored events page by page.
#include <arrow/api.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "api/engine/engine.h"
#include "api/knowledge/knowledge_publication.h"
#include "api/knowledge/operation_arguments.h"
#include "api/knowledge/knowledge_reads.h"
#include "api/provenance/provenance_requests.h"
#include "api/write/write_coordinator.h"
#include "knowledge/assertion/assertion_participants.h"
#include "knowledge/knowledge_error.h"
#include "knowledge/reasoning/reasoning_participants.h"
#include "provenance/provenance_participants.h"
#include "provenance/validity_participants.h"

namespace kw::api {

namespace {

using knowledge::AssertionValidityEvent;
using knowledge::to_engine_result;

constexpr std::string_view kCapabilities[] = {"valid_time"};
// The same text goes to open_knowledge_write and to the publication, so both steps word a changed
// generation alike.
constexpr std::string_view kChanged = "project generation changed before valid-time publication";
// The one participant this write replaces. It is replaced whole, which is why the staged list
// carries the committed events as well as the new one.
constexpr ParticipantName kReplaced[] = {{"valid_time", "assertion_validity_events"}};

// Runs before the write slot is taken, so a nil argument is refused without waiting for other
// writers. An optional identity may be absent, but one that is present must not be nil. With
// several nil arguments, the error names the first in the order tested here.
Status check_identities(const RecordAssertionValidityRequest& request) {
  if (request.operation_uuid.is_nil()) return fail(nil_argument_error("operation_uuid"));
  if (request.actor_uuid && request.actor_uuid->is_nil()) {
    return fail(nil_argument_error("actor_uuid"));
  }
  if (request.validity_event_uuid.is_nil()) return fail(nil_argument_error("validity_event_uuid"));
  if (request.assertion_uuid.is_nil()) return fail(nil_argument_error("assertion_uuid"));
  if (request.provenance_uuid.is_nil()) return fail(nil_argument_error("provenance_uuid"));
  if (request.reasoning_uuid && request.reasoning_uuid->is_nil()) {
    return fail(nil_argument_error("reasoning_uuid"));
  }
  return ok();
}

// The assertion, the reasoning record (of that assertion) and the provenance event the request
// names are committed, and a given actor is the event's own; their times are the floor of the
// new event's.
Status check_validity_references(const storage::GenerationHandle& base,
                                 const RecordAssertionValidityRequest& request,
                                 RecordedAtFloor& floor) {
  // Every reference is looked up in `base`, the generation the new event will be built on. The
  // floor is only complete when this returns ok, as each record found adds its own time on the
  // way.
  KW_ASSIGN_OR_RETURN(auto assertions, knowledge::load_assertion_participants(base));
  const auto assertion = knowledge::find_assertion_position(assertions, request.assertion_uuid);
  if (!assertion) return fail(not_found_error("assertion"));
  floor.include(assertions.assertions[static_cast<size_t>(*assertion)].recorded_at);
  // A reasoning record that exists but belongs to another assertion is refused just like one that
  // does not exist.
  if (request.reasoning_uuid) {
    KW_ASSIGN_OR_RETURN(auto reasoning, knowledge::load_reasoning_participant(base));
    const auto found = std::find_if(reasoning.begin(), reasoning.end(), [&](const auto& r) {
      return r.reasoning_uuid == *request.reasoning_uuid &&
             r.assertion_uuid == request.assertion_uuid;
    });
    if (found == reasoning.end()) return fail(not_found_error("reasoning"));
    floor.include(found->recorded_at);
  }
  KW_ASSIGN_OR_RETURN(auto provenance, provenance::load_provenance_participants_shared(base));
  const auto event =
      std::find_if(provenance->events.begin(), provenance->events.end(),
                   [&](const auto& e) { return e.provenance_uuid == request.provenance_uuid; });
  if (event == provenance->events.end()) return fail(not_found_error("provenance"));
  KW_TRY(check_event_actor(*event, request.actor_uuid));
  floor.include(event->recorded_at);
  return ok();
}

// Decides whether a reused event identity is a repeat of the same request. The operation, the
// actor and the recorded time are not compared, so a repeat under a new operation_uuid still
// matches. An absent bound equals only an absent bound: no valid_from and a valid_from of 0 are
// different content.
bool same_content(const AssertionValidityEvent& stored,
                  const RecordAssertionValidityRequest& request) {
  return stored.assertion_uuid == request.assertion_uuid &&
         stored.valid_from == request.valid_from && stored.valid_to == request.valid_to &&
         stored.reasoning_uuid == request.reasoning_uuid &&
         stored.provenance_uuid == request.provenance_uuid;
}

// The position returned is also the event's row once the same list is encoded, so it must not be
// used with another list.
std::optional<int64_t> find_event(std::span<const AssertionValidityEvent> events,
                                  const Uuid& validity_event_uuid) {
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].validity_event_uuid == validity_event_uuid) return static_cast<int64_t>(i);
  }
  return std::nullopt;
}

// Encodes the whole list and picks one row from it, so `position` must come from find_event over
// the same `events`.
Result<std::shared_ptr<arrow::RecordBatch>> validity_event_result(
    std::span<const AssertionValidityEvent> events, int64_t position) {
  return family_row(knowledge::encode_validity_events(events), position);
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::record_assertion_validity(
    const RecordAssertionValidityRequest& request) const {
  KW_TRY(check_identities(request));
  // Taken before the base is opened and held until return, so the checks, the merge and the
  // publication all work from one base under one slot.
  KW_ASSIGN_OR_RETURN(auto slot, acquire_write_slot(write_coordinator));
  KW_ASSIGN_OR_RETURN(auto base, open_knowledge_write(*this, kCapabilities, kChanged));
  RecordedAtFloor floor;
  KW_TRY(check_validity_references(base, request, floor));
  KW_ASSIGN_OR_RETURN(auto committed, provenance::load_validity_participant(base));
  // A repeated request answers with the stored row, including its first recorded_at, and publishes
  // nothing. The reference checks above have already run, so a repeat passes through them too.
  if (const auto stored = find_event(committed, request.validity_event_uuid)) {
    if (!same_content(committed[static_cast<size_t>(*stored)], request)) {
      return fail(knowledge::transaction_conflict_error(
          "validity event UUID was reused for different content"));
    }
    return validity_event_result(committed, *stored);
  }

  // After the assertion's earlier events, so a clock that stepped back cannot leave an older
  // event in force over the new one.
  for (const auto& event : committed) {
    if (event.assertion_uuid == request.assertion_uuid) floor.include(event.recorded_at);
  }
  // apply_valid_time ranks an assertion's events by recorded_at. With an earlier event at 100 and
  // a clock now reading 90, a new event stored at 90 would lose to the old one, hence the floor.
  KW_ASSIGN_OR_RETURN(const int64_t recorded_at, read_recorded_at(*this, floor));
  KW_ASSIGN_OR_RETURN(auto event, to_engine_result(AssertionValidityEvent::make(
                                      request.validity_event_uuid, request.assertion_uuid,
                                      request.valid_from, request.valid_to,
                                      request.reasoning_uuid, request.provenance_uuid,
                                      recorded_at)));
  // The new event is validated by itself and then merged with the committed ones. Both steps come
  // before staging, so a refusal here leaves nothing staged.
  KW_ASSIGN_OR_RETURN(auto added, to_engine_result(knowledge::validate_validity_events({event})));
  KW_ASSIGN_OR_RETURN(auto merged,
                      to_engine_result(knowledge::merge_validity_events(committed, added)));

  auto publication = knowledge_publication("valid-time", request.operation_uuid, kReplaced,
                                           kChanged);
  publication.arguments = operation_arguments(request);
  KW_ASSIGN_OR_RETURN(publication.participants, provenance::stage_validity_participant(merged));
  KW_TRY(publish_knowledge_generation(*this, base, std::move(publication)));
  // The row comes from the list just published: reading CURRENT again could meet a later
  // generation, or fail, after this one was committed.
  const auto position = find_event(merged, request.validity_event_uuid);
  // The position is searched for again in the merged list, since one in `committed` would not
  // apply and the new event is not assumed to be last.
  if (!position) return fail(KwError::validation("committed validity event is absent"));
  return validity_event_result(merged, *position);
}

// Reads without a write slot, from a generation resolved once. No assertion_uuid lists the events
// of all assertions, while a nil one is refused instead of matching nothing.
Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::list_assertion_validity(
    const std::optional<Uuid>& assertion_uuid, const invocation::PageRequest& page) const {
  if (assertion_uuid && assertion_uuid->is_nil()) {
    return fail(nil_argument_error("assertion_uuid"));
  }
  KW_ASSIGN_OR_RETURN(auto generation, resolve_read_generation());
  KW_ASSIGN_OR_RETURN(auto events, provenance::load_validity_participant(generation));
  // Row numbers in the full encoded batch, in stored order: for events of assertions A, B, A, a
  // filter on A gives 0 and 2. An assertion without events leaves this empty and raises no
  // not-found error here.
  std::vector<int64_t> positions;
  for (size_t i = 0; i < events.size(); ++i) {
    if (!assertion_uuid || events[i].assertion_uuid == *assertion_uuid) {
      positions.push_back(static_cast<int64_t>(i));
    }
  }
  // All events are encoded, not just the matching ones, because `positions` counts rows of the
  // unfiltered list. Filtering before encoding would make those numbers point at the wrong rows.
  KW_ASSIGN_OR_RETURN(auto batch, to_engine_result(knowledge::encode_validity_events(events)));
  return page_knowledge_rows(*batch, positions, knowledge::assertion_validity_schema(),
                             generation.generation_uuid, page);
}

}  // namespace kw::api
