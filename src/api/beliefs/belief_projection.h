// Belief projections: an explicit policy deciding which assertions of the epistemic snapshot at
// a transaction cutoff count as beliefs, and the graph-only engine holding exactly the nodes and
// edges those beliefs reference.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "api/engine/engine.h"
#include "contract/error.h"
#include "contract/hashing/sha256.h"
#include "contract/uuid/uuid.h"
#include "knowledge/assertion/assertion_records.h"
#include "knowledge/status/status_records.h"

namespace kw::api {

enum class StatuslessMode : uint8_t { kReject, kExclude, kInclude };
enum class SupersessionBranchMode : uint8_t { kReject, kIncludeAllLeaves };
enum class HypothesisSelectionMode : uint8_t {
  kRequireSelected,
  kExcludeUnselectedGroup,
  kIncludeAllCurrentMembers,
};

// Exact texts only ("reject", "include_all_leaves", "require_selected", ...).
std::optional<StatuslessMode> parse_statusless_mode(std::string_view text);
std::optional<SupersessionBranchMode> parse_supersession_branch_mode(std::string_view text);
std::optional<HypothesisSelectionMode> parse_hypothesis_selection_mode(std::string_view text);

// The part of a policy its canonical bytes hold.
struct BeliefStatusPolicy {
  std::vector<knowledge::AssertionStatus> included_statuses;  // caller's order, repeats refused
  StatuslessMode statusless = StatuslessMode::kReject;
  SupersessionBranchMode supersession_branches = SupersessionBranchMode::kReject;
  HypothesisSelectionMode hypotheses = HypothesisSelectionMode::kRequireSelected;
};

struct BeliefProjectionPolicy {
  int64_t transaction_cutoff = 0;
  BeliefStatusPolicy status;
  std::optional<int64_t> valid_time;
};

struct BeliefPolicyBytes {
  std::vector<uint8_t> bytes;  // "KWBP", version 1, the sorted status texts, the three modes
  Sha256Digest fingerprint{};  // under "knotwright/belief-projection-policy"
};
Result<BeliefPolicyBytes> belief_projection_policy_bytes(const BeliefStatusPolicy& policy);

// The fingerprint a snapshot or valid-time table carries in `column` (its last), read from the
// rows. An empty table carries none, so it is recomputed the way its producer sealed it: the
// digest of every column but the last, under the schema's metadata when `keep_metadata` (the
// valid-time result) or without it (the snapshot).
Result<Sha256Digest> snapshot_table_fingerprint(const arrow::RecordBatch& table,
                                                std::string_view column, bool keep_metadata);

struct BeliefGraphRef {
  Uuid assertion_uuid;
  Uuid graph_uuid;
  knowledge::GraphRefKind kind = knowledge::GraphRefKind::kNode;
};

struct BeliefResolution {
  std::vector<Uuid> source_record_uuids;  // every row's sources, ascending, kept or not
  std::vector<Uuid> node_uuids;
  std::vector<Uuid> edge_uuids;
  Sha256Digest snapshot_fingerprint{};
  std::optional<Sha256Digest> valid_time_fingerprint;
};

// The decision: assertions in UUID order through the status, branch, leaf and valid-time gates,
// then hypothesis groups in snapshot order restricting their members; the graph references of
// the surviving beliefs give the nodes and edges.
Result<BeliefResolution> apply_belief_policy(const arrow::RecordBatch& snapshot,
                                             const arrow::RecordBatch* valid_time,
                                             const BeliefStatusPolicy& policy,
                                             std::span<const BeliefGraphRef> graph_refs);

struct ResolvedBeliefProjection {
  std::optional<int64_t> valid_time;
  std::vector<uint8_t> policy_bytes;
  std::vector<Uuid> source_record_uuids;
  // The projection's own in-memory engine over the projected graph.
  std::shared_ptr<const KnotWright> engine;
  Uuid source_generation_uuid;
  int64_t transaction_cutoff = 0;
  Sha256Digest policy_fingerprint{};
  Sha256Digest snapshot_fingerprint{};
  Sha256Digest graph_content_fingerprint{};
  std::optional<Sha256Digest> valid_time_fingerprint;
};

// Under the engine's read slot, on one generation of its project: the policy, the snapshot (and
// valid time), the decision and the projected engine. Writes nothing to the project.
Result<std::shared_ptr<const ResolvedBeliefProjection>> resolve_belief_projection(
    const KnotWright& engine, const BeliefProjectionPolicy& policy);

}  // namespace kw::api
