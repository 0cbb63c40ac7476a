#include "storage/vectors/bounded_vector_search.h"

#include "storage/search/search_guards.h"
#include "storage/search/search_key.h"
#include "storage/search/search_publication.h"
#include "storage/search/source_fingerprint.h"
#include "storage/vectors/vector_artifact_update.h"

namespace kw::storage {

SearchResult<std::vector<VectorHit>> run_bounded_vector_search(
    const std::filesystem::path& workspace, std::string_view label, std::string_view space,
    uint32_t label_id, std::span<const float> query, uint64_t limit,
    const VectorSearchLimits& limits, DecodedFileCache* cache, const VectorSearchStep& on_step) {
  auto key = canonical_vector_key(label, space);
  if (!key) return std::unexpected(key.error());
  if (auto checked = check_vector_values(query, limits.vectors); !checked) {
    return std::unexpected(checked.error());
  }
  if (auto ok = check_search_limit(limit, limits.vectors); !ok) return std::unexpected(ok.error());
  const auto step = [&](std::string_view name) {
    if (on_step) on_step(name);
  };
  const LabelScanBounds bounds = vector_label_scan_bounds(limits);
  const std::filesystem::path artifact_dir = search_artifact_dir(workspace, *key);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto first = read_vector_source_snapshot(workspace, limits.vector_source_bytes, cache);
    if (!first) return std::unexpected(first.error());
    step("snapshot");
    auto members = collect_label_members(workspace, label_id, bounds, cache);
    if (!members) return std::unexpected(members.error());
    const EligibleNodes* eligible = members->get();
    step("scan");
    auto second = read_vector_source_snapshot(workspace, limits.vector_source_bytes, cache);
    if (!second) return std::unexpected(second.error());
    if (*second != *first) continue;
    std::vector<VectorHit> hits;
    auto current = load_search_publication_at(artifact_dir, cache);
    if (!current) return std::unexpected(current.error());
    if (*current) {
      const auto& version = **current;
      if (auto ok = check_vector_manifest_key(version.version_dir, version.manifest, *key); !ok) {
        return std::unexpected(ok.error());
      }
      auto found = search_vector_generation(version, query, *eligible, limit, limits.vectors,
                                            cache == nullptr ? nullptr : &vector_block_cache());
      if (!found) return std::unexpected(found.error());
      hits = std::move(*found);
    }
    step("search");
    auto third = read_vector_source_snapshot(workspace, limits.vector_source_bytes, cache);
    if (!third) return std::unexpected(third.error());
    if (*third == *first) return hits;
  }
  return search_fail(SearchStorageError::concurrent_mutation());
}

}  // namespace kw::storage
