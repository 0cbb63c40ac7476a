// The registry of recorded algorithm runs: recording a run's start and its one terminal event,
// each as exactly one new generation, and the one publication path shared with the reconcile
// at open.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/engine/engine.h"
#include "contract/error.h"
#include "invocation/invocation_descriptor.h"
#include "knowledge/runs/algorithm_runs.h"
#include "provenance/provenance_set.h"
#include "storage/project/generation_handle.h"

namespace kw::api {

struct RecordedInvocationRequest {
  Uuid operation_uuid;
  Uuid run_uuid;
  std::optional<Uuid> actor_uuid;
  std::optional<CancellationToken> cancellation;
  invocation::InvocationDescriptor descriptor;
};

// "rank.pagerank" and the like: the family's verb, a full stop, the catalogue name.
std::string algorithm_run_label(AlgorithmId id);

// Publishes the start of a new run and returns the lease that keeps the run from being closed
// as interrupted while this process runs it. A known run is answered from its recorded state
// and never started twice.
Result<knowledge::AlgorithmRunLease> start_algorithm_run(const KnotWright& engine,
                                                         const RecordedInvocationRequest& request);

// Publishes the run's terminal event; a run that already has one is left as it is.
Status record_algorithm_run_terminal(const KnotWright& engine, const Uuid& run_uuid,
                                     knowledge::AlgorithmRunState state,
                                     const std::optional<Sha256Digest>& result_fingerprint,
                                     const std::optional<std::string>& error_code,
                                     const std::optional<Uuid>& actor_uuid);

// Publishes `base` with the run tables replaced by `runs` and the provenance tables by
// `provenance`; refused with "project generation changed before algorithm-run publication"
// (KW_IDEMPOTENCY_CONFLICT) when the engine no longer stands on `base`. A step whose records
// carry a clock reading gives its `arguments` (`OperationArguments`), which then make its
// identity, so its retry after a killed attempt is the same operation.
Status publish_algorithm_run_registry(const KnotWright& engine,
                                      const storage::GenerationHandle& base,
                                      const Uuid& operation_uuid,
                                      const knowledge::AlgorithmRunSet& runs,
                                      const provenance::ProvenanceSet& provenance,
                                      std::string_view operation_kind,
                                      std::optional<Sha256Digest> arguments = std::nullopt);

// The provenance event of one lifecycle step of `run_uuid` and its lineage record.
struct RunStepRecords {
  provenance::ProvenanceEvent event;
  provenance::LineageRecord lineage;
};
Result<RunStepRecords> run_step_records(const Uuid& operation_uuid,
                                        const std::optional<Uuid>& actor_uuid,
                                        int64_t recorded_at, const Uuid& run_uuid);

// The committed provenance of `base` merged with the steps' records.
Result<provenance::ProvenanceSet> merge_run_step_provenance(
    const storage::GenerationHandle& base, std::vector<RunStepRecords> steps);

}  // namespace kw::api
