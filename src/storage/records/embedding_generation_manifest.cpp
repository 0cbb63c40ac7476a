/*
 * Encodes, decodes and checks the manifest of an embedding generation, and computes the digests
 * that tie it to its source state and its vectors. Decoding goes through a process-wide memo, the
 * only shared state here, to decode_manifest_bytes, which recomputes the source fingerprint and
 * the generation id and then requires the encoder to reproduce the input exactly. The content
 * digest functions take values in different layouts but feed the hash the same row format. Once a
 * manifest is decoded, check_embedding_generation_place compares it with what the caller found in
 * the directory and the vector file.
 */
#include "storage/records/embedding_generation_manifest.h"

#include <algorithm>
#include <vector>

#include <array>
#include <bit>
#include <cstring>
#include <memory>

#include "storage/records/embedding_text.h"
#include "contract/decoded_bytes_memo.h"
#include "contract/json/json_reader.h"
#include "contract/json/json_writer.h"

namespace kw::storage {

namespace {

using E = SearchStorageError;

// A new field has to be added here, in read_raw and in encode_embedding_generation_manifest, where
// its alphabetical place matters. The order of this list differs from the order in the file.
constexpr std::array<std::string_view, 14> kEmbeddingManifestFields = {"manifest_version",
                                                                       "compatibility_id",
                                                                       "generation_id",
                                                                       "source_fingerprint",
                                                                       "graph_generation",
                                                                       "label_membership_digest",
                                                                       "dependency_input_digest",
                                                                       "eligible_uuid_count",
                                                                       "content_digest",
                                                                       "vector_count",
                                                                       "dimension",
                                                                       "generated_at_micros",
                                                                       "committed_at_micros",
                                                                       "publication_fingerprint"};

// Shifts make the byte order independent of the host: 0x0102 is hashed as 02 01 followed by six
// zero bytes.
void put_le64(Sha256Hasher& h, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  h.update(std::span<const uint8_t>(b));
}

// Digests stay as text here; decode_manifest_bytes converts them, so that a malformed one is
// reported as a corrupt manifest.
struct RawManifest {
  std::string compatibility_id, generation_id, source_fingerprint, label_membership_digest,
      dependency_input_digest, content_digest, publication_fingerprint;
  uint64_t graph_generation = 0, eligible_uuid_count = 0, vector_count = 0;
  uint32_t dimension = 0;
  int64_t generated_at_micros = 0, committed_at_micros = 0;
};

JsonResult<RawManifest> read_raw(const JsonValue& v) {
  auto r = FieldReader::open(v, kEmbeddingManifestFields);
  if (!r) return std::unexpected(r.error());
  RawManifest m;
  // The value is dropped because decode_manifest_bytes has already required it to be 1;
  // RawManifest has no member for it.
  if (auto x = r->u64("manifest_version"); !x) return std::unexpected(x.error());
  KW_JSON_FIELD(m, *r, compatibility_id, text);
  KW_JSON_FIELD(m, *r, generation_id, text);
  KW_JSON_FIELD(m, *r, source_fingerprint, text);
  KW_JSON_FIELD(m, *r, graph_generation, u64);
  KW_JSON_FIELD(m, *r, label_membership_digest, text);
  KW_JSON_FIELD(m, *r, dependency_input_digest, text);
  KW_JSON_FIELD(m, *r, eligible_uuid_count, u64);
  KW_JSON_FIELD(m, *r, content_digest, text);
  KW_JSON_FIELD(m, *r, vector_count, u64);
  KW_JSON_FIELD(m, *r, dimension, u32);
  KW_JSON_FIELD(m, *r, generated_at_micros, i64);
  KW_JSON_FIELD(m, *r, committed_at_micros, i64);
  KW_JSON_FIELD(m, *r, publication_fingerprint, text);
  return m;
}

}  // namespace

// The leading text keeps these hashes apart from other SHA-256 uses over similar fields. What
// follows has a fixed width, 8 + 32 + 32 + 8 = 80 bytes, so no separators are needed. A change to
// the text, the order or a width makes existing manifests fail the fingerprint check on decoding.
Sha256Digest embedding_source_fingerprint(uint64_t graph_generation,
                                          const Sha256Digest& label_membership_digest,
                                          const Sha256Digest& dependency_input_digest,
                                          uint64_t eligible_uuid_count) {
  Sha256Hasher h;
  h.update(std::string_view("knotwright_embedding_source_v1"));
  put_le64(h, graph_generation);
  h.update(std::span<const uint8_t>(label_membership_digest));
  h.update(std::span<const uint8_t>(dependency_input_digest));
  put_le64(h, eligible_uuid_count);
  return h.finish();
}

// Hashes three 32-byte digests in this order. Timestamps are left out, so the same space, source
// and content give the same id whenever they are generated or committed.
Sha256Digest embedding_generation_id(const Sha256Digest& compatibility_id,
                                     const Sha256Digest& source_fingerprint,
                                     const Sha256Digest& content_digest) {
  Sha256Hasher h;
  h.update(std::span<const uint8_t>(compatibility_id));
  h.update(std::span<const uint8_t>(source_fingerprint));
  h.update(std::span<const uint8_t>(content_digest));
  return h.finish();
}

// Takes the manifest by value and returns it with generation_id computed from the other digests,
// so whatever id the caller passed in is replaced. A caller that needs to compare the old id must
// keep it. Source fingerprint and content digest are taken as given.
SearchResult<EmbeddingGenerationManifest> validate_embedding_generation_manifest(
    EmbeddingGenerationManifest m) {
  // Zero vectors for zero eligible UUIDs is valid; only the dimension must be above zero.
  if (m.vector_count != m.eligible_uuid_count) {
    return search_fail(E::invalid_selector("embedding generation",
                                           "vector_count must equal eligible_uuid_count"));
  }
  if (m.dimension == 0) {
    return search_fail(E::invalid_selector("embedding generation dimension", "must be greater than zero"));
  }
  if (m.generated_at_micros < 0 || m.committed_at_micros < 0) {
    return search_fail(E::invalid_selector("embedding generation timestamp",
                                           "must be non-negative UTC microseconds"));
  }
  // Equal times are accepted, so a generation may be committed in the microsecond in which it was
  // generated.
  if (m.committed_at_micros < m.generated_at_micros) {
    return search_fail(E::invalid_selector("embedding generation timestamp",
                                           "committed_at_micros must not precede generated_at_micros"));
  }
  m.generation_id = embedding_generation_id(m.compatibility_id, m.source_fingerprint, m.content_digest);
  return m;
}

// Keys are written in alphabetical order by hand, and the decoder compares bytes, so moving a line
// here makes existing manifests unreadable. Nothing is checked, and generation_id is written as it
// stands: pass a manifest returned by validate_embedding_generation_manifest.
std::string encode_embedding_generation_manifest(const EmbeddingGenerationManifest& m) {
  JsonWriter w;
  w.begin_object()
      .field_i64("committed_at_micros", m.committed_at_micros)
      .field("compatibility_id", digest_hex(m.compatibility_id))
      .field("content_digest", digest_hex(m.content_digest))
      .field("dependency_input_digest", digest_hex(m.dependency_input_digest))
      .field_u64("dimension", m.dimension)
      .field_u64("eligible_uuid_count", m.eligible_uuid_count)
      .field_i64("generated_at_micros", m.generated_at_micros)
      .field("generation_id", digest_hex(m.generation_id))
      .field_u64("graph_generation", m.graph_generation)
      .field("label_membership_digest", digest_hex(m.label_membership_digest))
      .field_u64("manifest_version", 1)
      .field("publication_fingerprint", digest_hex(m.publication_fingerprint))
      .field("source_fingerprint", digest_hex(m.source_fingerprint))
      .field_u64("vector_count", m.vector_count)
      .end_object();
  return std::move(w).take();
}

namespace {

// Declared early because the memoized wrapper below calls it before its definition. Unnamed
// namespaces within one source file are the same namespace, so both refer to one function.
SearchResult<EmbeddingGenerationManifest> decode_manifest_bytes(const std::filesystem::path& path,
                                                                std::string_view bytes);

}  // namespace

namespace {

// Made as the library loads and never destroyed: a read may still run while the process exits.
DecodedBytesMemo<EmbeddingGenerationManifest>& g_decoded_manifests =
    *std::make_unique<DecodedBytesMemo<EmbeddingGenerationManifest>>().release();

}  // namespace

// The path is used only in error messages, so a successful result depends on the bytes alone. That
// has to stay true, because the memo is handed the bytes without the path.
SearchResult<EmbeddingGenerationManifest> decode_embedding_generation_manifest(
    const std::filesystem::path& path, std::string_view bytes) {
  return g_decoded_manifests.decode_once(
      bytes, [&](std::string_view b) { return decode_manifest_bytes(path, b); });
}

namespace {

SearchResult<EmbeddingGenerationManifest> decode_manifest_bytes(const std::filesystem::path& path,
                                                                std::string_view bytes) {
  const auto corrupt = [&](std::string reason) {
    return search_fail(E::corrupt_manifest(path, std::move(reason)));
  };
  // Comes before parsing, so an oversized input costs no parsing work.
  if (bytes.size() > kEmbeddingManifestByteLimit) {
    return search_fail(
        E::resource_exhausted("embedding_generation_manifest_bytes", kEmbeddingManifestByteLimit));
  }
  auto value = parse_json_value(bytes);
  if (!value) return corrupt(value.error().message);
  if (!value->is_object()) return corrupt("expected a JSON object");
  // The version is looked up before the strict field reading, so a manifest of another version
  // with other fields is reported as incompatible and not as corrupt.
  const auto version = value->find("manifest_version");
  if (version == value->end() || !json_u64(*version)) {
    return corrupt("manifest_version must be an unsigned integer");
  }
  if (const uint64_t found = *json_u64(*version); found != 1) {
    return search_fail(E::incompatible_manifest(path, found, 1));
  }
  auto raw = read_raw(*value);
  if (!raw) return corrupt(raw.error().message);

  EmbeddingGenerationManifest m;
  // Pairs each text with its destination; the first malformed digest in this order is the one
  // reported.
  for (auto [text, slot] : {std::pair{&raw->compatibility_id, &m.compatibility_id},
                            std::pair{&raw->content_digest, &m.content_digest},
                            std::pair{&raw->generation_id, &m.generation_id},
                            std::pair{&raw->source_fingerprint, &m.source_fingerprint}}) {
    auto digest = parse_digest(*text);
    if (!digest) return corrupt(digest.error().to_string());
    *slot = *digest;
  }
  // Does the same conversion for the remaining digests, but puts the field's key into the error
  // text.
  const auto named_digest = [&](std::string_view key, const std::string& text,
                                Sha256Digest& slot) -> SearchResult<void> {
    auto digest = parse_digest_hex(text);
    if (!digest) {
      return corrupt(E::invalid_selector(std::string(key),
                                         "must be exactly 64 lowercase hexadecimal digits")
                         .to_string());
    }
    slot = *digest;
    return {};
  };
  if (auto r = named_digest("label_membership_digest", raw->label_membership_digest,
                            m.label_membership_digest);
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = named_digest("dependency_input_digest", raw->dependency_input_digest,
                            m.dependency_input_digest);
      !r) {
    return std::unexpected(r.error());
  }
  m.graph_generation = raw->graph_generation;
  m.eligible_uuid_count = raw->eligible_uuid_count;
  // The fingerprint must follow from the four source fields beside it. If eligible_uuid_count
  // alone were changed from 10 to 11, the recomputed hash would differ and the manifest would be
  // refused here.
  if (embedding_source_fingerprint(m.graph_generation, m.label_membership_digest,
                                   m.dependency_input_digest, m.eligible_uuid_count) !=
      m.source_fingerprint) {
    return corrupt("source_fingerprint does not match source state");
  }
  // Only the form of this digest can be checked from the manifest;
  // check_embedding_generation_place compares it with the vector file.
  if (auto r = named_digest("publication_fingerprint", raw->publication_fingerprint,
                            m.publication_fingerprint);
      !r) {
    return std::unexpected(r.error());
  }
  m.vector_count = raw->vector_count;
  m.dimension = raw->dimension;
  m.generated_at_micros = raw->generated_at_micros;
  m.committed_at_micros = raw->committed_at_micros;
  // Validation replaces the id in the manifest it returns, so the id read from the file is kept
  // for the comparison below.
  const Sha256Digest stored_id = m.generation_id;
  auto validated = validate_embedding_generation_manifest(m);
  // A broken rule is reported as corruption, since the values came from a file and not from a
  // caller's argument.
  if (!validated) return corrupt(validated.error().to_string());
  if (validated->generation_id != stored_id) {
    return corrupt("generation_id does not match compatibility, source, and content");
  }
  // Refuses manifests that hold the right values in another spelling, such as added white space or
  // reordered keys. One manifest thus has exactly one accepted byte form.
  if (encode_embedding_generation_manifest(*validated) != bytes) {
    return corrupt("manifest bytes are not exact canonical JSON");
  }
  return std::move(*validated);
}

// Each row's UUID and its values written out little-endian (a missing value as zero), so the
// digest is the same on every host; rows are gathered into a large buffer so the hash sees long
// updates. `row_of(row)` gives the row's values, at most `dimension` of them.
template <typename RowOf>
void hash_content_rows(Sha256Hasher& h, std::span<const Uuid> uuids, uint32_t dimension,
                       const RowOf& row_of) {
  // For dimension 384 a row takes 16 + 1536 = 1552 bytes, and 675 such rows fit in the 1 MiB
  // chunk.
  const size_t row_size = 16 + 4 * static_cast<size_t>(dimension);
  // The lower bound of one covers two cases: a row larger than 1 MiB, where the division gives 0,
  // and an empty UUID list. The upper bound avoids a full-size buffer for a few rows.
  const size_t rows_per_chunk =
      std::max<size_t>(1, std::min((size_t{1} << 20) / row_size, uuids.size()));
  std::vector<uint8_t> chunk(rows_per_chunk * row_size);
  size_t used = 0;
  for (size_t row = 0; row < uuids.size(); ++row) {
    uint8_t* out = chunk.data() + used;
    std::memcpy(out, uuids[row].bytes().data(), 16);
    out += 16;
    const std::span<const float> values = row_of(row);
    // Must not exceed `dimension`: the copy would run past the row, and the unsigned subtraction
    // in the zero fill would wrap around.
    const size_t present = values.size();
    if constexpr (std::endian::native == std::endian::little) {
      // An empty span may hold a null pointer, which memcpy does not accept even for zero bytes.
      if (present > 0) std::memcpy(out, values.data(), 4 * present);
    } else {
      // Writes the lowest byte first on other hosts: 1.0f has the bits 0x3F800000 and becomes 00
      // 00 80 3F.
      for (size_t k = 0; k < present; ++k) {
        const uint32_t bits = std::bit_cast<uint32_t>(values[k]);
        out[4 * k] = static_cast<uint8_t>(bits);
        out[4 * k + 1] = static_cast<uint8_t>(bits >> 8);
        out[4 * k + 2] = static_cast<uint8_t>(bits >> 16);
        out[4 * k + 3] = static_cast<uint8_t>(bits >> 24);
      }
    }
    // The buffer is reused after each flush, so without this a short row would hash values left
    // from an earlier one.
    std::memset(out + 4 * present, 0, 4 * (dimension - present));
    used += row_size;
    // The buffer holds a whole number of rows, so `used` lands exactly on its size. Where the
    // updates are split has no effect on the digest.
    if (used == chunk.size()) {
      h.update(std::span<const uint8_t>(chunk.data(), used));
      used = 0;
    }
  }
  // Hashes the last, partly filled chunk; with no UUIDs nothing is hashed.
  if (used > 0) h.update(std::span<const uint8_t>(chunk.data(), used));
}

}  // namespace

// Takes the values as one flat array, row after row. With dimension 4 and 6 components, row 0 has
// four values, row 1 has two and is padded with two zeros, and row 2 has none and is all zeros.
// Missing values therefore hash the same as explicit zeros.
void update_embedding_content_digest(Sha256Hasher& h, std::span<const Uuid> uuids,
                                     std::span<const float> components, uint32_t dimension) {
  hash_content_rows(h, uuids, dimension, [&](size_t row) {
    const size_t first = row * dimension;
    const size_t present =
        first < components.size() ? std::min<size_t>(dimension, components.size() - first) : 0;
    // The offset is clamped because a subspan that starts past the end is undefined; in the
    // example, row 2 would start at 8 in an array of 6.
    return components.subspan(std::min(first, components.size()), present);
  });
}

// Takes one pointer per row. There must be a pointer for each UUID, each with `dimension` readable
// floats; nothing is padded here.
void update_embedding_content_digest(Sha256Hasher& h, std::span<const Uuid> uuids,
                                     std::span<const float* const> rows, uint32_t dimension) {
  hash_content_rows(h, uuids, dimension, [&](size_t row) {
    return std::span<const float>(rows[row], dimension);
  });
}

// Lets the caller write values straight into the hash buffer through `fill`, which gets the first
// row, the number of rows, the destination of the first value and the distance between rows in
// floats. The digest equals that of the other overloads for the same values.
void update_embedding_content_digest(Sha256Hasher& h, std::span<const Uuid> uuids,
                                     uint32_t dimension, const ContentValuesFill& fill) {
  if constexpr (std::endian::native != std::endian::little) {
    std::vector<float> values(dimension);
    hash_content_rows(h, uuids, dimension, [&](size_t row) {
      // The same vector serves each row, so `fill` must write all `dimension` values or the
      // previous row's remain.
      fill(row, 1, values.data(), dimension);
      return std::span<const float>(values);
    });
    return;
  }
  // A row is its 16 UUID bytes, four floats wide, then its values, in a buffer of floats.
  const size_t row_floats = 4 + static_cast<size_t>(dimension);
  // The row is as large as in hash_content_rows, 4 floats being 16 bytes, so the same chunk size
  // results.
  const size_t rows_per_chunk = std::max<size_t>(
      1, std::min((size_t{1} << 20) / (row_floats * sizeof(float)), uuids.size()));
  std::vector<float> chunk(rows_per_chunk * row_floats);
  for (size_t first = 0; first < uuids.size(); first += rows_per_chunk) {
    const size_t n = std::min(rows_per_chunk, uuids.size() - first);
    for (size_t r = 0; r < n; ++r) {
      // The UUID is copied in as raw bytes, and these four slots are not read as floats here.
      std::memcpy(chunk.data() + r * row_floats, uuids[first + r].bytes().data(), 16);
    }
    // Starts after the first UUID and steps over the following ones. With dimension 3 the step is
    // 7: row 0's values go to 4..6, row 1's UUID sits at 7..10 and its values go to 11..13. `fill`
    // must write exactly `dimension` values per row: more would overwrite the next UUID, and fewer
    // would leave values from an earlier chunk.
    fill(first, n, chunk.data() + 4, row_floats);
    // The length comes from `n`, not from the buffer size, so a shorter last chunk does not
    // include old rows.
    h.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chunk.data()),
                                      n * row_floats * sizeof(float)));
  }
}

// Neither the row count nor the dimension is hashed, only the rows. Feeding the same rows in
// several update calls to one hasher gives the same digest as this single call.
Sha256Digest embedding_content_digest(std::span<const Uuid> uuids, std::span<const float> components,
                                      uint32_t dimension) {
  Sha256Hasher h;
  update_embedding_content_digest(h, uuids, components, dimension);
  return h.finish();
}

// Reads no files: the caller must fill `place` from the directory names, the descriptor and the
// vector file. Checks stop at the first mismatch, which is reported against the generation
// directory as corrupt primary vectors.
SearchResult<void> check_embedding_generation_place(const std::filesystem::path& generation_dir,
                                                    const EmbeddingGenerationManifest& m,
                                                    const EmbeddingGenerationPlace& place) {
  const auto corrupt = [&](std::string reason) {
    return search_fail(E::corrupt_primary_vectors(generation_dir, std::move(reason)));
  };
  if (m.compatibility_id != place.space_compatibility_id) {
    return corrupt("manifest compatibility identity does not match its space path");
  }
  if (m.generation_id != place.directory_generation_id) {
    return corrupt("manifest generation identity does not match its generation path");
  }
  if (m.dimension != place.descriptor_dimension) {
    return corrupt("manifest dimension does not match compatibility descriptor");
  }
  // Compares the digest of the vector file as a whole, while the content digest further down
  // covers the UUIDs and values in the row format hashed above.
  if (m.publication_fingerprint != place.vector_file_sha256) {
    return corrupt("vector file fingerprint does not match generation manifest");
  }
  if (m.vector_count != place.vector_file_rows) {
    return corrupt("vector row count does not match generation manifest");
  }
  if (m.content_digest != place.vector_content_digest) {
    return corrupt("canonical UUID/vector content digest does not match generation manifest");
  }
  return {};
}

}  // namespace kw::storage
