#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>

#include "relational/error.h"

namespace kw::relational {

// Whether arrow::compute::Grouper takes keys of this type directly (floats after
// `canonical_group_keys`).
bool groupable_directly(const arrow::DataType& type);

// Keys the Grouper takes directly, as it must see them: it compares floats by their bits, so
// -0.0 becomes 0.0 and every NaN one NaN. Other arrays are returned as they are.
RelResult<std::shared_ptr<arrow::Array>> canonical_group_keys(
    const std::shared_ptr<arrow::Array>& values);

// One binary value per row that is equal exactly when the rows are equal as Cypher groups them
// (nulls equal to nulls, 1 equal to 1.0, -0.0 to 0.0, maps whatever their key order, values of
// mixed kinds by the value they hold), for keys the Grouper cannot take itself or would tell
// apart: lists, structs, maps, unions, Null.
RelResult<std::shared_ptr<arrow::Array>> encode_rows(const arrow::Array& values);

// A 64-bit mixing step for hashing key values.
inline uint64_t mix_hash(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace kw::relational
