/*
 * Loads the three stored hypothesis tables of a generation and decodes them into one replayed
 * record family. A generation holding none of the tables gives empty records.
 */
#include "knowledge/hypothesis_participants.h"

#include <arrow/api.h>

#include "knowledge/hypothesis_tables.h"
#include "knowledge/knowledge_participants.h"

namespace kw::knowledge {

Result<HypothesisRecords> load_hypothesis_participants(
    const storage::GenerationHandle& generation) {
  // The order here fixes the batch indexes below: 0 is groups, 1 memberships, 2 selections.
  // Reordering this list alone would hand batches to the wrong decoder argument.
  const FamilyTable tables[] = {
      {"hypothesis_groups", [] { return encode_hypothesis_groups({}); }},
      {"hypothesis_membership_events", [] { return encode_hypothesis_memberships({}); }},
      {"hypothesis_selection_events", [] { return encode_hypothesis_selections({}); }}};
  KW_ASSIGN_OR_RETURN(auto batches,
                      load_family_batches(generation, "epistemic", tables,
                                          "epistemic hypothesis participant set is incomplete"));
  if (!batches) return HypothesisRecords{};
  return to_engine_result(
      decode_hypothesis_records((*batches)[0], (*batches)[1], (*batches)[2]));
}

}  // namespace kw::knowledge
