// The engine record behind the Python class `KnotWright`: its identity, the generation it was
// opened on, its options and the shared cells its verbs, clones and readers hold.
#pragma once

#include <arrow/type_fwd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/engine/engine_options.h"
#include "api/engine/engine_runtime.h"
#include "api/engine/held_generation.h"
#include "api/engine/named_lock.h"
#include "api/write/write_coordinator.h"
#include "contract/algorithm_catalog.h"
#include "contract/uuid/uuid.h"
#include "ir/binder/bind_context.h"
#include "ir/ids.h"
#include "storage/project/generation_handle.h"
#include "storage/project/recovery/generation_reclaim.h"
#include "storage/refresh/refresh_state.h"
#include "storage/workspace/graph_workspace.h"
#include "storage/workspace/workspace_ontology.h"

namespace kw::exec {
class AdjacencyState;
struct WorkspaceStamp;
}

namespace kw::invocation {
struct PageRequest;
}

namespace kw::api {

struct AssertionCreateRequest;
struct AttachEvidenceRequest;
struct AssertionEvidenceRequest;
struct RecordReasoningRequest;
struct AssessConfidenceRequest;
struct RecordStatusRequest;
struct AssertionStatusBundleRequest;
struct SupersedeAssertionRequest;
struct ProvenanceHistoryRequest;
struct RecordAssertionValidityRequest;
struct CreateHypothesisGroupRequest;
struct RecordHypothesisMembershipRequest;
struct RecordHypothesisSelectionRequest;
struct RemoveHypothesisMemberRequest;

// Compared by identity only.
struct InstanceToken {};

// Whole microseconds of a time since the Unix epoch: seconds times 1,000,000 plus the sub-second
// nanoseconds divided by 1,000; fails before the epoch and past the signed 64-bit range.
Result<int64_t> micros_since_epoch(int64_t seconds, int64_t subsecond_nanos);

// Wall-clock microseconds since the Unix epoch.
class SystemClock final {
 public:
  Result<int64_t> now_micros() const;

  // When set, read in place of the system clock: the seam by which tests fix the time.
  std::function<Result<int64_t>()> reading;
};

// The engine's handle on the adjacency cache of its workspace. The graph operators own the
// cache itself; the engine only tells it when the workspace changed under it.
class EngineAdjacency final {
 public:
  EngineAdjacency(std::filesystem::path workspace, ir::OntologyMode mode)
      : workspace_(std::move(workspace)), mode_(mode) {}
  // Called by a write once its files are in place: the stamp of the workspace taken here serves
  // the first state made for the new count, which would otherwise list the workspace again.
  void invalidate();
  uint64_t invalidations() const { return invalidations_.load(); }
  ir::OntologyMode mode() const { return mode_; }
  const std::filesystem::path& workspace() const { return workspace_; }

  // The adjacency the analyst verbs read last, with the invalidation count seen before it was
  // made: reusable while that count holds.
  struct Kept {
    std::shared_ptr<exec::AdjacencyState> state;
    uint64_t invalidations = 0;
    // The write coordinator's count read before the files were last looked at for this state.
    std::optional<uint64_t> checked_writes;
  };
  Kept kept() const {
    std::lock_guard lock(kept_lock_);
    return kept_;
  }
  void keep(Kept kept) {
    std::lock_guard lock(kept_lock_);
    kept_.state.swap(kept.state);
    kept_.invalidations = kept.invalidations;
    kept_.checked_writes = kept.checked_writes;
  }

  // The kept adjacency while no write has invalidated it since and it reads edges the same way;
  // otherwise a fresh one, kept for the next reader. Either is refreshed against the files,
  // unless `writes` (the engine's write coordinator count, read first) says no writer came or
  // is at work since the kept one was last refreshed.
  std::shared_ptr<exec::AdjacencyState> current(bool typed,
                                                std::optional<uint64_t> writes = std::nullopt);

 private:
  std::filesystem::path workspace_;
  ir::OntologyMode mode_;
  std::atomic<uint64_t> invalidations_{0};
  mutable std::mutex kept_lock_;  // "kept adjacency lock"
  Kept kept_;
  // The workspace as the last invalidation found it, with the count that invalidation set;
  // none when it could not be inspected.
  std::shared_ptr<const exec::WorkspaceStamp> left_stamp_;
  uint64_t left_invalidations_ = 0;
};

// A configured provider the engine keeps: a query provider that embeds semantic queries, or the
// binding through which a provider space is refreshed after writes. The provider layer derives
// both from it.
struct ProviderRuntime {
  virtual ~ProviderRuntime() = default;
};

class CheckpointDiffRuns;
class RefreshWorker;
class StatementCache;

using ProviderList = std::vector<std::shared_ptr<ProviderRuntime>>;

struct KnotWright {
  KnotWright() = default;
  KnotWright(const KnotWright&) = delete;
  KnotWright& operator=(const KnotWright&) = delete;
  KnotWright(KnotWright&&) noexcept = default;
  KnotWright& operator=(KnotWright&&) noexcept = default;
  // Releases the fields in declaration order; the runtime goes last.
  ~KnotWright();

  static Result<KnotWright> open(const std::optional<std::string>& path,
                                 const WriteOptions& options);
  static Result<KnotWright> open_with_defaults(const std::optional<std::string>& path);
  // Over an already opened generation; `options` must be valid. With `reuse_files_of`, another
  // engine's graph workspace, the snapshot's large files that workspace holds byte for byte are
  // linked from it rather than written again.
  static Result<KnotWright> open_project(std::filesystem::path root,
                                         storage::GenerationHandle generation, bool pinned,
                                         const WriteOptions& options,
                                         const std::filesystem::path* reuse_files_of = nullptr);

  // The pinned generation, or the project's current one read afresh.
  Result<storage::GenerationHandle> resolve_read_generation() const;
  // Shares every cell; `clock` is a new lock around the same clock.
  KnotWright clone() const;

  Result<NamedGuard<Uuid>> lock_generation_uuid() const;
  Result<NamedGuard<std::shared_ptr<SystemClock>>> lock_clock() const;
  Result<RuntimeCatalogGuard> lock_runtime_catalog() const;

  // The recorded algorithm runs of the read generation, each as one record batch.
  // One run's row; "algorithm run was not found" (KW_NOT_FOUND) for an unknown run.
  Result<std::shared_ptr<arrow::RecordBatch>> algorithm_run(
      const Uuid& run_uuid, const CancellationToken* cancellation) const;
  // A page of the runs, those of `algorithm` only when it is given.
  Result<std::shared_ptr<arrow::RecordBatch>> list_algorithm_runs(
      const std::optional<AlgorithmId>& algorithm, const invocation::PageRequest& page) const;
  // A page of one run's lifecycle events.
  Result<std::shared_ptr<arrow::RecordBatch>> algorithm_run_events(
      const Uuid& run_uuid, const invocation::PageRequest& page) const;

  // The assertions of the read generation. `create_assertion` publishes one assertion with its
  // graph references and provenance as a new generation and answers with its row; a repeated
  // request with the same content answers with the committed row and publishes nothing.
  Result<std::shared_ptr<arrow::RecordBatch>> create_assertion(
      const AssertionCreateRequest& request) const;
  // One assertion's row; "assertion was not found" (KW_NOT_FOUND) for an unknown one.
  Result<std::shared_ptr<arrow::RecordBatch>> assertion(
      const Uuid& assertion_uuid, const CancellationToken* cancellation) const;
  // A page of the assertions, those that refer to `graph_uuid` only when it is given.
  Result<std::shared_ptr<arrow::RecordBatch>> list_assertions(
      const std::optional<Uuid>& graph_uuid, const invocation::PageRequest& page) const;
  // A page of one assertion's graph references.
  Result<std::shared_ptr<arrow::RecordBatch>> assertion_graph_refs(
      const Uuid& assertion_uuid, const invocation::PageRequest& page) const;

  // Every write below publishes its records as one new generation and answers with the row
  // written; a repeated request whose records are committed with the same content answers with
  // the committed row and publishes nothing.

  // One evidence link on a committed assertion; its row.
  Result<std::shared_ptr<arrow::RecordBatch>> attach_evidence(
      const AttachEvidenceRequest& request) const;
  // A new assertion with a non-empty bundle of links; the assertion's row.
  Result<std::shared_ptr<arrow::RecordBatch>> create_assertion_with_evidence(
      const AssertionEvidenceRequest& request) const;
  // One link's row; "evidence link was not found" (KW_NOT_FOUND) for an unknown one.
  Result<std::shared_ptr<arrow::RecordBatch>> evidence_link(
      const Uuid& evidence_uuid, const CancellationToken* cancellation) const;
  // A page of the links, those of the given assertion and source only.
  Result<std::shared_ptr<arrow::RecordBatch>> list_evidence_links(
      const std::optional<Uuid>& assertion_uuid, const std::optional<Uuid>& source_uuid,
      const invocation::PageRequest& page) const;

  // One reasoning record on a committed assertion, filed under a committed provenance event.
  Result<std::shared_ptr<arrow::RecordBatch>> record_reasoning(
      const RecordReasoningRequest& request) const;
  // One record's row; "reasoning record was not found" (KW_NOT_FOUND) for an unknown one.
  Result<std::shared_ptr<arrow::RecordBatch>> reasoning(
      const Uuid& reasoning_uuid, const CancellationToken* cancellation) const;
  // A page of the records, those of the given assertion only.
  Result<std::shared_ptr<arrow::RecordBatch>> list_reasoning(
      const std::optional<Uuid>& assertion_uuid, const invocation::PageRequest& page) const;

  // One confidence assessment of a committed assertion; its row.
  Result<std::shared_ptr<arrow::RecordBatch>> assess_confidence(
      const AssessConfidenceRequest& request) const;
  // One assessment's row; "confidence assessment was not found" (KW_NOT_FOUND) when unknown.
  Result<std::shared_ptr<arrow::RecordBatch>> confidence_assessment(
      const Uuid& confidence_uuid, const CancellationToken* cancellation) const;
  // A page of the assessments, those of the given assertion only.
  Result<std::shared_ptr<arrow::RecordBatch>> list_confidence_assessments(
      const std::optional<Uuid>& assertion_uuid, const invocation::PageRequest& page) const;
  // A page of one assessment's input snapshot, in ordinal order.
  Result<std::shared_ptr<arrow::RecordBatch>> confidence_inputs(
      const Uuid& confidence_uuid, const invocation::PageRequest& page) const;

  // One status event of a committed assertion (never "superseded"); its row.
  Result<std::shared_ptr<arrow::RecordBatch>> record_assertion_status(
      const RecordStatusRequest& request) const;
  // A new assertion with its first status event; the event's row.
  Result<std::shared_ptr<arrow::RecordBatch>> create_assertion_with_status(
      const AssertionStatusBundleRequest& request) const;
  // The assertion's current status event, or no row when it has none.
  Result<std::shared_ptr<arrow::RecordBatch>> assertion_status(const Uuid& assertion_uuid) const;
  // A page of the status history, that of the given assertion only.
  Result<std::shared_ptr<arrow::RecordBatch>> list_assertion_status(
      const std::optional<Uuid>& assertion_uuid, const invocation::PageRequest& page) const;

  // One supersession with the prior assertion's paired "superseded" event; the supersession's
  // row.
  Result<std::shared_ptr<arrow::RecordBatch>> supersede_assertion(
      const SupersedeAssertionRequest& request) const;
  // A page of the supersessions, those of the given prior and replacement only.
  Result<std::shared_ptr<arrow::RecordBatch>> list_assertion_supersessions(
      const std::optional<Uuid>& prior_assertion_uuid,
      const std::optional<Uuid>& replacement_assertion_uuid,
      const invocation::PageRequest& page) const;

  // One provenance event of the read generation as a one-row events table; "provenance event
  // was not found" (KW_NOT_FOUND) for an unknown one.
  Result<std::shared_ptr<arrow::RecordBatch>> provenance_event(
      const Uuid& provenance_uuid, const CancellationToken* cancellation) const;
  // A page of the lineage rows joined with their events, in the tables' order.
  Result<std::shared_ptr<arrow::RecordBatch>> list_provenance_history(
      const ProvenanceHistoryRequest& request) const;

  // One validity event of a committed assertion; its row.
  Result<std::shared_ptr<arrow::RecordBatch>> record_assertion_validity(
      const RecordAssertionValidityRequest& request) const;
  // A page of the validity events in stored order, those of the given assertion only.
  Result<std::shared_ptr<arrow::RecordBatch>> list_assertion_validity(
      const std::optional<Uuid>& assertion_uuid, const invocation::PageRequest& page) const;

  // The hypothesis family. Each write publishes one new generation and answers with its row
  // read back from it (the removal with its membership row); a repeated request answers with
  // the committed row and publishes nothing.
  Result<std::shared_ptr<arrow::RecordBatch>> create_hypothesis_group(
      const CreateHypothesisGroupRequest& request) const;
  Result<std::shared_ptr<arrow::RecordBatch>> record_hypothesis_membership(
      const RecordHypothesisMembershipRequest& request) const;
  Result<std::shared_ptr<arrow::RecordBatch>> record_hypothesis_selection(
      const RecordHypothesisSelectionRequest& request) const;
  Result<std::shared_ptr<arrow::RecordBatch>> remove_hypothesis_member(
      const RemoveHypothesisMemberRequest& request) const;
  // The group's current members, each as the membership event that last added it, ascending by
  // assertion; its latest selection event (a clear event when it was cleared), or no row.
  Result<std::shared_ptr<arrow::RecordBatch>> hypothesis_members(const Uuid& group_uuid) const;
  Result<std::shared_ptr<arrow::RecordBatch>> hypothesis_selection(const Uuid& group_uuid) const;
  // Pages of the stored history in canonical order; filters compare bytes.
  Result<std::shared_ptr<arrow::RecordBatch>> list_hypothesis_groups(
      const std::optional<std::string>& question_key, const invocation::PageRequest& page) const;
  Result<std::shared_ptr<arrow::RecordBatch>> list_hypothesis_membership(
      const std::optional<Uuid>& group_uuid, const std::optional<Uuid>& assertion_uuid,
      const invocation::PageRequest& page) const;
  Result<std::shared_ptr<arrow::RecordBatch>> list_hypothesis_selection(
      const std::optional<Uuid>& group_uuid, const invocation::PageRequest& page) const;

  // What the knowledge layer of the read generation held at `transaction_cutoff`, sealed by its
  // content fingerprint.
  Result<std::shared_ptr<arrow::RecordBatch>> epistemic_snapshot(
      int64_t transaction_cutoff) const;
  // Each assertion of the snapshot at `transaction_cutoff` judged at `valid_time` by the
  // validity event in force at the cutoff.
  Result<std::shared_ptr<arrow::RecordBatch>> apply_valid_time(int64_t transaction_cutoff,
                                                               int64_t valid_time) const;

  std::shared_ptr<const InstanceToken> instance_token;
  std::optional<std::filesystem::path> path;
  // The generation the engine was opened on (an ontology it publishes moves it on): its root and
  // manifest. Only a pinned engine keeps its lease here; an unpinned one leases through
  // `held_generation`.
  storage::GenerationHandle generation;
  // Unpinned engines only: the lease on the generation `generation_uuid` names, shared with
  // clones.
  std::shared_ptr<HeldGeneration> held_generation;
  // Keeps the project's reclaim setting in force while the engine or a clone lives.
  std::shared_ptr<const storage::ReclaimSetting> reclaim_setting;
  std::shared_ptr<NamedMutex<Uuid>> generation_uuid;
  std::shared_ptr<NamedMutex<std::shared_ptr<SystemClock>>> clock;
  std::filesystem::path graph_workspace_path;
  storage::GraphWorkspace graph_workspace;
  std::shared_ptr<storage::TemporaryDirectory> in_memory_root;
  // Records a checkpoint diff keeps between its pages, and their spill files.
  std::shared_ptr<CheckpointDiffRuns> checkpoint_diff_runs;
  // The live ontology (handle, mode, loaded document), replaced whole together with `adjacency`.
  storage::WorkspaceOntologyState live_ontology;
  std::shared_ptr<RuntimeCatalogCell> runtime_catalog;
  std::shared_ptr<NamedMutex<ir::binder::ProcedureTable>> procedures;
  // Prepared statements, shared with clones; none means every statement is prepared afresh.
  std::shared_ptr<StatementCache> statement_cache;
  std::shared_ptr<EngineAdjacency> adjacency;
  std::shared_ptr<NamedSharedMutex> adjacency_visibility;
  std::shared_ptr<NamedMutex<storage::EmbeddingScheduler>> embedding_refresh;
  std::shared_ptr<NamedMutex<bool>> embedding_refresh_visibility;
  std::shared_ptr<WriteCoordinator> write_coordinator;
  std::shared_ptr<std::atomic<bool>> refresh_worker_active;
  // The refresh thread's handle; none in the worker's own context, so that dropping the engine
  // joins the thread.
  std::shared_ptr<RefreshWorker> refresh_worker;
  // Set when a failed write could not put the graph workspace back: it then holds rows the
  // engine's generation does not, and no later call may read or publish them.
  std::shared_ptr<std::atomic<bool>> workspace_inconsistent;
  std::shared_ptr<NamedMutex<ProviderList>> refresh_providers;
  std::shared_ptr<NamedMutex<ProviderList>> query_providers;
  std::shared_ptr<RuntimeHolder> runtime;
  std::chrono::steady_clock::time_point opened_at{};
  WriteOptions write_options;
  StatementOptions statement_options;
  bool pinned = false;
};

// LifecycleError "graph workspace is inconsistent; reopen the project" once a failed write left
// the workspace changed; `mark_workspace_inconsistent` sets that state for every clone.
Status check_workspace_consistent(const KnotWright& engine);
void mark_workspace_inconsistent(const KnotWright& engine);

// Moves an unpinned engine's lease to `uuid`, the generation `generation_uuid` names once a
// publication is durable and CURRENT named it, and releases the one held before. Best effort: a
// generation that cannot be leased any more is held by nothing.
void hold_engine_generation(const KnotWright& engine, const Uuid& uuid);
// The same with the handle its publisher handed back, which holds the lease already and serves
// the next graph publication as its base.
void hold_engine_generation(const KnotWright& engine, storage::GenerationHandle published);

// "exploratory", "advisory" or "strict".
std::string_view ontology_mode_text(ir::OntologyMode mode);

}  // namespace kw::api
