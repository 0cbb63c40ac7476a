// `KnotWright::epistemic_snapshot`: the knowledge families of the read generation, kept as they
// stood at a transaction-time cutoff.
#include <arrow/api.h>

#include "api/engine/engine.h"
#include "api/provenance/epistemic_reads.h"
#include "knowledge/assertion_participants.h"
#include "knowledge/confidence_participants.h"
#include "knowledge/epistemic/epistemic_snapshot.h"
#include "knowledge/hypothesis_participants.h"
#include "knowledge/reasoning_participants.h"
#include "knowledge/status_participants.h"
#include "knowledge/supersession_participants.h"

namespace kw::api {

Result<std::shared_ptr<arrow::RecordBatch>> epistemic_snapshot_at(
    const storage::GenerationHandle& generation, int64_t transaction_cutoff) {
  knowledge::EpistemicFamilies families;
  KW_ASSIGN_OR_RETURN(families.assertions, knowledge::load_assertion_participants(generation));
  KW_ASSIGN_OR_RETURN(families.status_events,
                      knowledge::load_assertion_status_participant(generation));
  KW_ASSIGN_OR_RETURN(families.reasoning, knowledge::load_reasoning_participant(generation));
  KW_ASSIGN_OR_RETURN(families.supersessions,
                      knowledge::load_supersession_participant(generation));
  KW_ASSIGN_OR_RETURN(families.hypotheses, knowledge::load_hypothesis_participants(generation));
  KW_ASSIGN_OR_RETURN(families.confidence, knowledge::load_confidence_participants(generation));
  KW_ASSIGN_OR_RETURN(auto rows, knowledge::load_epistemic_state(transaction_cutoff, families));
  return knowledge::seal_epistemic_snapshot(rows, transaction_cutoff);
}

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::epistemic_snapshot(
    int64_t transaction_cutoff) const {
  KW_ASSIGN_OR_RETURN(auto generation, resolve_read_generation());
  return epistemic_snapshot_at(generation, transaction_cutoff);
}

}  // namespace kw::api
