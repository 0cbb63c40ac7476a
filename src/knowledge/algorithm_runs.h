// The committed algorithm runs of a generation, as far as opening an engine needs them: which
// runs never reached a terminal state, the identities of the events that close them, and the
// lease by which a live process keeps its runs from being closed under it.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contract/error.h"
#include "contract/sha256.h"
#include "contract/uuid.h"
#include "storage/project/file_io.h"
#include "storage/project/generation_handle.h"

namespace kw::knowledge {

enum class AlgorithmRunState : uint8_t { kStarted, kCompleted, kFailed, kCancelled, kInterrupted };

std::string_view algorithm_run_state_name(AlgorithmRunState state);

// Column layouts of the "algorithm_runs" and "algorithm_run_events" tables.
const std::shared_ptr<arrow::Schema>& algorithm_runs_schema();
const std::shared_ptr<arrow::Schema>& algorithm_run_events_schema();

struct AlgorithmRunRow {
  Uuid run_uuid;
  int64_t started_at = 0;
};

struct AlgorithmRunEventRow {
  Uuid event_uuid;
  Uuid run_uuid;
  std::string state;
};

// A generation's run set: the decoded rows, and the committed events table as stored, so a new
// event is appended to it unchanged.
struct AlgorithmRunSet {
  std::vector<AlgorithmRunRow> runs;
  std::vector<AlgorithmRunEventRow> events;
  std::shared_ptr<arrow::Table> events_table;  // null when the generation has no runs
  Sha256Digest events_schema_fingerprint{};

  // Runs without a terminal event, in stored order.
  std::vector<AlgorithmRunRow> open_runs() const;
};

// Empty when the generation has neither participant; "algorithm-run participant set is
// incomplete" (KW_SCHEMA_MISMATCH) when it has only one.
Result<AlgorithmRunSet> load_algorithm_run_participants(
    const storage::GenerationHandle& generation);

// Version-8 UUID over "knotwright-algorithm-run-terminal/1", the run, the state's name, the
// fingerprint (32 zero bytes when absent) and the error code's bytes.
Uuid algorithm_run_terminal_event_uuid(const Uuid& run_uuid, AlgorithmRunState state,
                                       const std::optional<Sha256Digest>& result_fingerprint,
                                       const std::optional<std::string>& error_code);

// Version-8 UUID over "knotwright-algorithm-run-recovery/1" and the interrupted event UUIDs.
Uuid algorithm_run_recovery_operation_uuid(std::span<const Uuid> interrupted_event_uuids);

// The committed events table with one interrupted event per run appended, as Parquet bytes.
struct InterruptedEvent {
  Uuid event_uuid;
  Uuid run_uuid;
  int64_t recorded_at = 0;
  Uuid provenance_uuid;
};
Result<std::string> append_interrupted_events(const AlgorithmRunSet& set,
                                              std::span<const InterruptedEvent> events);

// A process holds this lease on a run for as long as it runs it, under the project's "locks"
// directory. A run whose lease can be taken has no live owner.
class AlgorithmRunLease final {
 public:
  static Result<AlgorithmRunLease> acquire(const std::filesystem::path& project_root,
                                           const Uuid& run_uuid);
  static Result<bool> owner_alive(const std::filesystem::path& project_root,
                                  const Uuid& run_uuid);

 private:
  storage::FileDescriptor file_;
};

}  // namespace kw::knowledge
