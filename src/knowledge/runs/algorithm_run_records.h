// The record families of recorded algorithm runs: one immutable run record per run and its
// lifecycle events (one start, at most one terminal event), as checked values, validated sets
// and their Arrow tables.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contract/hashing/sha256.h"
#include "contract/uuid/uuid.h"
#include "knowledge/knowledge_error.h"

namespace kw::knowledge {

enum class AlgorithmRunState : uint8_t { kStarted, kCompleted, kFailed, kCancelled, kInterrupted };

// "started", "completed", "failed", "cancelled", "interrupted".
std::string_view algorithm_run_state_name(AlgorithmRunState state);
std::optional<AlgorithmRunState> parse_algorithm_run_state(std::string_view text);

inline constexpr uint64_t kAlgorithmRunRowLimit = 1'000'000;

struct AlgorithmRunRecord {
  Uuid run_uuid;
  std::string algorithm;
  uint32_t algorithm_version = 1;
  uint32_t descriptor_version = 1;
  std::string descriptor;
  Sha256Digest projection_fingerprint{};
  Uuid provenance_uuid;
  int64_t started_at = 0;
  uint32_t contract_version = 1;

  static KnowledgeResult<AlgorithmRunRecord> make(const Uuid& run_uuid, std::string algorithm,
                                                  uint32_t algorithm_version,
                                                  uint32_t descriptor_version,
                                                  std::string descriptor,
                                                  const Sha256Digest& projection_fingerprint,
                                                  const Uuid& provenance_uuid,
                                                  int64_t started_at);
  friend bool operator==(const AlgorithmRunRecord&, const AlgorithmRunRecord&) = default;
};

struct AlgorithmRunEvent {
  Uuid event_uuid;
  Uuid run_uuid;
  AlgorithmRunState state = AlgorithmRunState::kStarted;
  std::optional<Sha256Digest> result_fingerprint;
  std::optional<std::string> error_code;
  int64_t recorded_at = 0;
  Uuid provenance_uuid;
  uint32_t contract_version = 1;

  static KnowledgeResult<AlgorithmRunEvent> make(const Uuid& event_uuid, const Uuid& run_uuid,
                                                 AlgorithmRunState state,
                                                 std::optional<Sha256Digest> result_fingerprint,
                                                 std::optional<std::string> error_code,
                                                 int64_t recorded_at,
                                                 const Uuid& provenance_uuid);
  friend bool operator==(const AlgorithmRunEvent&, const AlgorithmRunEvent&) = default;
};

// Validated: runs by (started_at, run_uuid), events by (recorded_at, event_uuid).
struct AlgorithmRunSet {
  std::vector<AlgorithmRunRecord> runs;
  std::vector<AlgorithmRunEvent> events;
  friend bool operator==(const AlgorithmRunSet&, const AlgorithmRunSet&) = default;
};

KnowledgeResult<AlgorithmRunSet> validate_algorithm_runs(std::vector<AlgorithmRunRecord> runs,
                                                         std::vector<AlgorithmRunEvent> events);
// A record already in `existing` is skipped when equal in every field; otherwise a conflict
// naming `run_uuid` or `event_uuid`. The union is validated again.
KnowledgeResult<AlgorithmRunSet> merge_algorithm_runs(const AlgorithmRunSet& existing,
                                                      AlgorithmRunSet delta);

KnowledgeResult<AlgorithmRunSet> decode_algorithm_runs(
    std::span<const std::shared_ptr<arrow::RecordBatch>> run_batches,
    std::span<const std::shared_ptr<arrow::RecordBatch>> event_batches);
KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_algorithm_runs(
    std::span<const AlgorithmRunRecord> runs);
KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_algorithm_run_events(
    std::span<const AlgorithmRunEvent> events);

const AlgorithmRunRecord* find_algorithm_run(const AlgorithmRunSet& set, const Uuid& run_uuid);
const AlgorithmRunEvent* find_terminal_run_event(const AlgorithmRunSet& set,
                                                 const Uuid& run_uuid);

// Shared, without metadata; the fingerprints are those of the families' schema descriptors.
const std::shared_ptr<arrow::Schema>& algorithm_run_schema();
const std::shared_ptr<arrow::Schema>& algorithm_run_event_schema();
const Sha256Digest& algorithm_run_schema_fingerprint();
const Sha256Digest& algorithm_run_event_schema_fingerprint();

}  // namespace kw::knowledge
