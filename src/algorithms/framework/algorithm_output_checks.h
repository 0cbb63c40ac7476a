#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <arrow/type_fwd.h>

#include "algorithms/framework/algorithm_error.h"

namespace kw::algorithms {

// The kind of value an algorithm produced for an output field.
enum class AlgorithmOutputKind : uint8_t {
  kNull,
  kUuid,
  kUuidList,
  kFloat32List,
  kUtf8,
  kBoolean,
  kUInt64,
  kInt64,
  kFloat64,
};
std::string_view output_kind_name(AlgorithmOutputKind kind);

AlgorithmError output_type_mismatch(std::string_view field, std::string_view required,
                                                AlgorithmOutputKind received);
AlgorithmError invalid_output(std::string_view message);
// The batch's `node_uuid` column when it is FixedSizeBinary(16).
std::expected<std::shared_ptr<arrow::FixedSizeBinaryArray>, AlgorithmError>
node_uuid_column(const arrow::RecordBatch& batch, std::string_view subject);

}  // namespace kw::algorithms
