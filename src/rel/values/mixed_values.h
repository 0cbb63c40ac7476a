#pragma once

// One type for values of several types, where a query brings them together (the items of lists
// of different item types, the branches of a CASE): a heterogeneous value when every type has
// an encoding, else a tagged variant with one member per type. Arrays of any of those types are
// then brought to it.

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "rel/values/het_arrays.h"
#include "relational/error.h"

namespace kw::rel {

struct MixedShape {
  // The type that holds them all: Null for no types, the type itself for one.
  std::shared_ptr<arrow::DataType> type;
  // Values of differing types become heterogeneous values of this depth and temporal kinds.
  bool encode = false;
  uint32_t depth = 0;
  HetTemporalTypes temporal{};
  // Values of types no heterogeneous value holds keep their type as one variant each.
  std::vector<std::shared_ptr<arrow::DataType>> variants;
};

// The shape for values of `types`; Null types are left out and equal types counted once.
MixedShape mixed_shape(const std::vector<std::shared_ptr<arrow::DataType>>& types);

// `array` (of one of the shape's types, or Null) as values of the shape's type, row for row.
relational::RelResult<std::shared_ptr<arrow::Array>> to_mixed_type(
    const MixedShape& shape, const std::shared_ptr<arrow::Array>& array);

}  // namespace kw::rel
