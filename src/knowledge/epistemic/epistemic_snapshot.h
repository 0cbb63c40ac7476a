// The epistemic snapshot: what the knowledge layer knew at a transaction-time cutoff, one row
// per visible assertion and one per visible hypothesis group, as a self-describing table sealed
// by a fingerprint over its own content.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "contract/error.h"
#include "contract/hashing/sha256.h"
#include "contract/uuid/uuid.h"
#include "knowledge/assertion/assertion_records.h"
#include "knowledge/confidence/confidence_records.h"
#include "knowledge/hypothesis/hypothesis_records.h"
#include "knowledge/reasoning/reasoning_records.h"
#include "knowledge/status/status_records.h"
#include "knowledge/supersession/supersession_records.h"

namespace kw::knowledge {

inline constexpr std::string_view kSnapshotPolicy = "knotwright-epistemic-snapshot/1";
inline constexpr std::string_view kSnapshotPolicyKey = "knotwright.snapshot_policy";
inline constexpr std::string_view kSnapshotFingerprintKey = "knotwright.snapshot_fingerprint";
inline constexpr std::string_view kAssertionEntity = "assertion";
inline constexpr std::string_view kGroupEntity = "hypothesis_group";

struct EpistemicSnapshotRow {
  std::string entity_kind;
  std::optional<Uuid> assertion_uuid;
  std::optional<Uuid> group_uuid;
  std::optional<std::string> question_key;
  std::optional<std::string> status;
  std::optional<Uuid> status_event_uuid;
  std::vector<Uuid> reasoning_history_uuids;
  std::vector<Uuid> reasoning_leaf_uuids;
  std::vector<Uuid> superseded_by_assertion_uuids;
  std::vector<Uuid> current_member_assertion_uuids;
  std::optional<Uuid> selected_assertion_uuid;
  std::vector<Uuid> source_record_uuids;
  friend bool operator==(const EpistemicSnapshotRow&, const EpistemicSnapshotRow&) = default;
};

// The fifteen columns, without metadata; built once and shared.
const std::shared_ptr<arrow::Schema>& epistemic_snapshot_schema();

// A list builder whose items are non-null 16-byte values under the field "item".
std::shared_ptr<arrow::ListBuilder> new_uuid_list_builder();
Status append_uuid_list(arrow::ListBuilder& builder, std::span<const Uuid> uuids);
Status append_optional_uuid(arrow::FixedSizeBinaryBuilder& builder,
                            const std::optional<Uuid>& uuid);

// One row per input row, in order, every row carrying `cutoff`, the policy and `fingerprint`.
// With `with_metadata` the schema carries the policy and the fingerprint in hexadecimal.
Result<std::shared_ptr<arrow::RecordBatch>> build_epistemic_snapshot(
    std::span<const EpistemicSnapshotRow> rows, int64_t transaction_cutoff,
    const Sha256Digest& fingerprint, bool with_metadata);

// The snapshot sealed: the fingerprint is the canonical digest of the first fourteen columns
// (without metadata), and the table carries it in its last column and its metadata.
Result<std::shared_ptr<arrow::RecordBatch>> seal_epistemic_snapshot(
    std::span<const EpistemicSnapshotRow> rows, int64_t transaction_cutoff);

// The families as their loaders return them: each validated on its own.
struct EpistemicFamilies {
  AssertionSet assertions;
  std::vector<AssertionStatusEvent> status_events;
  std::vector<ReasoningRecord> reasoning;
  std::vector<AssertionSupersession> supersessions;
  HypothesisRecords hypotheses;
  ConfidenceSet confidence;
};

// The families as they stood at the cutoff (`recorded_at` at or before it), each validated on
// its own, with every reference checked to name a visible record.
struct VisibleEpistemicState {
  AssertionSet assertions;  // in the order of the snapshot's assertion rows
  std::vector<AssertionStatusEvent> status_events;
  std::vector<ReasoningRecord> reasoning;
  std::vector<AssertionSupersession> supersessions;
  HypothesisRecords hypotheses;
};
Result<VisibleEpistemicState> check_epistemic_state(int64_t transaction_cutoff,
                                                    EpistemicFamilies families);

// The same check in two steps, so the hypotheses, the slowest family to load and replay, may
// still be loading while the others are checked: `begin` takes every family but the hypotheses
// (which it ignores) and keeps what it finds; `finish` adds the hypotheses and answers exactly as
// `check_epistemic_state` would.
class EpistemicCheck {
 public:
  struct Early;
  static EpistemicCheck begin(int64_t transaction_cutoff, EpistemicFamilies families);
  Result<VisibleEpistemicState> finish(HypothesisRecords hypotheses) &&;

  EpistemicCheck(EpistemicCheck&&) noexcept;
  EpistemicCheck& operator=(EpistemicCheck&&) noexcept;
  ~EpistemicCheck();

 private:
  explicit EpistemicCheck(std::unique_ptr<Early> early);
  std::unique_ptr<Early> early_;
};

// The snapshot's rows of a checked state: the assertions, then the hypothesis groups.
std::vector<EpistemicSnapshotRow> epistemic_state_rows(const VisibleEpistemicState& state);

// Both of the above: what was visible at the cutoff, checked, as rows.
Result<std::vector<EpistemicSnapshotRow>> load_epistemic_state(int64_t transaction_cutoff,
                                                               EpistemicFamilies families);

}  // namespace kw::knowledge
