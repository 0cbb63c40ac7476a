#include "api/search/find_channels.h"

#include <utility>
#include <vector>

#include "api/search/find_result_table.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/embeddings/embedding_source.h"
#include "storage/records/search_storage_error.h"
#include "storage/text/text_query.h"

namespace kw::api {

namespace {

KwError mapped(const storage::SearchStorageError& error) {
  return storage::search_storage_error_to_api(error);
}

struct ChannelRows {
  std::vector<FindHit> hits;
  std::optional<std::string> forced_stale_evidence;
};

Result<std::vector<storage::SearchHit>> text_channel(const KnotWright& engine,
                                                     const FindChannelRequest& request) {
  storage::TextFindRequest text;
  text.graph_dir = engine.graph_workspace_path;
  text.search_root = engine.graph_workspace_path;
  text.label = request.label;
  text.label_id = request.label_id;
  text.query = *request.query;
  text.limit = request.limit;
  text.cache = &storage::DecodedFileCache::shared();
  // A version built here travels with the next generation the workspace publishes as.
  text.generation_room =
      request.room ? *request.room : storage::GenerationRoom{engine.graph_workspace_path};
  auto hits = storage::find_text_hits(text);
  if (!hits) return fail(mapped(hits.error()));
  return std::move(*hits);
}

Result<ChannelRows> run_channels(const KnotWright& engine, const FindChannelRequest& request) {
  ChannelRows rows;
  const bool vector = !std::holds_alternative<std::monostate>(request.form);
  std::vector<storage::SearchHit> text_hits;
  if (request.query) {
    KW_ASSIGN_OR_RETURN(text_hits, text_channel(engine, request));
  }
  if (vector) return fail(KwError::not_implemented("vector find"));
  rows.hits.reserve(text_hits.size());
  for (const auto& hit : text_hits) {
    rows.hits.push_back(FindHit{hit.node_uuid, hit.score, MatchedOn::kText});
  }
  return rows;
}

}  // namespace

Result<FindRetrieval> stable_find_retrieval(const KnotWright& engine,
                                            const FindChannelRequest& request,
                                            const FindAttemptHook& after_rows) {
  const auto& workspace = engine.graph_workspace_path;
  for (int attempt = 1;; ++attempt) {
    auto before = storage::current_search_generation(workspace);
    if (!before) return fail(mapped(before.error()));
    KW_ASSIGN_OR_RETURN(auto rows, run_channels(engine, request));
    KW_ASSIGN_OR_RETURN(auto batch,
                        build_search_result_batch(workspace, request.label_id, rows.hits));
    if (after_rows) after_rows(attempt);
    auto after = storage::current_search_generation(workspace);
    if (!after) return fail(mapped(after.error()));
    if (*after == *before) {
      return FindRetrieval{std::move(batch), std::move(rows.forced_stale_evidence)};
    }
    if (attempt == 2) return fail(mapped(storage::SearchStorageError::concurrent_mutation()));
  }
}

}  // namespace kw::api
