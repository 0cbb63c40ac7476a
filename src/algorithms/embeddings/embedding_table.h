// The public table of a node embedding: node UUIDs ascending, one fixed-size float vector each,
// the schema stamped with the algorithm, version, dimensions, seed and generator.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "algorithms/embeddings/embedding_budget.h"
#include "algorithms/embeddings/embedding_options.h"

namespace kw::algorithms {

struct EmbeddingRow {
  UuidBytes node_uuid{};
  std::vector<float> vector;
};

class EmbeddingTableError final {
 public:
  enum class Kind : uint8_t {
    kEmbedding,
    kZeroDimensions,
    kDimensionsTooLarge,
    kNotEmbedding,
    kVersionMismatch,
    kRowDimension,
    kDuplicateNode,
    kNonFinite,
    kOutputTooLarge,
    kArrow,
  };
  static EmbeddingTableError embedding(EmbeddingError error);
  static EmbeddingTableError plain(Kind kind);
  static EmbeddingTableError not_embedding(uint8_t algorithm);
  static EmbeddingTableError version_mismatch(uint8_t algorithm, std::string version);
  static EmbeddingTableError row_dimension(uint64_t row, uint64_t found, uint64_t expected);
  static EmbeddingTableError duplicate_node(const UuidBytes& uuid);
  static EmbeddingTableError non_finite(uint64_t row, uint64_t coordinate);
  static EmbeddingTableError arrow(std::string message);

  Kind kind() const { return kind_; }
  std::string fmt() const;
  KwError to_kw_error() const { return KwError::execution(fmt()); }

 private:
  explicit EmbeddingTableError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<EmbeddingError> inner_;
  std::string text_;
  uint64_t a_ = 0;
  uint64_t b_ = 0;
  uint64_t c_ = 0;
  UuidBytes uuid_{};
};

// The column of the node UUIDs and the vectors' item field, shared by every embedding table.
std::shared_ptr<arrow::Schema> embedding_table_schema(uint8_t algorithm,
                                                      const ValidatedEmbeddingRequest& request);

std::expected<std::shared_ptr<arrow::RecordBatch>, EmbeddingTableError> build_embedding_table(
    uint8_t algorithm, const ValidatedEmbeddingRequest& request, std::vector<EmbeddingRow> rows,
    const EmbeddingBudget& budget);

}  // namespace kw::algorithms
