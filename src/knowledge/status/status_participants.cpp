/*
 * Loads a generation's status history and encodes it back, sharing one in-memory store of decoded
 * events between the two directions. A load whose key is found there skips reading and decoding.
 * Both encoders put their events in the store under the key of the staged participant. An update
 * appends only its new rows when it can and otherwise encodes the whole table.
 */
#include "knowledge/status/status_participants.h"

#include <arrow/api.h>

#include <algorithm>
#include <string_view>

#include "knowledge/kept_records.h"
#include "knowledge/knowledge_participants.h"
#include "knowledge/knowledge_tables.h"

namespace kw::knowledge {

namespace {

constexpr std::string_view kCapability = "epistemic";
constexpr std::string_view kFamily = "assertion_status_events";

using Events = std::vector<AssertionStatusEvent>;

KeptRecords<Events> g_kept_events;

KeptRecords<Events>& kept_events() { return g_kept_events; }

const KnowledgeTableSpec& status_spec() {
  return knowledge_table_spec(kFamily, "assertion-status registry");
}

}  // namespace

Result<std::vector<AssertionStatusEvent>> load_assertion_status_participant(
    const storage::GenerationHandle& generation) {
  // Checked ahead of the kept records, so a generation that fails this check gets an error even if
  // its events are in memory.
  KW_TRY(storage::require_capability(generation, kCapability, 1));
  const std::string_view families[] = {kFamily};
  std::string key = committed_records_key(generation, kCapability, families);
  if (auto kept = kept_events().find(key)) return *kept;
  const FamilyTable tables[] = {{kFamily, [] { return encode_status_events({}); }}};
  // One table: a family of one participant is never incomplete.
  KW_ASSIGN_OR_RETURN(auto batches, load_family_batches(generation, kCapability, tables, ""));
  // A missing table is an empty history, not an error, and nothing is kept for it.
  if (!batches) return std::vector<AssertionStatusEvent>();
  KW_ASSIGN_OR_RETURN(auto events, to_engine_result(decode_status_events((*batches)[0])));
  kept_events().keep(std::move(key), std::make_shared<const Events>(events));
  return events;
}

// Events are written and kept in the given order without a check here. They should already be
// validated, because a load that finds them kept returns them as they are.
Result<std::vector<storage::StagedParticipant>> encode_status_participant(
    std::span<const AssertionStatusEvent> events) {
  KW_ASSIGN_OR_RETURN(auto batch, to_engine_result(encode_status_events(events)));
  KW_ASSIGN_OR_RETURN(auto staged, write_participant_parquet(status_spec(), batch));
  std::vector<storage::StagedParticipant> out;
  out.push_back(std::move(staged));
  // The next write of the family reads these bytes back from memory.
  kept_events().keep(staged_records_key(out),
                     std::make_shared<const Events>(events.begin(), events.end()));
  keep_staged_bytes(out);
  return out;
}

Result<std::vector<storage::StagedParticipant>> encode_status_update(
    const storage::GenerationHandle& base, std::span<const AssertionStatusEvent> committed,
    std::span<const AssertionStatusEvent> merged) {
  // With 3 committed and 5 merged events whose first 3 match, rows 4 and 5 are appended. If a new
  // event sorts between committed ones the prefix differs, and the table is encoded whole. The
  // size test also keeps std::equal inside `merged`.
  const bool grows = !committed.empty() && committed.size() < merged.size() &&
                     std::equal(committed.begin(), committed.end(), merged.begin());
  if (!grows) return encode_status_participant(merged);
  KW_ASSIGN_OR_RETURN(auto found, find_kept_participant(base, kCapability, kFamily));
  if (!found) return encode_status_participant(merged);
  KW_ASSIGN_OR_RETURN(auto batch,
                      to_engine_result(encode_status_events(merged.subspan(committed.size()))));
  KW_ASSIGN_OR_RETURN(auto appended, append_participant_parquet(status_spec(), *found, batch));
  if (!appended) return encode_status_participant(merged);
  std::vector<storage::StagedParticipant> out;
  out.push_back(std::move(*appended));
  // The whole merged history is kept, not just the appended rows, since a load returns every
  // event.
  kept_events().keep(staged_records_key(out),
                     std::make_shared<const Events>(merged.begin(), merged.end()));
  keep_staged_bytes(out);
  return out;
}

std::optional<int64_t> find_status_event_position(std::span<const AssertionStatusEvent> events,
                                                  const Uuid& status_event_uuid) {
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].status_event_uuid == status_event_uuid) return static_cast<int64_t>(i);
  }
  return std::nullopt;
}

}  // namespace kw::knowledge
