/*
 * Turns a label and a space name into the key of a vector artifact, or into an invalid-selector
 * error naming the offending field. The label is judged before the space, so when both are bad the
 * caller hears about the label only.
 */
#include "storage/vectors/search_selector.h"

namespace kw::storage {

namespace {

constexpr size_t kMaxSelectorBytes = 128;
constexpr size_t kMaxKeyBytes = 384;

std::optional<SearchStorageError> check_selector_text(const std::string& field,
                                                      const std::string& text) {
  if (text.empty()) return SearchStorageError::invalid_selector(field, "must not be empty");
  if (text.size() > kMaxSelectorBytes) {
    return SearchStorageError::invalid_selector(
        field, std::to_string(text.size()) + " bytes exceeds " + std::to_string(kMaxSelectorBytes));
  }
  for (const char c : text) {
    // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up could be negative and
    // count as control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      return SearchStorageError::invalid_selector(field, "must not contain control characters");
    }
  }
  return std::nullopt;
}

}  // namespace

SearchResult<SearchSelectorKey> search_selector_key(const std::string& label,
                                                    const std::string& space) {
  if (auto error = check_selector_text("label", label)) return std::unexpected(*error);
  if (auto error = check_selector_text("space", space)) return std::unexpected(*error);
  SearchSelectorKey key{"vector", label, space, {}};
  // Two texts of full length give 6 + 128 + 128 + 2 = 264 bytes, within the bound of 384.
  const size_t bytes = key.kind.size() + label.size() + space.size() + 2;
  if (bytes > kMaxKeyBytes) {
    return std::unexpected(SearchStorageError::invalid_selector(
        "artifact key", std::to_string(bytes) + " normalized bytes exceeds " +
                            std::to_string(kMaxKeyBytes)));
  }
  return key;
}

}  // namespace kw::storage
