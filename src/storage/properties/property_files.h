#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "contract/error.h"
#include "storage/properties/property_table.h"
#include "storage/topology/staged_files.h"

namespace kw::storage {

inline constexpr std::string_view kNodePropertyDir = "properties";
inline constexpr std::string_view kEdgePropertyDir = "edge_properties";
inline constexpr std::string_view kUntypedTableKey = "_untyped";

// properties/<key>.parquet and edge_properties/<key>.parquet; a key that is not a plain file
// stem is refused before any path is formed.
Result<std::filesystem::path> node_property_table_path(const std::filesystem::path& workspace,
                                                       std::string_view key);
Result<std::filesystem::path> edge_property_table_path(const std::filesystem::path& workspace,
                                                       std::string_view key);

// The stored batches of a property table under the file's own schema: the version staged in
// this write first, else the committed file; no batches when neither exists. A file that
// exists but cannot be read fails, so a write never replaces rows it did not read.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_property_table(
    const StagedList& staged, const std::filesystem::path& target);

// Assembles the batch of a built table and stages it as <directory>/<key>.parquet.
Status write_property_table(StagedList& staged, const std::filesystem::path& workspace,
                            std::string_view directory, std::string_view key,
                            const PropertyTableColumns& table);

// Assembles one batch from a schema and its columns and stages <directory>/<name>.parquet.
Status stage_property_table(StagedList& staged, const std::filesystem::path& workspace,
                            std::string_view directory, std::string_view name,
                            const std::shared_ptr<arrow::Schema>& schema,
                            const std::vector<std::shared_ptr<arrow::Array>>& columns);

}  // namespace kw::storage
