/*
 * Picks the refresh bindings out of the engine's mixed list of provider runtimes, either all of
 * them or the one of a given lineage.
 */
#include "api/embeddings/refresh_binding.h"

namespace kw::api {

std::optional<RefreshBindingList> refresh_bindings(const KnotWright& engine) {
  // An absent provider list gives an empty result, distinct from the nullopt of a poisoned lock.
  if (!engine.refresh_providers) return RefreshBindingList{};
  auto [guard, poisoned] = engine.refresh_providers->lock_mutex();
  if (poisoned) return std::nullopt;
  RefreshBindingList bindings;
  for (const auto& provider : *guard) {
    if (auto binding = std::dynamic_pointer_cast<const RefreshBinding>(provider)) {
      bindings.push_back(std::move(binding));
    }
  }
  return bindings;
}

// A null result covers a poisoned lock as well as an unknown lineage.
std::shared_ptr<const RefreshBinding> refresh_binding_of(const KnotWright& engine,
                                                         const Sha256Digest& lineage_key) {
  auto bindings = refresh_bindings(engine);
  if (!bindings) return nullptr;
  for (auto& binding : *bindings) {
    if (binding->refresh_lineage_key() == lineage_key) return std::move(binding);
  }
  return nullptr;
}

}  // namespace kw::api
