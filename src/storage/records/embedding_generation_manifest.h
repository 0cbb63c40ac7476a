// The manifest.json of an embedding generation: the source state it was built from, its counts
// and timestamps, and the digests that bind it to its vector file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "contract/hashing/sha256.h"
#include "contract/uuid/uuid.h"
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

// SHA-256 over the rows of a vector file in order: each UUID's 16 bytes, then every component
// as a little-endian binary32. `components` holds `dimension` values per row.
Sha256Digest embedding_content_digest(std::span<const Uuid> uuids, std::span<const float> components,
                                      uint32_t dimension);
// The same rows fed into a digest begun elsewhere: the rows of a file given in consecutive
// pieces give the digest of the whole.
void update_embedding_content_digest(Sha256Hasher& h, std::span<const Uuid> uuids,
                                     std::span<const float> components, uint32_t dimension);
// The same with row i's `dimension` values at `rows[i]`, wherever they lie.
void update_embedding_content_digest(Sha256Hasher& h, std::span<const Uuid> uuids,
                                     std::span<const float* const> rows, uint32_t dimension);
// The same with the values written by `fill(first, count, out, stride)`, which puts the values
// of rows [first, first + count) at out + r * stride for row first + r: rows held in another
// layout go straight into the bytes hashed.
using ContentValuesFill =
    std::function<void(size_t first, size_t count, float* out, size_t stride)>;
void update_embedding_content_digest(Sha256Hasher& h, std::span<const Uuid> uuids,
                                     uint32_t dimension, const ContentValuesFill& fill);

// What a generation loader knows of the generation's surroundings.
struct EmbeddingGenerationPlace {
  Sha256Digest space_compatibility_id{};
  Sha256Digest directory_generation_id{};  // the generation directory's name
  uint32_t descriptor_dimension = 0;
  Sha256Digest vector_file_sha256{};
  uint64_t vector_file_rows = 0;
  Sha256Digest vector_content_digest{};
};

// The checks of a decoded manifest against its place, in their order; failures are
// CorruptPrimaryVectors at the generation directory.
SearchResult<void> check_embedding_generation_place(const std::filesystem::path& generation_dir,
                                                    const EmbeddingGenerationManifest& manifest,
                                                    const EmbeddingGenerationPlace& place);

}  // namespace kw::storage
