// After a graph write: which provider spaces it made stale, the durable evidence of that change,
// and the notices that start the refresh worker for the proactive ones.
#pragma once

#include <memory>

#include "api/embeddings/refresh_binding.h"
#include "contract/error.h"

namespace kw::api {

// Keeps one binding per lineage, the newest, in lineage-key order, while the engine lives: an
// alias moved away and back to the lineage finds its binding again.
Status register_provider_refresh_binding(const KnotWright& engine,
                                         std::shared_ptr<RefreshBinding> binding);

// Called after a write has been published, with no write slot held; never fails the write.
void notify_embedding_refresh(const KnotWright& engine);

}  // namespace kw::api
