/*
 * Loads and encodes the run set through two participants, finds runs that have no terminal event,
 * derives repeatable UUIDs by hashing, and guards a running run with one lock file per run.
 * Loading decodes the runs batches together with the events batches, and encoding takes the same
 * pair back to Parquet. The lease works apart from the tables: acquire and owner_alive meet only
 * at the lock file, whose path both build from the project root and the run UUID.
 */
#include "knowledge/runs/algorithm_runs.h"

#include <arrow/api.h>

#include <algorithm>

#include "contract/hashing/fingerprint.h"
#include "knowledge/knowledge_participants.h"
#include "knowledge/knowledge_tables.h"
#include "storage/project/ids.h"
#include "storage/project/machine_files.h"
#include "storage/project/publication/participants.h"
#include "storage/project/storage_errors.h"

namespace kw::knowledge {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCapability = "knowledge";
constexpr std::string_view kRunsFamily = "algorithm_runs";
constexpr std::string_view kEventsFamily = "algorithm_run_events";
constexpr std::string_view kTerminalDomain = "knotwright-algorithm-run-terminal/1";
constexpr std::string_view kRecoveryDomain = "knotwright-algorithm-run-recovery/1";
constexpr std::string_view kLookup = "algorithm run registry";

}  // namespace

Result<AlgorithmRunSet> load_algorithm_run_participants(
    const storage::GenerationHandle& generation) {
  // The order here decides the indexes used below: entry 0 is decoded as runs and entry 1 as
  // events.
  const FamilyTable tables[] = {{kRunsFamily, [] { return encode_algorithm_runs({}); }},
                                {kEventsFamily, [] { return encode_algorithm_run_events({}); }}};
  KW_ASSIGN_OR_RETURN(auto batches,
                      load_family_batches(generation, kCapability, tables,
                                          "algorithm-run participant set is incomplete"));
  if (!batches) return AlgorithmRunSet{};
  return to_engine_result(decode_algorithm_runs((*batches)[0], (*batches)[1]));
}

Result<std::vector<storage::StagedParticipant>> encode_algorithm_run_participants(
    const AlgorithmRunSet& set) {
  // Both tables are encoded before either is written as Parquet, so a failed encoding leaves
  // nothing staged.
  KW_ASSIGN_OR_RETURN(auto runs, to_engine_result(encode_algorithm_runs(set.runs)));
  KW_ASSIGN_OR_RETURN(auto events, to_engine_result(encode_algorithm_run_events(set.events)));
  std::vector<storage::StagedParticipant> out;
  KW_ASSIGN_OR_RETURN(auto staged_runs,
                      write_participant_parquet(knowledge_table_spec(kRunsFamily, kLookup), runs));
  out.push_back(std::move(staged_runs));
  KW_ASSIGN_OR_RETURN(
      auto staged_events,
      write_participant_parquet(knowledge_table_spec(kEventsFamily, kLookup), events));
  out.push_back(std::move(staged_events));
  return out;
}

Result<std::vector<storage::StagedParticipant>> empty_algorithm_run_participants() {
  // Gives two participants with zero rows, not an empty list, because loading refuses a set with
  // only one of them.
  return encode_algorithm_run_participants(AlgorithmRunSet{});
}

// Sorts the run UUIDs of all events other than kStarted, then looks up each run by binary search.
// With started(A), started(B) and completed(A), the closed list is {A} and only B is returned.
std::vector<AlgorithmRunRecord> open_algorithm_runs(const AlgorithmRunSet& set) {
  std::vector<Uuid> closed;
  for (const auto& e : set.events) {
    if (e.state != AlgorithmRunState::kStarted) closed.push_back(e.run_uuid);
  }
  std::sort(closed.begin(), closed.end());
  std::vector<AlgorithmRunRecord> out;
  for (const auto& run : set.runs) {
    if (!std::binary_search(closed.begin(), closed.end(), run.run_uuid)) out.push_back(run);
  }
  return out;
}

// The time and provenance of the event are not hashed, so closing a run twice with the same
// outcome gives the same UUID.
Uuid algorithm_run_terminal_event_uuid(const Uuid& run_uuid, AlgorithmRunState state,
                                       const std::optional<Sha256Digest>& result_fingerprint,
                                       const std::optional<std::string>& error_code) {
  Sha256Hasher hasher;
  hasher.update(kTerminalDomain);
  hasher.update(run_uuid.span());
  hasher.update(algorithm_run_state_name(state));
  const Sha256Digest zero{};
  // The fingerprint's 32 bytes are hashed even when it is absent; otherwise a 32-byte error code
  // could hash like a fingerprint with the same bytes.
  hasher.update(std::span<const uint8_t>(result_fingerprint ? *result_fingerprint : zero));
  if (error_code) hasher.update(*error_code);
  return uuid_v8_from_digest(hasher.finish());
}

Uuid algorithm_run_recovery_operation_uuid(std::span<const Uuid> interrupted_event_uuids) {
  Sha256Hasher hasher;
  hasher.update(kRecoveryDomain);
  // The UUIDs are hashed in the order given, so a caller must keep that order to get the same
  // operation UUID again.
  for (const auto& uuid : interrupted_event_uuids) hasher.update(uuid.span());
  return uuid_v8_from_digest(hasher.finish());
}

namespace {

Result<storage::FileDescriptor> open_lease_file(const fs::path& root, const Uuid& run_uuid) {
  KW_ASSIGN_OR_RETURN(const fs::path dir, storage::ensure_machine_directory(
                                              root, fs::path("locks") / "algorithm-runs"));
  return storage::open_writer_lock_file(dir / (storage::uuid_text(run_uuid) + ".lock"));
}

}  // namespace

Result<AlgorithmRunLease> AlgorithmRunLease::acquire(const fs::path& project_root,
                                                     const Uuid& run_uuid) {
  KW_ASSIGN_OR_RETURN(auto file, open_lease_file(project_root, run_uuid));
  auto locked = storage::try_lock_exclusive(file.get(), project_root);
  if (!locked) return fail(storage_error_from_io(locked.error()));
  if (*locked == storage::LockOutcome::kBusy) {
    return fail(KwError::execution("algorithm run is held by another process"));
  }
  AlgorithmRunLease lease;
  // The lock was taken through this descriptor, so the lease must carry it beyond this call.
  lease.file_ = std::move(file);
  return lease;
}

// Probes by trying to take the lock itself: busy means that a live owner holds it.
Result<bool> AlgorithmRunLease::owner_alive(const fs::path& project_root, const Uuid& run_uuid) {
  // No lease file: no process ever held the run.
  const fs::path path =
      project_root / "locks" / "algorithm-runs" / (storage::uuid_text(run_uuid) + ".lock");
  if (!storage::stat_no_follow(path)) return false;
  KW_ASSIGN_OR_RETURN(auto file, open_lease_file(project_root, run_uuid));
  auto locked = storage::try_lock_exclusive(file.get(), project_root);
  if (!locked) return fail(storage_error_from_io(locked.error()));
  if (*locked == storage::LockOutcome::kBusy) return true;
  // The lock was taken only to ask the question, and is given back so that a later acquire can
  // have it.
  storage::unlock_ignoring_errors(file.get());
  return false;
}

}  // namespace kw::knowledge
