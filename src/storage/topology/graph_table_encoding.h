#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <arrow/type_fwd.h>

#include "contract/canonical_bytes.h"
#include "contract/error.h"

namespace kw::storage {

// The canonical byte form of graph tables for the projection fingerprint: it depends only on
// logical content (offset widths, dictionary encoding, NaN payloads, the sign of zero and the
// names of UTC give the same bytes) and refuses types outside the supported set.
Status encode_graph_field(CanonicalWriter& writer, const arrow::Field& field);
Status encode_graph_data_type(CanonicalWriter& writer, const arrow::DataType& type);
// One cell: 0 for a null (refused when the field is not nullable), else 1 and the value.
Status encode_nullable_value(CanonicalWriter& writer, const arrow::DataType& type,
                             const arrow::Array& array, int64_t row, bool nullable);
Status encode_graph_value(CanonicalWriter& writer, const arrow::DataType& type,
                          const arrow::Array& array, int64_t row);
// The item count as u64, then every item as a cell of the item field.
Status encode_list_items(CanonicalWriter& writer, const arrow::Field& item_field,
                         const arrow::Array& items);
// The `count` items of `values` from `first`, as the whole-array form above.
Status encode_list_items(CanonicalWriter& writer, const arrow::Field& item_field,
                         const arrow::Array& values, int64_t first, int64_t count);
Status check_canonical_utc(std::optional<std::string_view> zone);
KwError canonical_error_to_validation(const CanonicalError& error);
// A canonical write's failure as that validation error.
Status canonical_put(CanonicalResult<void> result);

}  // namespace kw::storage
