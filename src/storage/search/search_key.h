// Selector texts, the canonical key of a search artifact and the directory the key names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/records/search_storage_error.h"

namespace kw::storage {

inline constexpr size_t kSelectorTextBytes = 128;
inline constexpr size_t kArtifactKeyBytes = 384;
inline constexpr size_t kArtifactPathPieceHex = 120;

enum class SearchIndexKind : uint8_t { kText, kVector };

std::string_view search_index_kind_name(SearchIndexKind kind);

struct SearchArtifactKey {
  SearchIndexKind kind = SearchIndexKind::kText;
  std::string label;
  std::vector<std::string> properties;  // text keys: ascending bytes, no repeats, at least one
  std::optional<std::string> space;     // vector keys
  bool operator==(const SearchArtifactKey&) const = default;
};

// The text with Unicode White_Space removed from both ends, checked: non-empty, no control
// character (below U+0020 or U+007F to U+009F), at most 128 bytes.
SearchResult<std::string> validate_bounded_selector_text(std::string_view field,
                                                         std::string_view text);

SearchResult<SearchArtifactKey> canonical_text_key(std::string_view label,
                                                   std::span<const std::string> properties);
SearchResult<SearchArtifactKey> canonical_text_key(std::string_view label,
                                                   std::span<const std::string_view> properties);
SearchResult<SearchArtifactKey> canonical_vector_key(std::string_view label,
                                                     std::string_view space);
// Label, properties and space together within 384 bytes.
SearchResult<void> check_search_key_size(const SearchArtifactKey& key);

// The text search selector the full-text index is addressed by: the canonical text key, whether
// the names come as a list, a borrowed run or an iterator.
inline SearchResult<SearchArtifactKey> build_text_search_selector(
    std::string_view label, const std::vector<std::string>& properties) {
  return canonical_text_key(label, std::span<const std::string>(properties));
}
inline SearchResult<SearchArtifactKey> build_text_search_selector(
    std::string_view label, std::span<const std::string_view> properties) {
  return canonical_text_key(label, properties);
}
template <std::input_iterator It, std::sentinel_for<It> End>
SearchResult<SearchArtifactKey> build_text_search_selector(std::string_view label, It first,
                                                           End last) {
  std::vector<std::string> names;
  for (; first != last; ++first) names.emplace_back(std::string_view(*first));
  return canonical_text_key(label, std::span<const std::string>(names));
}

// The text in double quotation marks for a message: quotation marks and backslashes after a
// backslash, other unprintable bytes as \xNN.
std::string quote_selector_text(std::string_view text);

// Lower-case hex of `bytes` cut into runs of 120 characters, run i named "%04d-" + run.
std::vector<std::string> hex_path_pieces(std::string_view bytes);
// The count and each property as 4-byte big-endian lengths followed by their bytes.
std::string encode_key_properties(std::span<const std::string> properties);

// Vector: embeddings/space/<space pieces>/label/<label pieces>; text:
// indexes/search/text/label/<label pieces>/properties/<encoded property pieces>.
std::filesystem::path search_artifact_dir(const std::filesystem::path& project_root,
                                          const SearchArtifactKey& key);

}  // namespace kw::storage
