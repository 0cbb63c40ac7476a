#include "api/engine/held_generation.h"

#include <utility>

#include "api/engine/engine.h"
#include "storage/project/generation_reclaim.h"
#include "storage/project/ids.h"

namespace kw::api {

Uuid HeldGeneration::uuid() const {
  std::lock_guard guard(lock_);
  return uuid_;
}

std::shared_ptr<storage::GenerationLease> HeldGeneration::exchange(
    const Uuid& uuid, std::shared_ptr<storage::GenerationLease> lease) {
  std::lock_guard guard(lock_);
  uuid_ = uuid;
  std::swap(lease_, lease);
  return lease;
}

void hold_engine_generation(const KnotWright& engine, const Uuid& uuid) {
  if (engine.pinned || !engine.held_generation) return;
  if (engine.held_generation->uuid() == uuid) return;
  const auto& root = engine.generation.root;
  // A generation gone already (a replay of one reclaimed since) leaves nothing to hold.
  auto lease = storage::acquire_generation_lease(root / "generations" / storage::uuid_text(uuid) /
                                                 "lease.lock");
  std::shared_ptr<storage::GenerationLease> released;
  {
    auto guard = engine.lock_generation_uuid();
    // A clone that moved the engine on meanwhile keeps the lease it took.
    if (!guard || **guard != uuid) return;
    released = engine.held_generation->exchange(uuid, lease ? std::move(*lease) : nullptr);
  }
  if (!released) return;
  released.reset();
  // The publication reclaimed while the engine still held its parent; with only CURRENT to
  // keep, that parent goes now rather than at the next write. Best effort, as at open.
  if (storage::reclaim_setting_of(root) == 1u) (void)storage::reclaim_generations_now(root);
}

}  // namespace kw::api
