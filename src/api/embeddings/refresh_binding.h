// What the refresh notice and the refresh worker need of a space that a provider published: its
// lineage, where the current graph stands for it, and how to re-embed it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/engine/engine.h"
#include "contract/error.h"
#include "contract/hashing/sha256.h"
#include "storage/search/embedding_freshness.h"

namespace kw::api {

// Kept among the engine's refresh providers.
class RefreshBinding : public ProviderRuntime {
 public:
  // The compatibility identity of the space the binding published.
  virtual const Sha256Digest& refresh_lineage_key() const = 0;
  // The space name it was published under.
  virtual const std::string& refresh_space_name() const = 0;
  // The source identity of the binding's documents over the engine's current graph.
  virtual Result<storage::EmbeddingCurrentSource> refresh_source(
      const KnotWright& engine) const = 0;
  // Re-embeds the space and publishes a generation; the cancellation of the running call
  // (`CallCancellationScope`) ends it, publishing nothing.
  virtual Status refresh_space(const KnotWright& engine) const = 0;
};

using RefreshBindingList = std::vector<std::shared_ptr<const RefreshBinding>>;

// The refresh bindings among the engine's refresh providers, in their order; none when the lock
// is poisoned.
std::optional<RefreshBindingList> refresh_bindings(const KnotWright& engine);
// The binding of one lineage, or none.
std::shared_ptr<const RefreshBinding> refresh_binding_of(const KnotWright& engine,
                                                         const Sha256Digest& lineage_key);

}  // namespace kw::api
