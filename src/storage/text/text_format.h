// What a writer and a reader of a text index version agree on: identity strings, the selected
// property names, the schema kept in the index's metadata, the terms of one field, the empty
// marker and the stored UUID of a document.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/records/search_storage_error.h"
#include "storage/search/label_scan.h"
#include "storage/text/text_limits.h"

namespace Xapian {
class Document;
}

namespace kw::storage {

inline constexpr std::string_view kTextContractVersion = "knotwright_text_v1";
inline constexpr std::string_view kTextBackendVersion = "xapian-1.4-glass";
inline constexpr std::string_view kTextIndexKind = "text";
inline constexpr std::string_view kTextEngineName = "Xapian";
inline constexpr std::string_view kEmptyTextMarkerName = "empty-text-v1.marker";
inline constexpr std::string_view kEmptyTextMarker = "knotwright-empty-text-v1\n";
inline constexpr std::string_view kTextUuidField = "node_uuid";
// The user-metadata key the schema is stored under.
inline constexpr std::string_view kTextSchemaMetadataKey = "knotwright.schema";
// Longest term the engine accepts; longer ones are replaced by a digest form.
inline constexpr size_t kTextMaxTermBytes = 245;
// The value slot that holds the UUID bytes, also the tie-break of ranked retrieval.
inline constexpr unsigned kTextUuidSlot = 0;
// Prefix of the one unique term per document: "Q" and the 16 UUID bytes.
inline constexpr std::string_view kTextUuidTermPrefix = "Q";

// The name as a debug string: quoted, common escapes, other unprintable characters as \u{..}.
std::string quote_text_property_name(std::string_view name);

SearchResult<void> validate_text_property_name(std::string_view name, const TextLimits& limits);

// Trimmed, in ascending byte order, without repeats, bounded and validated.
SearchResult<std::vector<std::string>> normalize_text_properties(
    std::span<const std::string> names, const TextLimits& limits);

struct TextField {
  std::string name;
  std::string term_prefix;  // "XF" + field number + ":"
};

struct TextSchema {
  std::vector<std::string> properties;  // the normalised selection
  std::vector<TextField> fields;        // one per property, in key order, numbered from 1
  // The canonical JSON form, compared bytewise with the one stored in an index.
  std::string json;
};

SearchResult<TextSchema> build_text_schema(std::span<const std::string> names,
                                           const TextLimits& limits);

// The index term of `token` in the field with `prefix`; over the engine's limit the token is
// replaced by "#" and the hex SHA-256 of the token, alike when indexing and querying.
std::string text_field_term(std::string_view prefix, std::string_view token);
std::string text_uuid_term(const NodeUuidBytes& uuid);

// Creates or truncates the marker in `dir` and writes its 25 bytes; the publication syncs it.
SearchResult<void> write_empty_text_marker(const std::filesystem::path& dir);

// The 16 UUID bytes a stored document carries as its data.
SearchResult<NodeUuidBytes> read_stored_node_uuid(const std::filesystem::path& dir,
                                                  std::string_view stored_data);
SearchResult<NodeUuidBytes> read_stored_node_uuid(const std::filesystem::path& dir,
                                                  const Xapian::Document& document);

}  // namespace kw::storage
