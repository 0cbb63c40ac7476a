/*
 * Encodes, checks, reads and writes the small JSON record that names the active generation by two
 * SHA-256 digests. Writing and parsing share one encoder and one checksum function, so a record is
 * accepted only if encoding its parsed contents again gives the same bytes. Any change to the
 * encoding therefore makes existing records unreadable unless the parser is changed with it.
 */
#include "storage/records/active_pointer.h"

#include <array>

#include "storage/records/embedding_text.h"
#include "contract/json/json_reader.h"
#include "contract/json/json_writer.h"
#include "storage/records/search_file.h"

namespace kw::storage {

namespace {

using E = SearchStorageError;

constexpr std::array<std::string_view, 4> kPointerFields = {"pointer_version", "compatibility_id",
                                                            "generation_id", "checksum"};

}  // namespace

std::string active_pointer_checksum(const Sha256Digest& compatibility_id,
                                    const Sha256Digest& generation_id) {
  // The NUL ends the fixed prefix. The two digests need no separator between them, because their
  // hex forms have a fixed length.
  std::string preimage = "knotwright.embedding.active.v1";
  preimage.push_back('\0');
  preimage += digest_hex(compatibility_id);
  preimage += digest_hex(generation_id);
  return digest_hex(sha256(preimage));
}

// The checksum is computed here from the two digests, so callers cannot supply a stale one. The
// key order is part of the format, since parsing compares whole bytes.
std::string encode_active_pointer(const ActivePointer& p) {
  JsonWriter w;
  w.begin_object()
      .field("checksum", active_pointer_checksum(p.compatibility_id, p.generation_id))
      .field("compatibility_id", digest_hex(p.compatibility_id))
      .field("generation_id", digest_hex(p.generation_id))
      .field_u64("pointer_version", 1)
      .end_object();
  return std::move(w).take();
}

SearchResult<ActivePointer> parse_active_pointer(const std::filesystem::path& path,
                                                 std::string_view bytes) {
  // Every parse failure becomes the same kind of error, carrying the path and the specific reason.
  const auto corrupt = [&](std::string reason) {
    return search_fail(E::corrupt_primary_vectors(path, std::move(reason)));
  };
  auto value = parse_record_json(bytes);
  if (!value) return corrupt(value.error().message);
  auto r = FieldReader::open(*value, kPointerFields);
  if (!r) return corrupt(r.error().message);
  auto version = r->u32("pointer_version");
  if (!version) return corrupt(version.error().message);
  auto compatibility = r->text("compatibility_id");
  if (!compatibility) return corrupt(compatibility.error().message);
  auto generation = r->text("generation_id");
  if (!generation) return corrupt(generation.error().message);
  auto checksum = r->text("checksum");
  if (!checksum) return corrupt(checksum.error().message);
  if (*version != 1) return corrupt("unsupported active pointer version");
  auto compatibility_id = parse_digest(*compatibility);
  if (!compatibility_id) return corrupt(compatibility_id.error().to_string());
  auto generation_id = parse_digest(*generation);
  if (!generation_id) return corrupt(generation_id.error().to_string());
  const ActivePointer pointer{*compatibility_id, *generation_id};
  // Compares the checksum as text with a fresh one, which catches a digest that was altered but
  // still parses.
  if (active_pointer_checksum(pointer.compatibility_id, pointer.generation_id) != *checksum) {
    return corrupt("active pointer checksum mismatch");
  }
  // The checksum covers the digests and not the layout of the text. This comparison also rejects a
  // record with the right values but, say, its keys in another order.
  if (encode_active_pointer(pointer) != bytes) {
    return corrupt("active pointer bytes are not exact canonical JSON");
  }
  return pointer;
}

SearchResult<ActivePointer> load_active_pointer(const std::filesystem::path& path) {
  auto bytes = read_embedding_metadata_file(path, kActivePointerReadLimit);
  // A failed read is passed on as it is and not reported as corruption.
  if (!bytes) return std::unexpected(bytes.error());
  return parse_active_pointer(path, *bytes);
}

SearchResult<void> write_active_pointer(const std::filesystem::path& path,
                                        const ActivePointer& pointer) {
  // A bare file name such as "active.json" has no parent path and is refused before anything is
  // written.
  if (!path.has_parent_path()) {
    return search_fail(E::build("active pointer path has no parent"));
  }
  static constexpr SearchFileWriteRules kRules = {".active.json.", "create embedding metadata temp",
                                                  "write embedding metadata temp",
                                                  "sync embedding metadata temp",
                                                  "publish embedding metadata"};
  return write_search_file(path, encode_active_pointer(pointer), kRules);
}

}  // namespace kw::storage
