#pragma once

// List values read row by row: the items of a list scalar or of one row of a list column, and
// Cypher IN against such a row.

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "rel/values/scalar_values.h"

namespace kw::rel {

// A list column with its kind: 0 FixedSizeList, 1 List (32-bit offsets), 2 LargeList.
struct ListContainer {
  std::shared_ptr<arrow::Array> column;
  uint8_t kind = 1;

  // The container of a column of one of the three list kinds; none for any other column.
  static std::optional<ListContainer> of(std::shared_ptr<arrow::Array> column);
};

// The items of a List or LargeList scalar, in order; none for another scalar or a null row.
relational::RelResult<std::optional<std::vector<ScalarPtr>>> list_scalar_elements(
    const arrow::Scalar& list);
// Cypher IN of `x` against row `row` of `column` (a heterogeneous value holding a list counts
// as that list): true, false, or null for an unknown comparison, a null row or a non-list.
std::optional<bool> list_row_contains(const ScalarPtr& x, const arrow::Array& column, int64_t row);
// The items of row `row` (below the column's length) as a slice of the child values.
std::shared_ptr<arrow::Array> list_container_row_values(const ListContainer& container,
                                                        int64_t row);
bool list_container_row_is_null(const ListContainer& container, int64_t row);

// A list scalar of `items`, lists of type `item_type` (an item of another type or null is a null
// item), built from the items' own value arrays: appending each item as a scalar copies it whole
// and rebuilds its nested types, so a value nested d deep would cost d^2 copies and more. Null
// when `item_type` is no List.
std::shared_ptr<arrow::Scalar> list_of_list_scalars(
    const std::vector<std::shared_ptr<arrow::Scalar>>& items,
    const std::shared_ptr<arrow::DataType>& item_type);

}  // namespace kw::rel
