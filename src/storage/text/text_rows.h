// The text values of one label's nodes, read from the committed graph: one document per node,
// each a map from property name to the string the node holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "storage/records/search_storage_error.h"
#include "storage/search/label_scan.h"
#include "storage/text/text_limits.h"

namespace kw::storage {

struct TextDocument {
  NodeUuidBytes node_uuid{};
  std::map<std::string, std::string> values;  // by name; may be empty
  bool operator==(const TextDocument&) const = default;
};

struct TextSourceRows {
  std::vector<std::string> properties;   // ascending bytes, no repeats
  std::vector<TextDocument> documents;   // ascending by UUID bytes
  uint64_t source_bytes = 0;             // sizes of every file inspected
};

// Success, or the error that ends the read unchanged.
using TextCancelCheck = std::function<SearchResult<void>()>;

// Adds the size of the regular file at `path` to `total` (a missing file adds nothing) and
// bounds the sum by `text_source_bytes`.
SearchResult<void> measure_text_source(const std::filesystem::path& path, uint64_t& total,
                                       const TextLimits& limits);

// Every selected name occurs as a string on at least one of the rows.
SearchResult<void> require_observed_text_properties(std::span<const std::string> selection,
                                                    std::span<const TextDocument> rows);

// An empty `selection` takes every property some node of the label holds as a string. Values
// stored in a mixed-kind column count when the row holds a string. The node and property-row
// bounds count what the build reads: the label's nodes, and their rows in tables that carry a
// string column of the selection.
SearchResult<TextSourceRows> text_source_rows(const std::filesystem::path& workspace,
                                              uint32_t label_id,
                                              std::span<const std::string> selection,
                                              const TextLimits& limits);
// The same, calling `check` before the selection, before each batch and table and before each
// row.
SearchResult<TextSourceRows> text_source_rows_checked(const std::filesystem::path& workspace,
                                                      uint32_t label_id,
                                                      std::span<const std::string> selection,
                                                      const TextLimits& limits,
                                                      const TextCancelCheck& check);

// The properties `text_source_rows` would answer for every property of the label, with the same
// checks and errors, without copying the values: `documents` stays empty. With `check`, it is
// called as `text_source_rows_checked` calls it.
SearchResult<TextSourceRows> text_source_properties(const std::filesystem::path& workspace,
                                                    uint32_t label_id, const TextLimits& limits,
                                                    const TextCancelCheck* check = nullptr);

}  // namespace kw::storage
