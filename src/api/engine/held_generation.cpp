#include "api/engine/held_generation.h"

#include <utility>

#include "api/engine/engine.h"
#include "storage/project/recovery/generation_reclaim.h"
#include "storage/project/ids.h"

namespace kw::api {

namespace {

storage::GenerationHandle lease_only(const Uuid& uuid,
                                     std::shared_ptr<storage::GenerationLease> lease) {
  storage::GenerationHandle handle;
  handle.generation_uuid = uuid;
  handle.lease = std::move(lease);
  return handle;
}

// Holds `handle` for the engine while its generation UUID still names that generation, then
// drops the lease held before.
void hold_for_engine(const KnotWright& engine, storage::GenerationHandle handle) {
  const Uuid uuid = handle.generation_uuid;
  std::shared_ptr<storage::GenerationLease> released;
  {
    auto guard = engine.lock_generation_uuid();
    // A clone that moved the engine on meanwhile keeps the lease it took.
    if (!guard || **guard != uuid) return;
    const bool moved_on = engine.held_generation->uuid() != uuid;
    released = engine.held_generation->exchange(std::move(handle));
    // The same generation held by a fuller handle now: nothing was left behind.
    if (!moved_on) return;
  }
  if (!released) return;
  released.reset();
  // The publication reclaimed while the engine still held its parent; with only CURRENT to
  // keep, that parent goes now rather than at the next write. Best effort, as at open.
  const auto& root = engine.generation.root;
  if (storage::reclaim_setting_of(root) == 1u) (void)storage::reclaim_generations_now(root);
}

}  // namespace

HeldGeneration::HeldGeneration(const Uuid& uuid, std::shared_ptr<storage::GenerationLease> lease)
    : handle_(lease_only(uuid, std::move(lease))) {}

Uuid HeldGeneration::uuid() const {
  std::lock_guard guard(lock_);
  return handle_.generation_uuid;
}

storage::GenerationHandle HeldGeneration::handle() const {
  std::lock_guard guard(lock_);
  return handle_;
}

std::shared_ptr<storage::GenerationLease> HeldGeneration::exchange(
    const Uuid& uuid, std::shared_ptr<storage::GenerationLease> lease) {
  return exchange(lease_only(uuid, std::move(lease)));
}

std::shared_ptr<storage::GenerationLease> HeldGeneration::exchange(
    storage::GenerationHandle handle) {
  std::lock_guard guard(lock_);
  std::swap(handle_, handle);
  return std::move(handle.lease);
}

void hold_engine_generation(const KnotWright& engine, const Uuid& uuid) {
  if (engine.pinned || !engine.held_generation) return;
  if (engine.held_generation->uuid() == uuid) return;
  const auto& root = engine.generation.root;
  // A generation gone already (a replay of one reclaimed since) leaves nothing to hold.
  auto lease = storage::acquire_generation_lease(root / "generations" / storage::uuid_text(uuid) /
                                                 "lease.lock");
  hold_for_engine(engine, lease_only(uuid, lease ? std::move(*lease) : nullptr));
}

void hold_engine_generation(const KnotWright& engine, storage::GenerationHandle published) {
  if (!published.lease) return hold_engine_generation(engine, published.generation_uuid);
  if (engine.pinned || !engine.held_generation) return;
  hold_for_engine(engine, std::move(published));
}

}  // namespace kw::api
