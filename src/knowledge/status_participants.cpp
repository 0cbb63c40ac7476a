/*
 * Loads and stages the assertion-status history as a family of one table. Loading goes from a
 * generation's batches through the validating decoder; saving encodes the events as given and
 * writes them as Parquet, without validating them first.
 */
#include "knowledge/status_participants.h"

#include <arrow/api.h>

#include <string_view>

#include "knowledge/knowledge_participants.h"
#include "knowledge/knowledge_tables.h"

namespace kw::knowledge {

namespace {

constexpr std::string_view kCapability = "epistemic";
constexpr std::string_view kFamily = "assertion_status_events";

}  // namespace

Result<std::vector<AssertionStatusEvent>> load_assertion_status_participant(
    const storage::GenerationHandle& generation) {
  const FamilyTable tables[] = {{kFamily, [] { return encode_status_events({}); }}};
  // One table: a family of one participant is never incomplete.
  KW_ASSIGN_OR_RETURN(auto batches, load_family_batches(generation, kCapability, tables, ""));
  // An absent family reads as an empty history, not as an error.
  if (!batches) return std::vector<AssertionStatusEvent>();
  return to_engine_result(decode_status_events((*batches)[0]));
}

Result<std::vector<storage::StagedParticipant>> encode_status_participant(
    std::span<const AssertionStatusEvent> events) {
  KW_ASSIGN_OR_RETURN(auto batch, to_engine_result(encode_status_events(events)));
  KW_ASSIGN_OR_RETURN(
      auto staged,
      write_participant_parquet(knowledge_table_spec(kFamily, "assertion-status registry"), batch));
  std::vector<storage::StagedParticipant> out;
  out.push_back(std::move(staged));
  return out;
}

// The position is a zero-based index into the given span. Encoding keeps the order, so it equals
// the row number only for the span that was encoded.
std::optional<int64_t> find_status_event_position(std::span<const AssertionStatusEvent> events,
                                                  const Uuid& status_event_uuid) {
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].status_event_uuid == status_event_uuid) return static_cast<int64_t>(i);
  }
  return std::nullopt;
}

}  // namespace kw::knowledge
