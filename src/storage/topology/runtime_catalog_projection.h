#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include <arrow/type_fwd.h>

#include "contract/error.h"

namespace kw::storage {

// Writes into the target the rows of the source runtime catalog that the target's projected
// tables use (labels by id, relation types by name, properties by name and owner), unchanged
// and in catalog order; nothing when the source has no catalog.
Status project_runtime_catalog(const std::filesystem::path& source,
                               const std::filesystem::path& target);

Result<std::shared_ptr<arrow::StringArray>> runtime_catalog_utf8_column(
    const arrow::RecordBatch& batch, std::string_view name);

}  // namespace kw::storage
