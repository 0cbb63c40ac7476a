#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>

#include "relational/error.h"

namespace kw::relational {

// Whether arrow::compute::Grouper takes keys of this type directly.
bool groupable_directly(const arrow::DataType& type);

// One binary value per row that is equal exactly when the rows are equal (nulls equal to
// nulls), for keys the Grouper cannot take itself: lists, structs, maps, Null.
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
