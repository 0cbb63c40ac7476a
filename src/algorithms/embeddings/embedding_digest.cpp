/*
 * Hashes a versioned tag, the projection fingerprint and, when given, both label maps into one
 * digest; the order and framing of these parts define the result.
 */
#include "algorithms/embeddings/embedding_digest.h"

#include "algorithms/projection/projection_fingerprint.h"

namespace kw::algorithms {

namespace {

// The 8-byte big-endian length marks where a label ends and the next UUID begins; a size of 258
// ends in bytes 1, 2. Map order makes the digest independent of insertion order.
void digest_map(Sha256Hasher& hasher, const std::map<UuidBytes, std::string>& labels) {
  for (const auto& [uuid, text] : labels) {
    hasher.update(std::span<const uint8_t>(uuid));
    uint8_t length[8];
    uint64_t size = text.size();
    for (int i = 7; i >= 0; --i) {
      length[i] = static_cast<uint8_t>(size & 0xFF);
      size >>= 8;
    }
    hasher.update(std::span<const uint8_t>(length, 8));
    hasher.update(std::string_view(text));
  }
}

}  // namespace

Result<Sha256Digest> embedding_descriptor_projection_digest(const AlgorithmProjection& projection,
                                                            const HashGnnTypeLabels* type_labels) {
  KW_ASSIGN_OR_RETURN(const Sha256Digest inner, algorithm_projection_fingerprint(projection));
  Sha256Hasher hasher;
  hasher.update(std::string_view("knotwright_embedding_descriptor_projection_v1"));
  hasher.update(std::span<const uint8_t>(inner));
  // A null pointer differs from two empty maps, which still add both section names.
  if (type_labels != nullptr) {
    hasher.update(std::string_view("nodes"));
    digest_map(hasher, type_labels->nodes);
    hasher.update(std::string_view("relationships"));
    digest_map(hasher, type_labels->relationships);
  }
  return hasher.finish();
}

}  // namespace kw::algorithms
