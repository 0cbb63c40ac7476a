/*
 * Words the failures of algorithm output in one place and fetches the node id column of a batch
 * with its type checked. The failures built here are execution failures whose text starts with a
 * fixed prefix.
 */
#include "algorithms/framework/algorithm_output_checks.h"

#include <arrow/api.h>

#include <array>

namespace kw::algorithms {

std::string_view output_kind_name(AlgorithmOutputKind kind) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "Null", "Uuid", "UuidList", "Float32List", "Utf8", "Boolean", "UInt64", "Int64", "Float64"};
  // Unchecked lookup by enum value, so the names must keep the order of AlgorithmOutputKind.
  return kNames[static_cast<size_t>(kind)];
}

// A null in a required count column reads "field x requires UInt64, received Null" after the
// prefix.
AlgorithmError output_type_mismatch(std::string_view field, std::string_view required,
                                                AlgorithmOutputKind received) {
  return AlgorithmError::execution_failed(
      "invalid algorithm output: field " + std::string(field) + " requires " +
      std::string(required) + ", received " + std::string(output_kind_name(received)));
}

AlgorithmError invalid_output(std::string_view message) {
  return AlgorithmError::execution_failed("invalid algorithm output: " +
                                                      std::string(message));
}

std::expected<std::shared_ptr<arrow::FixedSizeBinaryArray>, AlgorithmError>
node_uuid_column(const arrow::RecordBatch& batch, std::string_view subject) {
  const auto column = batch.GetColumnByName("node_uuid");
  // The null test must come first, as the type is read through the pointer. Arrow returns null for
  // an absent name and also for one that occurs twice. The width is cast only once the type id is
  // known. Null slots are not looked at.
  if (column == nullptr || column->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
      static_cast<const arrow::FixedSizeBinaryType&>(*column->type()).byte_width() != 16) {
    return std::unexpected(AlgorithmError::execution_failed(
        "invalid algorithm property materialization: " + std::string(subject) +
        " requires node_uuid as FixedSizeBinary(16)"));
  }
  return std::static_pointer_cast<arrow::FixedSizeBinaryArray>(column);
}

}  // namespace kw::algorithms
