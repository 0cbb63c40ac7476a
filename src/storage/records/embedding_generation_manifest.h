// The manifest.json of an embedding generation: the source state it was built from, its counts
// and timestamps, and the digests that bind it to its vector file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "contract/sha256.h"
#include "storage/records/search_storage_error.h"

namespace kw::storage {

inline constexpr uint64_t kEmbeddingManifestByteLimit = 65'536;

struct EmbeddingGenerationManifest {
  Sha256Digest compatibility_id{};
  Sha256Digest generation_id{};  // derived by validation
  Sha256Digest source_fingerprint{};
  uint64_t graph_generation = 0;
  Sha256Digest label_membership_digest{};
  Sha256Digest dependency_input_digest{};
  uint64_t eligible_uuid_count = 0;
  Sha256Digest content_digest{};
  uint64_t vector_count = 0;
  uint32_t dimension = 0;
  int64_t generated_at_micros = 0;
  int64_t committed_at_micros = 0;
  Sha256Digest publication_fingerprint{};

  bool operator==(const EmbeddingGenerationManifest&) const = default;
};

Sha256Digest embedding_source_fingerprint(uint64_t graph_generation,
                                          const Sha256Digest& label_membership_digest,
                                          const Sha256Digest& dependency_input_digest,
                                          uint64_t eligible_uuid_count);
Sha256Digest embedding_generation_id(const Sha256Digest& compatibility_id,
                                     const Sha256Digest& source_fingerprint,
                                     const Sha256Digest& content_digest);

// Applies the field rules and sets the derived generation id.
SearchResult<EmbeddingGenerationManifest> validate_embedding_generation_manifest(
    EmbeddingGenerationManifest manifest);
std::string encode_embedding_generation_manifest(const EmbeddingGenerationManifest& manifest);
SearchResult<EmbeddingGenerationManifest> decode_embedding_generation_manifest(
    const std::filesystem::path& path, std::string_view bytes);

}  // namespace kw::storage
