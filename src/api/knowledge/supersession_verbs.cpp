// The supersession verbs of `KnotWright`: one assertion replaced by another, published together
// with the prior assertion's terminal "superseded" status, and the supersession history.
#include <arrow/api.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "api/engine/engine.h"
#include "api/knowledge/knowledge_publication.h"
#include "api/knowledge/operation_arguments.h"
#include "api/knowledge/knowledge_reads.h"
#include "api/knowledge/knowledge_requests.h"
#include "api/write/write_coordinator.h"
#include "knowledge/assertion/assertion_participants.h"
#include "knowledge/knowledge_error.h"
#include "knowledge/reasoning/reasoning_participants.h"
#include "knowledge/status/status_participants.h"
#include "knowledge/supersession/supersession_participants.h"
#include "provenance/provenance_participants.h"

namespace kw::api {

namespace {

using knowledge::AssertionStatus;
using knowledge::AssertionStatusEvent;
using knowledge::AssertionSupersession;
using knowledge::to_engine_result;

constexpr std::string_view kWrittenCapabilities[] = {"knowledge", "provenance", "epistemic"};
constexpr std::string_view kGenerationChanged =
    "project generation changed before assertion-supersession publication";
constexpr std::string_view kParentChanged =
    "project generation changed before supersession publication";
// Both names are handed to the publication as the parts this verb replaces. Each is encoded from a
// merged list that still holds the stored records, because a list with only the new record would
// drop the earlier history.
constexpr ParticipantName kReplaced[] = {{"epistemic", "assertion_supersessions"},
                                         {"epistemic", "assertion_status_events"}};

// Runs before the write slot is taken, so a malformed request never holds up another writer. An
// absent actor passes, but one that is present and nil fails: leaving it out is the only way to
// say there is none.
Status check_identities(const SupersedeAssertionRequest& request) {
  if (request.operation_uuid.is_nil()) return fail(nil_argument_error("operation_uuid"));
  if (request.actor_uuid && request.actor_uuid->is_nil()) {
    return fail(nil_argument_error("actor_uuid"));
  }
  // Array order decides which field is reported, since the loop stops at the first nil. With both
  // supersession_uuid and provenance_uuid nil, the error names supersession_uuid.
  const std::pair<const Uuid*, std::string_view> identities[] = {
      {&request.supersession_uuid, "supersession_uuid"},
      {&request.prior_assertion_uuid, "prior_assertion_uuid"},
      {&request.replacement_assertion_uuid, "replacement_assertion_uuid"},
      {&request.status_event_uuid, "status_event_uuid"},
      {&request.reasoning_uuid, "reasoning_uuid"},
      {&request.provenance_uuid, "provenance_uuid"}};
  for (const auto& [uuid, name] : identities) {
    if (uuid->is_nil()) return fail(nil_argument_error(name));
  }
  return ok();
}

// The prior and the replacement, the reasoning of the prior and the provenance event are
// committed; their times are the floor of the new records'.
Status check_supersession_references(const storage::GenerationHandle& base,
                                     const SupersedeAssertionRequest& request,
                                     RecordedAtFloor& floor) {
  KW_ASSIGN_OR_RETURN(auto assertions, knowledge::load_assertion_participants(base));
  // Both assertions feed the floor, so the replacement's time counts as much as the prior's. The
  // error is the same for either and does not tell which one was absent.
  for (const Uuid* uuid : {&request.prior_assertion_uuid, &request.replacement_assertion_uuid}) {
    const auto found = knowledge::find_assertion_position(assertions, *uuid);
    if (!found) return fail(not_found_error("assertion"));
    floor.include(assertions.assertions[static_cast<size_t>(*found)].recorded_at);
  }
  KW_ASSIGN_OR_RETURN(auto reasoning, knowledge::load_reasoning_participant(base));
  const auto found = knowledge::find_reasoning_position(reasoning, request.reasoning_uuid);
  const auto* r = found ? &reasoning[static_cast<size_t>(*found)] : nullptr;
  // Reasoning that exists but belongs to another assertion, even to the replacement, is answered
  // just as if it were absent. The pointer is tested first because a failed search leaves it null.
  if (r == nullptr || r->assertion_uuid != request.prior_assertion_uuid) {
    return fail(not_found_error("reasoning for prior assertion"));
  }
  floor.include(r->recorded_at);
  KW_ASSIGN_OR_RETURN(auto provenance, provenance::load_provenance_participants_shared(base));
  const auto event =
      std::find_if(provenance->events.begin(), provenance->events.end(),
                   [&](const auto& e) { return e.provenance_uuid == request.provenance_uuid; });
  if (event == provenance->events.end()) return fail(not_found_error("provenance"));
  KW_TRY(check_event_actor(*event, request.actor_uuid));
  floor.include(event->recorded_at);
  return ok();
}

// The committed status events hold the supersession's own "superseded" event of the prior.
bool has_paired_superseded_status(std::span<const AssertionStatusEvent> events,
                                  const SupersedeAssertionRequest& request) {
  // All five fields must match on a single event. An event with the right UUID but another status
  // or other reasoning does not count, and neither do two events that match only between them.
  return std::any_of(events.begin(), events.end(), [&](const AssertionStatusEvent& e) {
    return e.status_event_uuid == request.status_event_uuid &&
           e.assertion_uuid == request.prior_assertion_uuid &&
           e.status == AssertionStatus::kSuperseded && e.reasoning_uuid == request.reasoning_uuid &&
           e.provenance_uuid == request.provenance_uuid;
  });
}

// Leaves out supersession_uuid, because the caller found the stored record by it, and recorded_at,
// because the request carries no time. The operation UUID is not compared either, so a retry under
// a new operation_uuid still matches.
bool same_content(const AssertionSupersession& stored, const SupersedeAssertionRequest& request) {
  return stored.prior_assertion_uuid == request.prior_assertion_uuid &&
         stored.replacement_assertion_uuid == request.replacement_assertion_uuid &&
         stored.status_event_uuid == request.status_event_uuid &&
         stored.reasoning_uuid == request.reasoning_uuid &&
         stored.provenance_uuid == request.provenance_uuid;
}

// Encodes the list as a whole and then picks one row, so the position must come from a search of
// this same list and not of an earlier or merged one.
Result<std::shared_ptr<arrow::RecordBatch>> supersession_row(
    std::span<const AssertionSupersession> supersessions, int64_t position) {
  return family_row(knowledge::encode_supersessions(supersessions), position);
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::supersede_assertion(
    const SupersedeAssertionRequest& request) const {
  KW_TRY(check_identities(request));
  // The slot is taken before the base generation is opened and stays in scope until the return, so
  // the checks, the merge and the publication all work from one base while it is held.
  KW_ASSIGN_OR_RETURN(auto slot, acquire_write_slot(write_coordinator));
  KW_ASSIGN_OR_RETURN(auto base,
                      open_knowledge_write(*this, kWrittenCapabilities, kGenerationChanged));
  RecordedAtFloor floor;
  // Comes before the retry test below, so a repeated request must also name references that are
  // present in the base.
  KW_TRY(check_supersession_references(base, request, floor));
  KW_ASSIGN_OR_RETURN(auto supersessions, knowledge::load_supersession_participant(base));
  KW_ASSIGN_OR_RETURN(auto events, knowledge::load_assertion_status_participant(base));
  // A known supersession UUID makes this a retry. If the stored record and its paired status event
  // both match, the stored row is returned with its first recorded_at and nothing is published.
  // Sending one request twice therefore adds one supersession and one event, while changed content
  // under the same UUID is a conflict.
  if (const auto stored =
          knowledge::find_supersession_position(supersessions, request.supersession_uuid)) {
    if (!same_content(supersessions[static_cast<size_t>(*stored)], request) ||
        !has_paired_superseded_status(events, request)) {
      return fail(knowledge::transaction_conflict_error(
          "supersession identity was reused for different canonical content"));
    }
    return supersession_row(supersessions, *stored);
  }
  // The supersession UUID is new at this point, so a stored event with this status UUID was not
  // written by this request. Going on would tie the new supersession to an event recorded for
  // something else.
  if (knowledge::find_status_event_position(events, request.status_event_uuid)) {
    return fail(knowledge::transaction_conflict_error(
        "status event UUID was reused outside the supersession relation"));
  }

  // After the prior's earlier status events and supersessions: its "superseded" event must come
  // last in its history.
  for (const auto& e : events) {
    if (e.assertion_uuid == request.prior_assertion_uuid) floor.include(e.recorded_at);
  }
  for (const auto& s : supersessions) {
    if (s.prior_assertion_uuid == request.prior_assertion_uuid) floor.include(s.recorded_at);
  }
  // Read once, after the last include, and given to both records, so the supersession and its
  // status event carry the same time.
  KW_ASSIGN_OR_RETURN(const int64_t recorded_at, read_recorded_at(*this, floor));
  KW_ASSIGN_OR_RETURN(auto supersession,
                      to_engine_result(AssertionSupersession::make(
                          request.supersession_uuid, request.prior_assertion_uuid,
                          request.replacement_assertion_uuid, request.status_event_uuid,
                          request.reasoning_uuid, request.provenance_uuid, recorded_at)));
  KW_ASSIGN_OR_RETURN(auto added_supersession,
                      to_engine_result(knowledge::validate_supersessions({supersession})));
  // Built from the same request fields that has_paired_superseded_status compares, so a later
  // retry recognises this event. Changing a field here without changing it there would turn honest
  // retries into conflicts.
  KW_ASSIGN_OR_RETURN(
      auto paired,
      to_engine_result(AssertionStatusEvent::make(
          request.status_event_uuid, request.prior_assertion_uuid, AssertionStatus::kSuperseded,
          std::nullopt, request.reasoning_uuid, request.provenance_uuid, recorded_at)));
  KW_ASSIGN_OR_RETURN(auto added_event,
                      to_engine_result(knowledge::validate_status_events({paired})));
  // Both merges finish before a publication is built, so a failure in either returns with nothing
  // published.
  KW_ASSIGN_OR_RETURN(auto merged_supersessions, to_engine_result(knowledge::merge_supersessions(
                                                     supersessions, added_supersession)));
  KW_ASSIGN_OR_RETURN(auto merged_events,
                      to_engine_result(knowledge::merge_status_events(events, added_event)));

  auto publication = knowledge_publication("assertion-supersession", request.operation_uuid,
                                           kReplaced, kParentChanged);
  publication.arguments = operation_arguments(request);
  // This assignment sets the whole participant list, so it must come before the status parts are
  // appended; in the other order they would be lost.
  KW_ASSIGN_OR_RETURN(publication.participants,
                      knowledge::encode_supersession_participant(merged_supersessions));
  KW_ASSIGN_OR_RETURN(auto staged_events,
                      knowledge::encode_status_update(base, events, merged_events));
  for (auto& p : staged_events) publication.participants.push_back(std::move(p));
  // Supersession and status event go out in one publication, so no generation holds one without
  // the other. The publication is moved from here and must not be used afterwards.
  KW_TRY(publish_knowledge_generation(*this, base, std::move(publication)));

  // The row comes from the list just published, in its stored order: reading the generation
  // back could only fail a write that has committed.
  const auto position =
      knowledge::find_supersession_position(merged_supersessions, request.supersession_uuid);
  if (!position) return fail(KwError::validation("committed supersession is absent"));
  return supersession_row(merged_supersessions, *position);
}

// Takes no write slot, as it only reads. The two filters combine: with both given, a record must
// match both, and with neither, the full history is listed. A nil filter is an error and is not
// read as "no filter".
Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::list_assertion_supersessions(
    const std::optional<Uuid>& prior_assertion_uuid,
    const std::optional<Uuid>& replacement_assertion_uuid,
    const invocation::PageRequest& page) const {
  if (prior_assertion_uuid && prior_assertion_uuid->is_nil()) {
    return fail(nil_argument_error("prior_assertion_uuid"));
  }
  if (replacement_assertion_uuid && replacement_assertion_uuid->is_nil()) {
    return fail(nil_argument_error("replacement_assertion_uuid"));
  }
  KW_ASSIGN_OR_RETURN(auto generation, resolve_read_generation());
  KW_ASSIGN_OR_RETURN(auto supersessions, knowledge::load_supersession_participant(generation));
  std::vector<int64_t> positions;
  // Collects positions and leaves the records in place. For stored priors A, C, A and a filter on
  // A, the result is 0 and 2, in stored order.
  for (size_t i = 0; i < supersessions.size(); ++i) {
    const auto& s = supersessions[i];
    if (prior_assertion_uuid && s.prior_assertion_uuid != *prior_assertion_uuid) continue;
    if (replacement_assertion_uuid && s.replacement_assertion_uuid != *replacement_assertion_uuid) {
      continue;
    }
    positions.push_back(static_cast<int64_t>(i));
  }
  // The unfiltered list is encoded because the positions index into it; encoding only the matches
  // would make them point at the wrong rows.
  KW_ASSIGN_OR_RETURN(auto batch, to_engine_result(knowledge::encode_supersessions(supersessions)));
  // The page is cut from the matching positions and given the UUID of the generation that was
  // read, which ties the result to that generation.
  return page_knowledge_rows(*batch, positions, knowledge::assertion_supersession_schema(),
                             generation.generation_uuid, page);
}

}  // namespace kw::api
