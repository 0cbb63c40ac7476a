/*
 * Moves the reasoning set between a generation and its Parquet participant. Loading goes from
 * committed batches through the decoder, which validates and sorts; encoding goes from records to
 * one batch and then to a staged file, with no check on the way.
 */
#include "knowledge/reasoning/reasoning_participants.h"

#include <arrow/api.h>

#include <string_view>

#include "knowledge/knowledge_participants.h"
#include "knowledge/knowledge_tables.h"

namespace kw::knowledge {

namespace {

constexpr std::string_view kCapability = "epistemic";
constexpr std::string_view kFamily = "reasoning";

}  // namespace

Result<std::vector<ReasoningRecord>> load_reasoning_participant(
    const storage::GenerationHandle& generation) {
  const FamilyTable tables[] = {{kFamily, [] { return encode_reasoning_records({}); }}};
  // One table: a family of one participant is never incomplete.
  KW_ASSIGN_OR_RETURN(auto batches, load_family_batches(generation, kCapability, tables, ""));
  // A family that was never written is an empty set, not an error.
  if (!batches) return std::vector<ReasoningRecord>();
  // Index 0 is the single entry of `tables`.
  return to_engine_result(decode_reasoning_records((*batches)[0]));
}

Result<std::vector<storage::StagedParticipant>> encode_reasoning_participant(
    std::span<const ReasoningRecord> records) {
  // Rows are written in the order given, so callers should pass a set that has been validated and
  // sorted.
  KW_ASSIGN_OR_RETURN(auto batch, to_engine_result(encode_reasoning_records(records)));
  KW_ASSIGN_OR_RETURN(auto staged, write_participant_parquet(
                                       knowledge_table_spec(kFamily, "reasoning registry"), batch));
  std::vector<storage::StagedParticipant> out;
  out.push_back(std::move(staged));
  return out;
}

std::optional<int64_t> find_reasoning_position(std::span<const ReasoningRecord> records,
                                               const Uuid& reasoning_uuid) {
  // A linear scan, since the records are sorted by time first and not by identity.
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].reasoning_uuid == reasoning_uuid) return static_cast<int64_t>(i);
  }
  return std::nullopt;
}

}  // namespace kw::knowledge
