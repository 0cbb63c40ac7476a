/*
 * Loads and stages assertion supersessions as a family of one table. Loading passes a generation's
 * batches to the family's decoder, saving encodes the records and writes one Parquet participant,
 * and a failure in any step is returned to the caller at once.
 */
#include "knowledge/supersession/supersession_participants.h"

#include <arrow/api.h>

#include <string_view>

#include "knowledge/knowledge_participants.h"
#include "knowledge/knowledge_tables.h"

namespace kw::knowledge {

namespace {

constexpr std::string_view kCapability = "epistemic";
constexpr std::string_view kFamily = "assertion_supersessions";

}  // namespace

Result<std::vector<AssertionSupersession>> load_supersession_participant(
    const storage::GenerationHandle& generation) {
  // The entry pairs the table name with a function that encodes zero records, giving an empty
  // batch of this table.
  const FamilyTable tables[] = {{kFamily, [] { return encode_supersessions({}); }}};
  // One table: a family of one participant is never incomplete.
  KW_ASSIGN_OR_RETURN(auto batches, load_family_batches(generation, kCapability, tables, ""));
  // An absent family reads as no supersessions, not as an error.
  if (!batches) return std::vector<AssertionSupersession>();
  return to_engine_result(decode_supersessions((*batches)[0]));
}

Result<std::vector<storage::StagedParticipant>> encode_supersession_participant(
    std::span<const AssertionSupersession> supersessions) {
  KW_ASSIGN_OR_RETURN(auto batch, to_engine_result(encode_supersessions(supersessions)));
  KW_ASSIGN_OR_RETURN(auto staged,
                      write_participant_parquet(
                          knowledge_table_spec(kFamily, "assertion-supersession registry"), batch));
  std::vector<storage::StagedParticipant> out;
  out.push_back(std::move(staged));
  return out;
}

// Returns the zero-based index of the first match in the given span, so reordering the span
// invalidates it.
std::optional<int64_t> find_supersession_position(
    std::span<const AssertionSupersession> supersessions, const Uuid& supersession_uuid) {
  for (size_t i = 0; i < supersessions.size(); ++i) {
    if (supersessions[i].supersession_uuid == supersession_uuid) return static_cast<int64_t>(i);
  }
  return std::nullopt;
}

}  // namespace kw::knowledge
