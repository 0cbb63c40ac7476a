#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/records/search_storage_error.h"

namespace kw::storage {

// The canonical key of a search artifact. The search storage layer owns the full key rules;
// this is what the vector store compares.
struct SearchSelectorKey {
  std::string kind;  // "text" or "vector"
  std::string label;
  std::optional<std::string> space;          // vector keys
  std::vector<std::string> properties;       // text keys
  bool operator==(const SearchSelectorKey&) const = default;
};

// A search index manifest as loaded, with the file it came from.
struct SearchManifest {
  std::string index_kind;
  std::string label;
  std::optional<std::vector<std::string>> properties;
  std::optional<std::string> space;
  std::optional<uint32_t> dimension;
  std::string backend_version;
  std::string contract_version;
  bool completed = false;
  std::string path;
};

// The vector key of a label and a space, both bounded selector texts (non-empty, at most 128
// bytes, no control characters), the whole key at most 384 bytes.
SearchResult<SearchSelectorKey> search_selector_key(const std::string& label,
                                                    const std::string& space);

}  // namespace kw::storage
