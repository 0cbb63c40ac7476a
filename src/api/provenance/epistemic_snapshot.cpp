// `KnotWright::epistemic_snapshot`: the knowledge families of the read generation, kept as they
// stood at a transaction-time cutoff.
#include <arrow/api.h>

#include <functional>
#include <mutex>
#include <string>

#include "api/engine/engine.h"
#include "api/provenance/epistemic_reads.h"
#include "contract/steps_at_once.h"
#include "knowledge/assertion/assertion_participants.h"
#include "knowledge/confidence/confidence_participants.h"
#include "knowledge/epistemic/epistemic_snapshot.h"
#include "knowledge/hypothesis/hypothesis_participants.h"
#include "knowledge/reasoning/reasoning_participants.h"
#include "knowledge/status/status_participants.h"
#include "knowledge/supersession/supersession_participants.h"
#include "storage/records/generation_manifest.h"

namespace kw::api {

namespace {

// What a snapshot depends on: the cutoff, the capabilities and the knowledge and epistemic
// participants of the generation, each by its contract and content digest.
std::string snapshot_key(const storage::GenerationHandle& generation, int64_t cutoff) {
  std::string key = std::to_string(cutoff) + '\n';
  for (const auto& c : generation.manifest->capabilities) {
    key += c.capability_id + '@' + std::to_string(c.capability_version) + '\n';
  }
  for (const auto& p : generation.manifest->participants) {
    if (p.capability_id != "knowledge" && p.capability_id != "epistemic") continue;
    key += p.capability_id + '/' + p.record_family_id + '/' + p.relative_path + '/' +
           std::to_string(p.record_version) + '/' + p.encoding + '/' + p.schema_fingerprint +
           '/' + p.content_sha256 + '/' + std::to_string(p.row_count) + '\n';
  }
  return key;
}

Result<std::shared_ptr<arrow::RecordBatch>> build_snapshot(
    const storage::GenerationHandle& generation, int64_t transaction_cutoff) {
  knowledge::EpistemicFamilies families;
  // The families are read side by side; a failure is the one reading them in turn meets first.
  const auto into = [&generation](auto& field, auto load) -> std::function<Status()> {
    return [&field, load, &generation]() -> Status {
      KW_ASSIGN_OR_RETURN(field, load(generation));
      return ok();
    };
  };
  KW_TRY(run_steps_at_once(
      {into(families.assertions, knowledge::load_assertion_participants),
       into(families.status_events, knowledge::load_assertion_status_participant),
       into(families.reasoning, knowledge::load_reasoning_participant),
       into(families.supersessions, knowledge::load_supersession_participant),
       into(families.hypotheses, knowledge::load_hypothesis_participants),
       into(families.confidence, knowledge::load_confidence_participants)}));
  KW_ASSIGN_OR_RETURN(auto rows, knowledge::load_epistemic_state(transaction_cutoff, std::move(families)));
  return knowledge::seal_epistemic_snapshot(rows, transaction_cutoff);
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> epistemic_snapshot_at(
    const storage::GenerationHandle& generation, int64_t transaction_cutoff) {
  // The snapshot of unchanged knowledge at one cutoff is the same table on every call: the last
  // one is kept, so repeated reads (valid time, belief resolution) do not load it again.
  static std::mutex lock;  // "kept snapshot lock"
  static std::string kept_key;
  static std::shared_ptr<arrow::RecordBatch> kept;
  auto key = snapshot_key(generation, transaction_cutoff);
  {
    std::lock_guard guard(lock);
    if (kept && kept_key == key) return kept;
  }
  KW_ASSIGN_OR_RETURN(auto snapshot, build_snapshot(generation, transaction_cutoff));
  std::lock_guard guard(lock);
  kept_key = std::move(key);
  kept = snapshot;
  return snapshot;
}

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::epistemic_snapshot(
    int64_t transaction_cutoff) const {
  KW_ASSIGN_OR_RETURN(auto generation, resolve_read_generation());
  return epistemic_snapshot_at(generation, transaction_cutoff);
}

}  // namespace kw::api
