// The result record of a checkpoint create, delete or revert, rebuilt from what the registry
// stored so that a replay answers exactly as the first call did.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "contract/uuid/uuid.h"
#include "storage/records/checkpoint_registry.h"

namespace kw::storage {

struct CheckpointReceipt {
  std::string operation;  // "checkpoint", "delete_checkpoint" or "revert_to_checkpoint"
  Uuid operation_uuid;
  Uuid checkpoint_uuid;
  std::string name;
  Uuid source_generation_uuid;
  std::optional<Uuid> prior_current_generation_uuid;
  std::optional<Uuid> result_generation_uuid;
  uint64_t registry_revision = 0;
  int64_t committed_at = 0;

  bool operator==(const CheckpointReceipt&) const = default;
};

// A create, first run or replay.
CheckpointReceipt receipt_from_active(const CheckpointRecord& record);
// A create replayed after its checkpoint was deleted.
CheckpointReceipt receipt_from_tombstone_create(const CheckpointTombstone& tombstone);
// A delete, first run or replay.
CheckpointReceipt receipt_from_tombstone_delete(const CheckpointTombstone& tombstone);

}  // namespace kw::storage
