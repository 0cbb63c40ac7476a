/*
 * Converts the hypothesis family between its records and three Parquet tables, where loading
 * decodes one batch per table into a single set of records, and writing encodes each record list
 * and stages one participant per table under the same names.
 */
#include "knowledge/hypothesis/hypothesis_participants.h"

#include <arrow/api.h>

#include "knowledge/hypothesis/hypothesis_tables.h"
#include "knowledge/knowledge_participants.h"
#include "knowledge/knowledge_tables.h"

namespace kw::knowledge {

Result<HypothesisRecords> load_hypothesis_participants(
    const storage::GenerationHandle& generation) {
  // The order here fixes the indices used below: batches 0, 1 and 2 are decoded as groups,
  // memberships and selections, so reordering the entries would hand a batch to the wrong decoder
  // argument.
  const FamilyTable tables[] = {
      {"hypothesis_groups", [] { return encode_hypothesis_groups({}); }},
      {"hypothesis_membership_events", [] { return encode_hypothesis_memberships({}); }},
      {"hypothesis_selection_events", [] { return encode_hypothesis_selections({}); }}};
  KW_ASSIGN_OR_RETURN(auto batches,
                      load_family_batches(generation, "epistemic", tables,
                                          "epistemic hypothesis participant set is incomplete"));
  // An absent family is a success with empty records; a partial set has already returned as an
  // error above.
  if (!batches) return HypothesisRecords{};
  return to_engine_result(
      decode_hypothesis_records((*batches)[0], (*batches)[1], (*batches)[2]));
}

Result<std::vector<storage::StagedParticipant>> write_hypothesis_participants(
    const HypothesisRecords& records) {
  // Every table is encoded before any is written.
  KW_ASSIGN_OR_RETURN(auto groups, to_engine_result(encode_hypothesis_groups(records.groups)));
  KW_ASSIGN_OR_RETURN(auto memberships,
                      to_engine_result(encode_hypothesis_memberships(records.memberships)));
  KW_ASSIGN_OR_RETURN(auto selections,
                      to_engine_result(encode_hypothesis_selections(records.selections)));
  const std::pair<std::string_view, std::shared_ptr<arrow::RecordBatch>> tables[] = {
      {"hypothesis_groups", groups},
      {"hypothesis_membership_events", memberships},
      {"hypothesis_selection_events", selections}};
  std::vector<storage::StagedParticipant> out;
  for (const auto& [table, batch] : tables) {
    // A failure on the second table, say, returns the error alone: the entry already in `out` is
    // dropped, so callers never receive a shortened list.
    KW_ASSIGN_OR_RETURN(auto staged, write_participant_parquet(
                                         knowledge_table_spec(table, "registered hypothesis family"),
                                         batch));
    out.push_back(std::move(staged));
  }
  return out;
}

}  // namespace kw::knowledge
