/*
 * Takes each lock first and asks its poisoned flag second, so a refused caller gets its own
 * message back and the mutex is released again on return. The catalog install alone overrides that
 * order: it takes the mutex without asking the flag and may set it itself.
 */
#include "api/engine/named_lock.h"

#include <mutex>
#include <string>
#include <utility>

namespace kw::api {

KwError internal_fault(std::string_view message) {
  return KwError::execution(std::string(message));
}

Result<std::shared_lock<std::shared_mutex>> NamedSharedMutex::lock_shared(
    std::string_view message) {
  std::shared_lock lock(mutex_);
  // Read under the lock: an exclusive holder sets the flag before unlocking, so a waiter let in
  // after a fault sees it.
  if (poisoned_.load()) return fail(internal_fault(message));
  return lock;
}

Result<std::pair<std::unique_lock<std::shared_mutex>, PoisonOnUnwind>>
NamedSharedMutex::lock_exclusive(std::string_view message) {
  std::unique_lock lock(mutex_);
  if (poisoned_.load()) return fail(internal_fault(message));
  // A pair destroys its second member first, so the flag is set before the lock is released.
  return std::pair<std::unique_lock<std::shared_mutex>, PoisonOnUnwind>(std::move(lock),
                                                                         PoisonOnUnwind(poisoned_));
}

Result<RuntimeCatalogGuard> lock_runtime_catalog(RuntimeCatalogCell& cell,
                                                 std::string_view message) {
  std::unique_lock lock(cell.shared->mutex);
  if (cell.poisoned.load()) return fail(internal_fault(message));
  return RuntimeCatalogGuard(std::move(lock), cell);
}

void install_published_catalog(RuntimeCatalogCell& cell, ir::RuntimeCatalog&& catalog,
                               ir::CatalogStamp from) noexcept {
  std::lock_guard lock(cell.shared->mutex);
  if (cell.shared->catalog.stamp() != from) {
    cell.poisoned.store(true);
    return;
  }
  cell.shared->catalog.take_grown(std::move(catalog));
}

}  // namespace kw::api
