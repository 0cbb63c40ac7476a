// Committing a new checkpoint registry through its durable intent, settling an interrupted
// commit, and the read path that settles one before reading.
#pragma once

#include <filesystem>
#include <string_view>

#include "contract/error.h"
#include "contract/uuid/uuid.h"
#include "storage/checkpoints/checkpoint_locks.h"
#include "storage/records/checkpoint_registry.h"

namespace kw::storage {

// Makes `next` the registry in force: staged pair, flush, intent, two renames, intent removed.
// A crash at any step leaves the old or the new registry once recovery has run. The caller holds
// the mutation locks, has recovered and has read the registry it replaces under them.
Status commit_checkpoint_registry(const std::filesystem::path& checkpoints_dir,
                                  const Registry& next, const Uuid& transaction_uuid);

// Completes or rolls back an interrupted commit, or only verifies the registry when there is
// none, then removes staged files no commit owns any more. The caller holds the mutation locks.
Status recover_checkpoint_registry_txn(const std::filesystem::path& checkpoints_dir);

bool is_staged_registry_name(std::string_view name);

struct RegistryRead {
  CheckpointReadLock lock;
  Registry registry;
};
// The registry under the shared checkpoint lock, which the caller keeps for as long as it relies
// on the registry. A pending intent is recovered under the mutation locks first.
Result<RegistryRead> open_checkpoint_registry_for_read(const std::filesystem::path& root,
                                                       const std::filesystem::path& checkpoints_dir);

}  // namespace kw::storage
