// The committed algorithm runs of a generation: loading the run set from its two participants,
// encoding it back, the derived identities of terminal events and reconciles, and the lease by
// which a live process keeps its runs from being closed under it.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "contract/error.h"
#include "contract/hashing/sha256.h"
#include "contract/uuid/uuid.h"
#include "knowledge/runs/algorithm_run_records.h"
#include "storage/project/file_io.h"
#include "storage/project/generation_handle.h"
#include "storage/project/publication_request.h"

namespace kw::knowledge {

// Empty when the generation has neither participant; "algorithm-run participant set is
// incomplete" (KW_SCHEMA_MISMATCH) when it has only one.
Result<AlgorithmRunSet> load_algorithm_run_participants(
    const storage::GenerationHandle& generation);

// The runs table, then the events table, as Parquet participants.
Result<std::vector<storage::StagedParticipant>> encode_algorithm_run_participants(
    const AlgorithmRunSet& set);
Result<std::vector<storage::StagedParticipant>> empty_algorithm_run_participants();

// Runs without a terminal event, in stored order.
std::vector<AlgorithmRunRecord> open_algorithm_runs(const AlgorithmRunSet& set);

// Version-8 UUID over "knotwright-algorithm-run-terminal/1", the run, the state's name, the
// fingerprint (32 zero bytes when absent) and the error code's bytes.
Uuid algorithm_run_terminal_event_uuid(const Uuid& run_uuid, AlgorithmRunState state,
                                       const std::optional<Sha256Digest>& result_fingerprint,
                                       const std::optional<std::string>& error_code);

// Version-8 UUID over "knotwright-algorithm-run-recovery/1" and the interrupted event UUIDs.
Uuid algorithm_run_recovery_operation_uuid(std::span<const Uuid> interrupted_event_uuids);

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
