#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "contract/error.h"
#include "storage/catalog/filtered_read.h"

namespace kw::storage {

// The rows of one file whose key is in `keys`; an empty key set or a missing file gives one
// empty batch of `expected_schema` without touching the file.
Result<BatchList> read_rows_by_keys(const std::filesystem::path& path,
                                    const std::shared_ptr<arrow::Schema>& expected_schema,
                                    const std::string& key_column,
                                    const std::shared_ptr<const KeySet>& keys, KeyKind kind,
                                    const std::shared_ptr<ScanObserver>& observer = nullptr);

Result<BatchList> read_edges_by_ids(const std::filesystem::path& root, std::string_view rel,
                                    bool typed, const std::shared_ptr<const KeySet>& keys,
                                    const std::shared_ptr<ScanObserver>& observer = nullptr);

Result<BatchList> read_nodes_by_ids(const std::filesystem::path& root,
                                    const std::shared_ptr<const KeySet>& keys,
                                    const std::shared_ptr<ScanObserver>& observer = nullptr);

// The named columns of every edge of one relation type (`typed` layout, "*": every type) or of
// the exploratory file, and of every node, as `read_edge_batches` and `read_topology_nodes` would
// give them but without the other columns.
Result<BatchList> read_edge_columns(const std::filesystem::path& root, std::string_view rel,
                                    bool typed, const std::vector<std::string>& names);
Result<BatchList> read_node_columns(const std::filesystem::path& root,
                                    const std::vector<std::string>& names);

}  // namespace kw::storage
