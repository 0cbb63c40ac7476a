#include "api/search/vector_index_query.h"

#include <algorithm>
#include <optional>
#include <string>

#include "api/embeddings/embedding_spaces.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/records/embedding_text.h"
#include "storage/search/search_guards.h"
#include "storage/search/search_key.h"
#include "storage/search/search_publication.h"
#include "storage/vectors/bounded_vector_search.h"
#include "storage/vectors/vector_artifact_update.h"
#include "storage/vectors/vector_store.h"

namespace kw::api {

namespace {

using storage::SearchStorageError;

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

// The node's stored row in the index's current version, once the node is a member of the label.
storage::SearchResult<std::vector<float>> similar_to_vector(
    const std::filesystem::path& workspace, const storage::SearchArtifactKey& key,
    uint32_t label_id, const storage::NodeUuidBytes& node,
    const storage::VectorSearchLimits& limits) {
  auto members = storage::collect_label_members(workspace, label_id,
                                                storage::vector_label_scan_bounds(limits),
                                                &storage::DecodedFileCache::shared());
  if (!members) return std::unexpected(members.error());
  const storage::EligibleNodes& eligible = **members;
  if (!std::binary_search(eligible.begin(), eligible.end(), node, storage::node_uuid_before)) {
    return storage::search_fail(SearchStorageError::invalid_selector(
        "similar_to", "node does not belong to the requested label"));
  }
  const auto no_vector = [] {
    return storage::search_fail(SearchStorageError::invalid_selector(
        "similar_to", "node has no vector in the selected complete generation"));
  };
  auto current = current_index_version(workspace, key);
  if (!current) return std::unexpected(current.error());
  if (!*current) return no_vector();
  const storage::PublishedSearch& version = **current;
  if (auto ok = storage::check_vector_manifest_key(version.version_dir, version.manifest, key);
      !ok) {
    return std::unexpected(ok.error());
  }
  auto dimension = storage::vector_manifest_dimension(version.version_dir, version.manifest);
  if (!dimension) return std::unexpected(dimension.error());
  auto loaded = storage::load_vector_blocks(version.version_dir, *dimension, limits.vectors,
                                            &storage::vector_block_cache());
  if (!loaded) return std::unexpected(loaded.error());
  const storage::VectorBlocks& blocks = *loaded->blocks;
  const Uuid wanted(node);
  const auto it = std::lower_bound(blocks.uuids.begin(), blocks.uuids.end(), wanted);
  if (it == blocks.uuids.end() || *it != wanted) return no_vector();
  return blocks.row(static_cast<size_t>(it - blocks.uuids.begin()));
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
  const auto& workspace = engine.graph_workspace_path;
  std::vector<float> similar;
  std::span<const float> vector;
  if (const auto* given = std::get_if<std::span<const float>>(&query.form)) {
    vector = *given;
  } else {
    auto key = storage::canonical_vector_key(query.label, query.space);
    if (!key) return std::unexpected(key.error());
    auto row = similar_to_vector(workspace, *key, query.label_id,
                                 std::get<storage::NodeUuidBytes>(query.form), limits);
    if (!row) return std::unexpected(row.error());
    similar = std::move(*row);
    vector = similar;
  }
  return storage::run_bounded_vector_search(workspace, query.label, query.space, query.label_id,
                                            vector, query.limit, limits,
                                            &storage::DecodedFileCache::shared());
}

}  // namespace kw::api
