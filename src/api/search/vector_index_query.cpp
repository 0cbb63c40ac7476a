#include "api/search/vector_index_query.h"

#include <algorithm>
#include <optional>
#include <string>

#include "api/embeddings/embedding_spaces.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/records/embedding_text.h"
#include "storage/search/search_key.h"
#include "storage/search/search_publication.h"
#include "storage/vectors/bounded_vector_search.h"

namespace kw::api {

namespace {

// The current version of the label's index under the name; none when it was never published.
storage::SearchResult<std::optional<storage::PublishedSearch>> current_index_version(
    const std::filesystem::path& workspace, const storage::SearchArtifactKey& key) {
  return storage::load_search_publication_at(storage::search_artifact_dir(workspace, key),
                                             &storage::DecodedFileCache::shared());
}

// An alias under the index's own spelling of the name, as the embedding side would read it.
Result<bool> names_an_embedding_alias(const KnotWright& engine, std::string_view space) {
  auto name = storage::validate_embedding_display_name(space);
  if (!name) return false;
  KW_ASSIGN_OR_RETURN(const auto spaces, list_embedding_space_lineages(engine));
  return std::any_of(spaces.begin(), spaces.end(), [&](const EmbeddingSpaceDescription& s) {
    return std::binary_search(s.aliases.begin(), s.aliases.end(), *name);
  });
}

}  // namespace

Result<bool> vector_index_answers(const KnotWright& engine, std::string_view label,
                                  std::string_view space) {
  auto key = storage::canonical_vector_key(label, space);
  if (!key) return false;
  auto current = current_index_version(engine.graph_workspace_path, *key);
  if (!current) return fail(storage::search_storage_error_to_api(current.error()));
  if (!*current) return false;
  KW_ASSIGN_OR_RETURN(const bool alias, names_an_embedding_alias(engine, *key->space));
  return !alias;
}

storage::SearchResult<std::vector<storage::VectorHit>> run_vector_index_query(
    const KnotWright& engine, const VectorIndexQuery& query,
    const storage::VectorSearchLimits& limits) {
  auto* cache = &storage::DecodedFileCache::shared();
  if (const auto* given = std::get_if<std::span<const float>>(&query.form)) {
    return storage::run_bounded_vector_search(engine.graph_workspace_path, query.label,
                                              query.space, query.label_id, *given, query.limit,
                                              limits, cache);
  }
  // The node's row comes from the members and the version the search reads anyway.
  return storage::run_bounded_similar_to_search(
      engine.graph_workspace_path, query.label, query.space, query.label_id,
      std::get<storage::NodeUuidBytes>(query.form), query.limit, limits, cache);
}

}  // namespace kw::api
