/*
 * Turns a catalog of display names into canonical JSON bytes and back, moves those bytes to and
 * from disk, and edits the catalog in memory. Loading reads the file, decodes it into raw text
 * fields, checks and converts them, then encodes the result again and requires the same bytes.
 * Writing encodes under the same limits before it touches the file. The editing functions change
 * only the object they are given, so a caller must write the catalog afterwards to keep a change.
 * Names pass through validate_embedding_display_name before they are looked up, so lookups use the
 * form in which keys are stored.
 */
#include "storage/records/embedding_catalog.h"

#include <array>
#include <set>

#include "storage/records/embedding_text.h"
#include "contract/json/json_reader.h"
#include "contract/json/json_writer.h"
#include "storage/records/search_file.h"

namespace kw::storage {

namespace {

using E = SearchStorageError;

constexpr std::array<std::string_view, 3> kCatalogFields = {"catalog_version", "default", "spaces"};
constexpr std::array<std::string_view, 2> kEntryFields = {"display_name", "compatibility_id"};

// A limit of zero is an error; it does not mean unlimited.
SearchResult<void> check_catalog_limits(const EmbeddingCatalogLimits& limits) {
  if (limits.max_bytes == 0 || limits.max_entries == 0) {
    return search_fail(E::invalid_selector("embedding space catalog limits", "must be non-zero"));
  }
  return {};
}

struct RawEntry {
  std::string display_name;
  std::string compatibility_id;
};

// The entries are kept in a list because a map would silently merge repeated names, and
// parse_embedding_catalog has to see them to refuse them.
struct RawCatalog {
  uint64_t catalog_version = 0;
  std::optional<std::string> default_name;
  std::vector<RawEntry> spaces;
};

JsonResult<RawEntry> read_entry(const JsonValue& v) {
  auto r = FieldReader::open(v, kEntryFields);
  if (!r) return std::unexpected(r.error());
  auto name = r->text("display_name");
  if (!name) return std::unexpected(name.error());
  auto id = r->text("compatibility_id");
  if (!id) return std::unexpected(id.error());
  return RawEntry{std::move(*name), std::move(*id)};
}

// Checks only the JSON shape and the field types. Its errors carry no path;
// parse_embedding_catalog adds it and reports them as a corrupt manifest.
JsonResult<RawCatalog> decode_catalog(std::string_view bytes) {
  auto value = parse_record_json(bytes);
  if (!value) return std::unexpected(value.error());
  auto r = FieldReader::open(*value, kCatalogFields);
  if (!r) return std::unexpected(r.error());
  RawCatalog c;
  auto version = r->u64("catalog_version");
  if (!version) return std::unexpected(version.error());
  auto default_name = r->optional_text("default");
  if (!default_name) return std::unexpected(default_name.error());
  auto spaces = r->list<RawEntry>("spaces", read_entry);
  if (!spaces) return std::unexpected(spaces.error());
  c.catalog_version = *version;
  c.default_name = std::move(*default_name);
  c.spaces = std::move(*spaces);
  return c;
}

}  // namespace

// Expects display names already in validated form and a default that is a key of `spaces`. Neither
// is checked here, but parse_embedding_catalog refuses bytes that break either rule.
SearchResult<std::string> encode_embedding_catalog(const EmbeddingCatalog& catalog,
                                                   const EmbeddingCatalogLimits& limits) {
  if (auto r = check_catalog_limits(limits); !r) return std::unexpected(r.error());
  if (catalog.spaces.size() > limits.max_entries) {
    return search_fail(E::resource_exhausted("embedding_space_catalog_entries", limits.max_entries));
  }
  JsonWriter w;
  // The order of the keys is part of the format, because the parser compares bytes. Within an
  // entry display_name comes before compatibility_id, which is not alphabetical, so sorting the
  // keys would make existing files unreadable. The default key is written even when there is no
  // default, then as null.
  w.begin_object().field_u64("catalog_version", 1).key("default");
  if (catalog.default_name) {
    w.string(*catalog.default_name);
  } else {
    w.null();
  }
  w.key("spaces").begin_array();
  // The map iterates in key order, so equal catalogs give equal bytes whatever the order of
  // binding: after binding "b" and then "a", "a" is written first.
  for (const auto& [name, id] : catalog.spaces) {
    w.begin_object().field("display_name", name).field("compatibility_id", digest_hex(id)).end_object();
  }
  w.end_array().end_object();
  std::string bytes = std::move(w).take();
  if (bytes.size() > limits.max_bytes) {
    return search_fail(E::resource_exhausted("embedding_space_catalog_bytes", limits.max_bytes));
  }
  return bytes;
}

SearchResult<EmbeddingCatalog> parse_embedding_catalog(const std::filesystem::path& path,
                                                       std::string_view bytes,
                                                       const EmbeddingCatalogLimits& limits) {
  if (auto r = check_catalog_limits(limits); !r) return std::unexpected(r.error());
  auto raw = decode_catalog(bytes);
  if (!raw) return search_fail(E::corrupt_manifest(path, raw.error().message));
  // Tested before the entries are examined, so a readable catalog of another version is reported
  // as incompatible and not as corrupt.
  if (raw->catalog_version != 1) return search_fail(E::incompatible_manifest(path, raw->catalog_version, 1));
  // Counts the raw entries, duplicates included, before any name or digest is processed.
  if (raw->spaces.size() > limits.max_entries) {
    return search_fail(E::resource_exhausted("embedding_space_catalog_entries", limits.max_entries));
  }
  EmbeddingCatalog catalog;
  for (const auto& entry : raw->spaces) {
    auto name = validate_embedding_display_name(entry.display_name);
    if (!name) return search_fail(E::corrupt_manifest(path, name.error().to_string()));
    // The comparison uses the validated name, so two spellings that validate to the same name are
    // duplicates too.
    if (catalog.spaces.contains(*name)) {
      return search_fail(E::corrupt_manifest(path, "duplicate embedding display name"));
    }
    auto id = parse_digest(entry.compatibility_id);
    if (!id) return search_fail(E::corrupt_manifest(path, id.error().to_string()));
    catalog.spaces.emplace(std::move(*name), *id);
  }
  // Runs after all entries are in the map, since the default may name any of them.
  if (raw->default_name) {
    auto name = validate_embedding_display_name(*raw->default_name);
    if (!name) return search_fail(E::corrupt_manifest(path, name.error().to_string()));
    if (!catalog.spaces.contains(*name)) {
      return search_fail(E::corrupt_manifest(path, "default does not name a catalog entry"));
    }
    catalog.default_name = std::move(*name);
  }
  // Encoding again catches what the checks above let through: extra white space, another key
  // order, names not stored in their validated form, and unsorted entries. A file listing "b"
  // before "a" gets this far, but encodes as "a", "b" and is refused. The call also applies
  // max_bytes, which matters to callers that pass bytes not read through load_embedding_catalog.
  auto again = encode_embedding_catalog(catalog, limits);
  if (!again) return std::unexpected(again.error());
  if (*again != bytes) {
    return search_fail(E::corrupt_manifest(path, "catalog bytes are not exact canonical JSON"));
  }
  return catalog;
}

SearchResult<std::optional<EmbeddingCatalog>> load_embedding_catalog(
    const std::filesystem::path& path, const EmbeddingCatalogLimits& limits) {
  if (auto r = check_catalog_limits(limits); !r) return std::unexpected(r.error());
  static constexpr SearchFileReadRules kRules = {
      true, "inspect embedding catalog path", false, "expected a regular file",
      "inspect embedding space catalog", "embedding_space_catalog_bytes", "read embedding space catalog"};
  // The result has two layers: the outer one tells failure from success, the inner one is empty
  // when there is no file. Hence the two tests below and the double dereference.
  auto bytes = read_search_file(path, limits.max_bytes, kRules);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<EmbeddingCatalog>();
  auto catalog = parse_embedding_catalog(path, **bytes, limits);
  if (!catalog) return std::unexpected(catalog.error());
  return std::optional<EmbeddingCatalog>(std::move(*catalog));
}

SearchResult<void> write_embedding_catalog(const std::filesystem::path& path,
                                           const EmbeddingCatalog& catalog,
                                           const EmbeddingCatalogLimits& limits) {
  // A bare "catalog.json" has no parent path and is refused; "embeddings/catalog.json" passes.
  if (!path.has_parent_path()) {
    return search_fail(E::invalid_selector("embedding space catalog", "path has no parent"));
  }
  // Encoding comes first, so a catalog over its limits fails while the file on disk is still
  // untouched.
  auto bytes = encode_embedding_catalog(catalog, limits);
  if (!bytes) return std::unexpected(bytes.error());
  static constexpr SearchFileWriteRules kRules = {".catalog.json.", "create embedding catalog temp",
                                                  "write embedding catalog temp",
                                                  "sync embedding catalog temp",
                                                  "publish embedding space catalog"};
  return write_search_file(path, *bytes, kRules);
}

// On failure the catalog is left as it was. Only the number of entries is limited here; max_bytes
// is applied later, when the catalog is encoded.
SearchResult<bool> bind_display_name(EmbeddingCatalog& catalog, std::string_view name,
                                     const Sha256Digest& compatibility_id,
                                     const EmbeddingCatalogLimits& limits, bool replace) {
  auto normalized = validate_embedding_display_name(name);
  if (!normalized) return std::unexpected(normalized.error());
  if (const auto it = catalog.spaces.find(*normalized); it != catalog.spaces.end()) {
    // Binding a name to the identity it already has succeeds as no change, with or without
    // `replace`.
    if (it->second == compatibility_id) return false;
    if (replace) {
      it->second = compatibility_id;
      return true;
    }
    return search_fail(E::invalid_selector("embedding display name",
                                           "is already bound to a different compatibility identity"));
  }
  // Reached only for a new name, so the test is >= to leave room for one more. With max_entries 2
  // and "a" and "b" bound, "c" is refused, while "a" can still be rebound above.
  if (catalog.spaces.size() >= limits.max_entries) {
    return search_fail(E::resource_exhausted("embedding_space_catalog_entries", limits.max_entries));
  }
  catalog.spaces.emplace(std::move(*normalized), compatibility_id);
  return true;
}

SearchResult<bool> remove_display_name(EmbeddingCatalog& catalog, std::string_view name) {
  auto normalized = validate_embedding_display_name(name);
  if (!normalized) return std::unexpected(normalized.error());
  // Removing a name that is not there is a success that reports no change.
  if (catalog.spaces.erase(*normalized) == 0) return false;
  // Keeps the rule that the default is a key of `spaces`; a default left behind would make the
  // written file fail to parse. An unset default compares unequal to any name.
  if (catalog.default_name == *normalized) catalog.default_name.reset();
  return true;
}

SearchResult<bool> set_default_space(EmbeddingCatalog& catalog,
                                     std::optional<std::string_view> name) {
  if (!name) {
    // Must be read before the reset, which would otherwise make the answer false every time.
    const bool changed = catalog.default_name.has_value();
    catalog.default_name.reset();
    return changed;
  }
  auto normalized = validate_embedding_display_name(*name);
  if (!normalized) return std::unexpected(normalized.error());
  if (!catalog.spaces.contains(*normalized)) {
    return search_fail(E::invalid_selector("embedding default space", "must name an existing catalog entry"));
  }
  if (catalog.default_name == *normalized) return false;
  catalog.default_name = std::move(*normalized);
  return true;
}

}  // namespace kw::storage
