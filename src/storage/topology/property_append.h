#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "contract/error.h"
#include "storage/topology/property_table.h"

namespace kw::storage {

// The table that laying `new_rows` over the stored rows of a property table gives, built column
// by column without decoding the stored rows; none when it cannot be built that way (a stored
// entity is written again, an identity repeats among the stored or the new rows, or a stored
// column holds a type whose kind would have to be derived anew), and the caller then decodes
// the table. Where it is built, it equals the decoded route cell for cell, column order and
// types included. `edge` chooses the edge table's identity column and metadata.
Result<std::optional<PropertyTableColumns>> append_new_property_rows(
    bool edge, std::string_view key, std::span<const std::shared_ptr<arrow::RecordBatch>> stored,
    std::span<const PropertyRow> new_rows);

}  // namespace kw::storage
