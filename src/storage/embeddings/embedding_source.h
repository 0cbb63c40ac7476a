// The graph state an embedding generation was computed from: the workspace's search generation,
// digests over named source parts and the covered UUID count, sealed by a fingerprint.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/hashing/sha256.h"
#include "storage/records/search_storage_error.h"
#include "storage/search/embedding_freshness.h"

namespace kw::storage {

using EmbeddingSource = EmbeddingCurrentSource;

struct SourcePart {
  std::string name;
  std::string_view bytes;
};

struct EmbeddingSourceLimits {
  uint64_t parts = 256;
  uint64_t bytes = 67'108'864;
  uint64_t eligible_uuids = 1'000'000;
};

inline constexpr char kResolvedUuidProjection[] = "resolved_uuid_projection_v1";
inline constexpr char kM18ResultProjection[] = "m18_result_uuid_projection_v1";

SearchResult<void> embedding_source_limits(const EmbeddingSourceLimits& limits);
SearchResult<Sha256Digest> source_parts_digest(const std::vector<SourcePart>& parts);

// The search generation counter; a failure to read it is a source snapshot failure.
SearchResult<uint64_t> current_search_generation(const std::filesystem::path& workspace);

using SourceCheck = std::function<SearchResult<void>()>;

SearchResult<EmbeddingSource> embedding_source_from_parts(
    const std::filesystem::path& workspace, const std::vector<SourcePart>& label_parts,
    const std::vector<SourcePart>& dependency_parts, uint64_t eligible_uuid_count,
    const EmbeddingSourceLimits& limits, const SourceCheck& check = {});

// One label part named `projection` over `bytes`, no dependency parts, the fixed limits.
SearchResult<EmbeddingSource> projection_source(const std::filesystem::path& workspace,
                                                std::string_view projection,
                                                std::string_view bytes,
                                                uint64_t eligible_uuid_count);
// `projection_source` of the same projection and bytes as `earlier`, taken again: the parts'
// digests are those of `earlier`, only the search generation is read anew.
SearchResult<EmbeddingSource> projection_source_again(const std::filesystem::path& workspace,
                                                      const EmbeddingSource& earlier);

SearchStorageError source_snapshot_error(const KwError& error);

}  // namespace kw::storage
