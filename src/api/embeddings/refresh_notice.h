// After a graph write: which provider spaces it made stale, the durable evidence of that change,
// and the notices that start the refresh worker for the proactive ones.
#pragma once

#include <memory>

#include "api/embeddings/refresh_binding.h"
#include "contract/error.h"

namespace kw::api {

// Keeps one binding per lineage, the newest, in lineage-key order.
Status register_provider_refresh_binding(const KnotWright& engine,
                                         std::shared_ptr<RefreshBinding> binding);

// After an alias change (a binding, removal or lineage deletion): a binding whose alias no
// longer names its lineage could only ever fail its refresh, so it is dropped. An unreadable
// catalog keeps every binding; the notices check the alias again anyway.
void drop_moved_refresh_bindings(const KnotWright& engine);

// Called after a write has been published, with no write slot held; never fails the write.
void notify_embedding_refresh(const KnotWright& engine);

}  // namespace kw::api
