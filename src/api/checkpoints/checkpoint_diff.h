// Comparing two endpoints, each a named checkpoint or the current generation: record by record
// or participant by participant over one scope, one page at a time.
#pragma once

#include <arrow/type_fwd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/checkpoints/checkpoint_records.h"
#include "api/checkpoints/checkpoint_tables.h"
#include "api/engine/engine.h"
#include "contract/error.h"
#include "contract/uuid/uuid.h"
#include "invocation/page_tokens.h"
#include "storage/project/generation_handle.h"
#include "storage/records/checkpoint_registry.h"

namespace kw::api {

// The generation stays leased as long as the endpoint lives.
struct DiffEndpoint {
  Uuid endpoint_uuid{};
  std::optional<storage::CheckpointRecord> record;  // absent for the current generation
  storage::GenerationHandle generation;
};

struct CheckpointDiffRequest {
  std::optional<std::string> from_checkpoint;
  std::optional<std::string> to_checkpoint;
  CheckpointDiffScope scope = CheckpointDiffScope::kSummary;
  CheckpointDiffDetail detail = CheckpointDiffDetail::kSummary;
  invocation::PageRequest page;
};

// Changes with every publication: the current generation's UUID and manifest digest.
Uuid current_endpoint_uuid(const Uuid& generation_uuid, const Sha256Digest& manifest_sha256);

// With `paging`, a named checkpoint that is gone is "checkpoint diff endpoint no longer exists".
Result<DiffEndpoint> resolve_diff_endpoint(const std::filesystem::path& project_root,
                                           const std::optional<std::string>& name, bool paging);

// Each endpoint's records are kept in `runs` for the pages that follow.
Result<std::shared_ptr<arrow::RecordBatch>> diff_checkpoint_records(
    CheckpointDiffRuns& runs, const DiffEndpoint& from, const DiffEndpoint& to,
    CheckpointDiffScope scope, const Uuid& request_binding, const invocation::PageRequest& page);
Result<std::shared_ptr<arrow::RecordBatch>> diff_checkpoint_summary(
    const DiffEndpoint& from, const DiffEndpoint& to, CheckpointDiffScope scope,
    const Uuid& request_binding, const invocation::PageRequest& page);

// The engine's entry: cancellation, request binding, both endpoints (from first), one page.
Result<std::shared_ptr<arrow::RecordBatch>> diff_checkpoints(const KnotWright& engine,
                                                             const CheckpointDiffRequest& request);

}  // namespace kw::api
