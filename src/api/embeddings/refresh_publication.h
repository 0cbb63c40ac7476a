// A change of refresh.json published with the graph workspace that carries it: the publication
// runs under the document's lock once the file holds the change, and a refused publication puts
// the file back, so nothing of a refused change is seen or published later.
#pragma once

#include <optional>
#include <utility>

#include "api/engine/engine.h"
#include "api/write/graph_publication.h"
#include "contract/error.h"
#include "storage/embeddings/refresh_store.h"
#include "storage/records/search_storage_error.h"

namespace kw::api {

// `change` takes the commit step and returns the store's result; the publication's own refusal is
// reported as it was raised.
template <typename Change>
Result<storage::RefreshDocument> with_published_refresh(const KnotWright& engine,
                                                        Change&& change) {
  std::optional<KwError> refused;
  const storage::RefreshCommit commit = [&]() -> storage::SearchResult<void> {
    if (auto published = publish_graph_workspace(engine); !published) {
      refused = published.error();
      return storage::search_fail(storage::SearchStorageError::build("refresh change refused"));
    }
    return {};
  };
  auto stored = std::forward<Change>(change)(commit);
  if (refused) return fail(std::move(*refused));
  if (!stored) return fail(storage::search_storage_error_to_api(stored.error()));
  return std::move(*stored);
}

}  // namespace kw::api
