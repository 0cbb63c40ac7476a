// The reasoning verbs of `KnotWright`: one record appended to a committed assertion's history,
// filed under a committed provenance event, and the reads of that history.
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
#include "provenance/provenance_participants.h"

namespace kw::api {

namespace {

using knowledge::ReasoningRecord;
using knowledge::to_engine_result;

constexpr std::string_view kWrittenCapabilities[] = {"epistemic"};
// Handed to both the opening of the write and its publication, so a generation change is reported
// in the same words at either point.
constexpr std::string_view kGenerationChanged =
    "project generation changed before reasoning publication";
// Reasoning alone is replaced; the assertion and the provenance event are read to check the
// request and are not rewritten.
constexpr ParticipantName kReplaced[] = {{"epistemic", "reasoning"}};

// Looks at the request alone, so it can run before the write slot is taken. An absent optional
// UUID passes, a present nil one fails, and the first nil found decides which name is reported.
Status check_identities(const RecordReasoningRequest& request) {
  if (request.operation_uuid.is_nil()) return fail(nil_argument_error("operation_uuid"));
  if (request.actor_uuid && request.actor_uuid->is_nil())
    return fail(nil_argument_error("actor_uuid"));
  if (request.reasoning_uuid.is_nil()) return fail(nil_argument_error("reasoning_uuid"));
  if (request.assertion_uuid.is_nil()) return fail(nil_argument_error("assertion_uuid"));
  if (request.provenance_uuid.is_nil()) return fail(nil_argument_error("provenance_uuid"));
  if (request.supersedes_reasoning_uuid && request.supersedes_reasoning_uuid->is_nil()) {
    return fail(nil_argument_error("supersedes_reasoning_uuid"));
  }
  return ok();
}

// Everything a replay compares; `recorded_at` is the stored record's own.
bool same_content(const ReasoningRecord& stored, const RecordReasoningRequest& request) {
  // Neither the operation UUID nor the actor is compared: a repeat under another operation UUID
  // still counts as a replay, and the actor has already been checked against the provenance event
  // by then.
  return stored.assertion_uuid == request.assertion_uuid && stored.kind == request.kind &&
         stored.content_format == request.content_format && stored.content == request.content &&
         stored.supersedes_reasoning_uuid == request.supersedes_reasoning_uuid &&
         stored.provenance_uuid == request.provenance_uuid;
}

}  // namespace

// Checks the request against one base generation, then either answers a replay from the stored
// record or appends a record and publishes. The references are checked before the replay test, so
// even a replay needs its assertion, its event and a matching actor.
Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::record_reasoning(
    const RecordReasoningRequest& request) const {
  KW_TRY(check_identities(request));
  // Taken before the base is opened, so reading the base and publishing on top of it fall under
  // the same slot.
  KW_ASSIGN_OR_RETURN(auto slot, acquire_write_slot(write_coordinator));
  KW_ASSIGN_OR_RETURN(auto base,
                      open_knowledge_write(*this, kWrittenCapabilities, kGenerationChanged));
  KW_ASSIGN_OR_RETURN(auto assertions, knowledge::load_assertion_participants(base));
  const auto assertion = knowledge::find_assertion_position(assertions, request.assertion_uuid);
  if (!assertion) return fail(not_found_error("assertion"));
  KW_ASSIGN_OR_RETURN(auto provenance, provenance::load_provenance_participants_shared(base));
  // The iterator points into the shared participants, so `provenance` has to stay alive as long as
  // `event` is used below.
  const auto event =
      std::find_if(provenance->events.begin(), provenance->events.end(),
                   [&](const auto& e) { return e.provenance_uuid == request.provenance_uuid; });
  if (event == provenance->events.end()) return fail(not_found_error("provenance event"));
  KW_TRY(check_event_actor(*event, request.actor_uuid));
  KW_ASSIGN_OR_RETURN(auto committed, knowledge::load_reasoning_participant(base));
  // Position 0 is a hit too: the test is on whether there is a position, not on its number.
  if (const auto stored = knowledge::find_reasoning_position(committed, request.reasoning_uuid)) {
    if (!same_content(committed[static_cast<size_t>(*stored)], request)) {
      return fail(knowledge::transaction_conflict_error(
          "reasoning UUID was reused for different canonical content"));
    }
    // Rows follow the order of the list that is encoded, so the position found in `committed` is
    // also the row to cut. A replay returns here without reading the clock or publishing.
    return family_row(knowledge::encode_reasoning_records(committed), *stored);
  }

  // After the assertion, the event it is filed under and the assertion's earlier records (the
  // one it amends among them).
  RecordedAtFloor floor;
  // With the assertion recorded at 100, the event at 120 and an earlier record of the assertion at
  // 150, the bound is 150.
  floor.include(assertions.assertions[static_cast<size_t>(*assertion)].recorded_at);
  floor.include(event->recorded_at);
  for (const auto& record : committed) {
    // Records of other assertions are passed over, so a late time among them does not push this
    // one forward.
    if (record.assertion_uuid == request.assertion_uuid) floor.include(record.recorded_at);
  }
  KW_ASSIGN_OR_RETURN(const int64_t recorded_at, read_recorded_at(*this, floor));
  KW_ASSIGN_OR_RETURN(
      auto record, to_engine_result(ReasoningRecord::make(
                       request.reasoning_uuid, request.assertion_uuid, request.kind,
                       request.content_format, request.content, request.supersedes_reasoning_uuid,
                       request.provenance_uuid, recorded_at)));
  // The old records and the new one are validated together as one list, and the validated list is
  // what gets encoded, not `records`.
  auto records = committed;
  records.push_back(std::move(record));
  KW_ASSIGN_OR_RETURN(auto merged,
                      to_engine_result(knowledge::validate_reasoning_records(std::move(records))));

  auto publication =
      knowledge_publication("reasoning", request.operation_uuid, kReplaced, kGenerationChanged);
  // Taken from the request and not from the record, because the record holds the clock reading,
  // which differs between attempts.
  publication.arguments = operation_arguments(request);
  KW_ASSIGN_OR_RETURN(publication.participants, knowledge::encode_reasoning_participant(merged));
  KW_TRY(publish_knowledge_generation(*this, base, std::move(publication)));
  // Answers through the public read, which resolves the generation again and so finds the new
  // record. The null token means a cancellation cannot turn a published write into an error.
  return reasoning(request.reasoning_uuid, nullptr);
}

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::reasoning(
    const Uuid& reasoning_uuid, const CancellationToken* cancellation) const {
  if (reasoning_uuid.is_nil()) return fail(nil_argument_error("reasoning_uuid"));
  // Consulted once, before the load.
  if (cancellation != nullptr) KW_TRY(invocation::check_cancellation(*cancellation));
  // The null token keeps the shared frame from checking again after the load; the caller's token
  // has had its one check above.
  return lookup_knowledge_row(
      *this, nullptr, [&](const storage::GenerationHandle& generation) -> Result<FamilyRow> {
        KW_ASSIGN_OR_RETURN(auto records, knowledge::load_reasoning_participant(generation));
        const auto position = knowledge::find_reasoning_position(records, reasoning_uuid);
        if (!position) return fail(not_found_error("reasoning record"));
        KW_ASSIGN_OR_RETURN(auto batch,
                            to_engine_result(knowledge::encode_reasoning_records(records)));
        // The position was found in `records` and the batch encodes that same list, so the two
        // belong together and must be returned as a pair.
        return FamilyRow{std::move(batch), *position};
      });
}

// Without an assertion UUID the whole history is listed. An assertion UUID that no record carries
// gives an empty page, not a not-found error, since the assertion itself is not looked up.
Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::list_reasoning(
    const std::optional<Uuid>& assertion_uuid, const invocation::PageRequest& page) const {
  if (assertion_uuid && assertion_uuid->is_nil()) return fail(nil_argument_error("assertion_uuid"));
  KW_ASSIGN_OR_RETURN(auto generation, resolve_read_generation());
  KW_ASSIGN_OR_RETURN(auto records, knowledge::load_reasoning_participant(generation));
  std::vector<int64_t> positions;
  for (size_t i = 0; i < records.size(); ++i) {
    // For records of assertions A, B, A and a filter on A, the positions are 0 and 2.
    if (!assertion_uuid || records[i].assertion_uuid == *assertion_uuid) {
      positions.push_back(static_cast<int64_t>(i));
    }
  }
  KW_ASSIGN_OR_RETURN(auto batch, to_engine_result(knowledge::encode_reasoning_records(records)));
  // The generation UUID ties the page token to the generation these positions were computed from;
  // in another one the same numbers could mean other rows.
  return page_knowledge_rows(*batch, positions, knowledge::reasoning_schema(),
                             generation.generation_uuid, page);
}

}  // namespace kw::api
