// What an algorithm body returns and its check against the catalogue into the public table.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <arrow/type_fwd.h>

#include "algorithms/framework/algorithm_error.h"
#include "contract/algorithm_catalog.h"

namespace kw::algorithms {

using UuidBytes = std::array<uint8_t, 16>;

// One cell; the alternatives follow the value kinds' order (Null first, Float64 last).
using AlgorithmValue = std::variant<std::monostate, UuidBytes, std::vector<UuidBytes>,
                                    std::vector<float>, std::string, bool, uint64_t, int64_t,
                                    double>;
using AlgorithmRow = std::vector<AlgorithmValue>;

// A body gives either rows or, when it can write Arrow directly, one finished array per
// catalogue column (then `rows` stays empty). Both forms meet the same checks.
struct AlgorithmOutput {
  std::vector<AlgorithmRow> rows;
  OutputShape schema;
  std::vector<std::shared_ptr<arrow::Array>> columns = {};

  uint64_t row_count() const;
};

// An empty output carrying the catalogue schema of `id`.
AlgorithmOutput empty_output(AlgorithmId id);

// "FixedSizeBinary(16)", "List<FixedSizeBinary(16)>", "List<Float32>", "Utf8", "Boolean",
// "UInt64", "Int64", "Float64".
std::string_view column_type_text(OutputColumnKind kind);
std::shared_ptr<arrow::DataType> column_arrow_type(OutputColumnKind kind);

// Checks `output` against the catalogue schema of (family, index) and builds the public batch
// with the algorithm's metadata.
std::expected<std::shared_ptr<arrow::RecordBatch>, AlgorithmError> build_algorithm_output(
    AlgorithmFamily family, uint8_t index, AlgorithmOutput output);

}  // namespace kw::algorithms
