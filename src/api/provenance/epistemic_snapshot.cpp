// `KnotWright::epistemic_snapshot`: the knowledge families of the read generation, kept as they
// stood at a transaction-time cutoff.
#include <arrow/api.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/engine/engine.h"
#include "api/provenance/epistemic_reads.h"
#include "runtime/fork_safe_mutex.h"
#include "runtime/steps_at_once.h"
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

// The families loaded and checked. The hypotheses load and replay on their own while the
// other families load and are checked; every failure is still the one loading all the families
// in turn, then checking them, meets first.
Result<knowledge::VisibleEpistemicState> load_checked_state(
    const storage::GenerationHandle& generation, int64_t transaction_cutoff) {
  knowledge::EpistemicFamilies families;
  knowledge::HypothesisRecords hypotheses;
  // The loads' outcomes in the order the families are loaded in turn.
  enum { kAssertions, kStatus, kReasoning, kSupersessions, kHypotheses, kConfidence, kLoads };
  std::vector<Status> loaded(kLoads, ok());
  std::optional<knowledge::EpistemicCheck> early;
  const auto into = [&generation, &loaded](int slot, auto& field,
                                           auto load) -> std::function<Status()> {
    return [&field, load, &generation, &loaded, slot]() -> Status {
      auto result = load(generation);
      if (!result) {
        loaded[static_cast<size_t>(slot)] = fail(std::move(result.error()));
      } else {
        field = std::move(*result);
      }
      return ok();
    };
  };
  const auto others = [&]() -> Status {
    (void)runtime::run_steps_at_once(
        {into(kAssertions, families.assertions, knowledge::load_assertion_participants),
         into(kStatus, families.status_events, knowledge::load_assertion_status_participant),
         into(kReasoning, families.reasoning, knowledge::load_reasoning_participant),
         into(kSupersessions, families.supersessions,
              knowledge::load_supersession_participant),
         into(kConfidence, families.confidence, knowledge::load_confidence_participants)});
    // The hypotheses' slot is still being written; a failed load of the others answers before
    // any check.
    for (const int slot : {kAssertions, kStatus, kReasoning, kSupersessions, kConfidence}) {
      if (!loaded[static_cast<size_t>(slot)]) return ok();
    }
    early.emplace(knowledge::EpistemicCheck::begin(transaction_cutoff, std::move(families)));
    return ok();
  };
  KW_TRY(runtime::run_steps_at_once(
      {into(kHypotheses, hypotheses, knowledge::load_hypothesis_participants), others}));
  for (auto& status : loaded) KW_TRY(std::move(status));
  return std::move(*early).finish(std::move(hypotheses));
}

Result<std::shared_ptr<arrow::RecordBatch>> build_snapshot(
    const storage::GenerationHandle& generation, int64_t transaction_cutoff) {
  KW_ASSIGN_OR_RETURN(const auto state, load_checked_state(generation, transaction_cutoff));
  const auto rows = knowledge::epistemic_state_rows(state);
  return knowledge::seal_epistemic_snapshot(rows, transaction_cutoff);
}

// The snapshot last built, under the key of what it was built from.
struct KeptSnapshot {
  runtime::ForkSafeMutex lock;  // "kept snapshot lock"
  std::string key;
  std::shared_ptr<arrow::RecordBatch> snapshot;
};

// Made as the library loads and never destroyed: a read may still run while the process exits.
KeptSnapshot& g_kept_snapshot = *std::make_unique<KeptSnapshot>().release();

KeptSnapshot& kept_snapshot() { return g_kept_snapshot; }

// The last assertion list made, under the snapshot's key, as the snapshot itself is kept.
struct KeptAssertions {
  runtime::ForkSafeMutex lock;  // "kept snapshot assertions lock"
  std::string key;
  std::shared_ptr<const std::vector<Uuid>> assertions;
};

KeptAssertions& g_kept_assertions = *std::make_unique<KeptAssertions>().release();

std::shared_ptr<arrow::RecordBatch> find_kept_snapshot(const std::string& key) {
  auto& kept = kept_snapshot();
  std::lock_guard guard(kept.lock);
  return kept.snapshot && kept.key == key ? kept.snapshot : nullptr;
}

// The assertion rows of a snapshot, in order.
Result<std::vector<Uuid>> snapshot_assertions(const arrow::RecordBatch& snapshot) {
  const auto kinds = snapshot.GetColumnByName("entity_kind");
  if (kinds == nullptr || kinds->type_id() != arrow::Type::STRING) {
    return fail(KwError::validation("epistemic entity kind is absent"));
  }
  const auto uuids = snapshot.GetColumnByName("assertion_uuid");
  if (uuids == nullptr || !uuids->type()->Equals(*arrow::fixed_size_binary(16))) {
    return fail(KwError::validation("epistemic assertion UUID is absent"));
  }
  const auto& kind = static_cast<const arrow::StringArray&>(*kinds);
  const auto& uuid = static_cast<const arrow::FixedSizeBinaryArray&>(*uuids);
  std::vector<Uuid> out;
  for (int64_t row = 0; row < snapshot.num_rows(); ++row) {
    if (kind.IsNull(row) || kind.GetView(row) != knowledge::kAssertionEntity) continue;
    if (uuid.IsNull(row)) {
      return fail(KwError::validation("epistemic assertion row has no assertion UUID"));
    }
    const auto parsed = Uuid::from_bytes({uuid.GetValue(row), 16});
    if (!parsed) return fail(KwError::validation("invalid epistemic assertion UUID"));
    out.push_back(*parsed);
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> epistemic_snapshot_at(
    const storage::GenerationHandle& generation, int64_t transaction_cutoff) {
  // The snapshot of unchanged knowledge at one cutoff is the same table on every call: the last
  // one is kept, so repeated reads (valid time, belief resolution) do not load it again.
  auto key = snapshot_key(generation, transaction_cutoff);
  if (auto found = find_kept_snapshot(key)) return found;
  KW_ASSIGN_OR_RETURN(auto snapshot, build_snapshot(generation, transaction_cutoff));
  auto dropped = snapshot;
  {
    auto& kept = kept_snapshot();
    std::lock_guard guard(kept.lock);
    std::swap(kept.key, key);
    std::swap(kept.snapshot, dropped);
  }
  return snapshot;  // the one kept before goes after the lock
}

Result<std::shared_ptr<const std::vector<Uuid>>> epistemic_assertions_at(
    const storage::GenerationHandle& generation, int64_t transaction_cutoff) {
  auto key = snapshot_key(generation, transaction_cutoff);
  {
    std::lock_guard guard(g_kept_assertions.lock);
    if (g_kept_assertions.assertions && g_kept_assertions.key == key) {
      return g_kept_assertions.assertions;
    }
  }
  std::shared_ptr<const std::vector<Uuid>> out;
  if (auto found = find_kept_snapshot(key)) {
    KW_ASSIGN_OR_RETURN(auto uuids, snapshot_assertions(*found));
    out = std::make_shared<const std::vector<Uuid>>(std::move(uuids));
  } else {
    // The families are loaded and checked as for the snapshot, so every failure is the one the
    // snapshot would meet; its rows, columns and fingerprint are never needed here.
    KW_ASSIGN_OR_RETURN(const auto state, load_checked_state(generation, transaction_cutoff));
    std::vector<Uuid> uuids;
    uuids.reserve(state.assertions.assertions.size());
    for (const auto& a : state.assertions.assertions) uuids.push_back(a.assertion_uuid);
    out = std::make_shared<const std::vector<Uuid>>(std::move(uuids));
  }
  auto dropped = out;
  {
    std::lock_guard guard(g_kept_assertions.lock);
    std::swap(g_kept_assertions.key, key);
    std::swap(g_kept_assertions.assertions, dropped);
  }
  return out;
}

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::epistemic_snapshot(
    int64_t transaction_cutoff) const {
  KW_ASSIGN_OR_RETURN(auto generation, resolve_read_generation());
  return epistemic_snapshot_at(generation, transaction_cutoff);
}

}  // namespace kw::api
