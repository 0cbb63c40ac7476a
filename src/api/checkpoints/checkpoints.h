// Named checkpoints of a project: create, delete and list. A mutation changes only the registry,
// under locks/writer.lock and locks/checkpoints.lock, and is idempotent under its operation UUID.
#pragma once

#include <arrow/type_fwd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/engine/engine.h"
#include "contract/error.h"
#include "contract/uuid/uuid.h"
#include "invocation/page_tokens.h"
#include "storage/checkpoints/checkpoint_locks.h"
#include "storage/checkpoints/checkpoint_receipt.h"
#include "storage/records/checkpoint_registry.h"

namespace kw::api {

struct CheckpointCreateRequest {
  std::string name;
  std::optional<std::string> description;
  Uuid operation_uuid;
  std::optional<Uuid> actor_uuid;
};

struct CheckpointDeleteRequest {
  std::string name;
  Uuid operation_uuid;
  std::optional<Uuid> actor_uuid;
};

// The opening of every checkpoint mutation: the canonical root, both locks held, any
// interrupted registry commit settled, and the registry read under the locks.
struct CheckpointMutation {
  std::filesystem::path root;
  std::filesystem::path checkpoints_dir;
  storage::CheckpointLockGuard guard;
  storage::Registry registry;
};
Result<CheckpointMutation> begin_checkpoint_mutation(const std::filesystem::path& project_root);

Result<storage::CheckpointReceipt> create_project_checkpoint(
    const std::filesystem::path& project_root, const CheckpointCreateRequest& request,
    const SystemClock& clock);
Result<storage::CheckpointReceipt> delete_project_checkpoint(
    const std::filesystem::path& project_root, const CheckpointDeleteRequest& request,
    const SystemClock& clock);

// The engine's project root: its directory, or the temporary one of an in-memory engine.
const std::filesystem::path& engine_project_root(const KnotWright& engine);

// The receipt tables of a create and a delete.
Result<std::shared_ptr<arrow::RecordBatch>> checkpoint(const KnotWright& engine,
                                                       const CheckpointCreateRequest& request);
Result<std::shared_ptr<arrow::RecordBatch>> delete_checkpoint(
    const KnotWright& engine, const CheckpointDeleteRequest& request);
// One page of the active checkpoints in registry order.
Result<std::shared_ptr<arrow::RecordBatch>> list_checkpoints(const KnotWright& engine,
                                                             const invocation::PageRequest& page);

}  // namespace kw::api
