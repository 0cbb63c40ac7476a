/*
 * Checks finished embedding rows, orders them by node UUID and packs them into a two-column Arrow
 * record batch. Shape, version, finiteness, duplicates and size are tested before the column
 * buffers are allocated, and the first failure is returned. An EmbeddingTableError keeps the
 * operands of its failure and turns them into text when fmt() is called. The schema function
 * supplies both the column types and the metadata that records how the vectors were made.
 */
#include "algorithms/embeddings/embedding_table.h"

#include <cmath>
#include <cstring>

#include <arrow/api.h>

#include "algorithms/analyze/analyze_catalogue.h"
#include "algorithms/embeddings/embedding_substream.h"
#include "algorithms/framework/message_format.h"
#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

EmbeddingTableError EmbeddingTableError::embedding(EmbeddingError error) {
  EmbeddingTableError e(Kind::kEmbedding);
  e.inner_ = std::move(error);
  return e;
}
// Meant for kinds whose message needs no operand. kEmbedding has to go through embedding(),
// because fmt() dereferences inner_ for that kind.
EmbeddingTableError EmbeddingTableError::plain(Kind kind) { return EmbeddingTableError(kind); }
EmbeddingTableError EmbeddingTableError::not_embedding(uint8_t algorithm) {
  EmbeddingTableError e(Kind::kNotEmbedding);
  e.text_ = std::string(analyze_algorithm_name(algorithm));
  return e;
}
// The whole message is composed here, so fmt() returns text_ as it is for this kind, whereas for
// kNotEmbedding it adds a suffix to the stored name.
EmbeddingTableError EmbeddingTableError::version_mismatch(uint8_t algorithm, std::string version) {
  EmbeddingTableError e(Kind::kVersionMismatch);
  e.text_ = std::string(analyze_algorithm_name(algorithm)) + " does not match normalized version " +
            version;
  return e;
}
EmbeddingTableError EmbeddingTableError::row_dimension(uint64_t row, uint64_t found,
                                                       uint64_t expected) {
  EmbeddingTableError e(Kind::kRowDimension);
  e.a_ = row;
  e.b_ = found;
  e.c_ = expected;
  return e;
}
EmbeddingTableError EmbeddingTableError::duplicate_node(const UuidBytes& uuid) {
  EmbeddingTableError e(Kind::kDuplicateNode);
  e.uuid_ = uuid;
  return e;
}
EmbeddingTableError EmbeddingTableError::non_finite(uint64_t row, uint64_t coordinate) {
  EmbeddingTableError e(Kind::kNonFinite);
  e.a_ = row;
  e.b_ = coordinate;
  return e;
}
EmbeddingTableError EmbeddingTableError::arrow(std::string message) {
  EmbeddingTableError e(Kind::kArrow);
  e.text_ = std::move(message);
  return e;
}

std::string EmbeddingTableError::fmt() const {
  switch (kind_) {
    case Kind::kEmbedding:
      return inner_->fmt();
    case Kind::kZeroDimensions:
      return "embedding dimensions must be greater than zero";
    case Kind::kDimensionsTooLarge:
      return "embedding dimensions exceed the Arrow i32 range";
    case Kind::kNotEmbedding:
      return text_ + " is not an embedding algorithm";
    case Kind::kVersionMismatch:
      return text_;
    case Kind::kRowDimension:
      return format_message("embedding row {} has dimension {}, but the invocation requires {}",
                            a_, b_, c_);
    case Kind::kDuplicateNode:
      return "embedding output contains duplicate node UUID " + uuid_byte_list_text(uuid_);
    case Kind::kNonFinite:
      return format_message("embedding row {} contains a non-finite value at coordinate {}", a_,
                            b_);
    case Kind::kOutputTooLarge:
      return "embedding output size exceeds UInt64 range";
    case Kind::kArrow:
      return "embedding Arrow construction failed: " + text_;
  }
  // Reached only if kind_ holds a value outside the enumerators, since each case returns.
  return {};
}

std::shared_ptr<arrow::Schema> embedding_table_schema(uint8_t algorithm,
                                                      const ValidatedEmbeddingRequest& request) {
  // The narrowing to int32_t below relies on d being at most 2147483647. build_embedding_table
  // tests this before it calls here; a direct caller has to ensure it.
  const uint64_t d = embedding_dimensions(request.options);
  auto metadata = arrow::key_value_metadata(
      {"knotwright.algorithm", "knotwright.verb", "knotwright.algorithm_version",
       "knotwright.algorithm_schema_version", "knotwright.dimensions", "knotwright.seed",
       "knotwright.rng_version", "knotwright.rng_derivation"},
      {std::string(analyze_algorithm_name(algorithm)), "analyze", request.algorithm_version, "1",
       std::to_string(d), std::to_string(embedding_seed(request.options)),
       std::string(kEmbeddingRngVersion), std::string(kEmbeddingRngDerivation)});
  // Both columns and the list items are declared non-nullable, which fits arrays built without
  // validity bitmaps.
  return arrow::schema(
      {arrow::field("node_uuid", arrow::fixed_size_binary(16), false),
       arrow::field("embedding",
                    arrow::fixed_size_list(arrow::field("item", arrow::float32(), false),
                                           static_cast<int32_t>(d)),
                    false)},
      std::move(metadata));
}

std::expected<std::shared_ptr<arrow::RecordBatch>, EmbeddingTableError> build_embedding_table(
    uint8_t algorithm, const ValidatedEmbeddingRequest& request, std::vector<EmbeddingRow> rows,
    const EmbeddingBudget& budget) {
  using E = EmbeddingTableError;
  const uint64_t d = embedding_dimensions(request.options);
  if (d == 0) return std::unexpected(E::plain(E::Kind::kZeroDimensions));
  // Arrow stores the length of a fixed-size list as a signed 32-bit integer.
  if (d > 2'147'483'647ULL) return std::unexpected(E::plain(E::Kind::kDimensionsTooLarge));
  if (!is_embedding_algorithm(algorithm)) return std::unexpected(E::not_embedding(algorithm));
  // The schema metadata repeats the version from the request, so a mismatch is refused before a
  // table can be stamped with it.
  if (request.algorithm_version != embedding_algorithm_version(algorithm)) {
    return std::unexpected(E::version_mismatch(algorithm, request.algorithm_version));
  }
  // Row numbers in these errors are positions in the caller's list, because the check runs before
  // sorting. The length test also guarantees that the later copy can read d floats from each
  // vector.
  for (size_t r = 0; r < rows.size(); ++r) {
    const auto& v = rows[r].vector;
    if (v.size() != d) return std::unexpected(E::row_dimension(r, v.size(), d));
    for (size_t c = 0; c < v.size(); ++c) {
      if (!std::isfinite(v[c])) return std::unexpected(E::non_finite(r, c));
    }
  }
  // Sorting pointers leaves the vectors in place. They point into `rows`, which must not grow or
  // shrink while `order` is in use.
  std::vector<const EmbeddingRow*> order;
  order.reserve(rows.size());
  for (const auto& row : rows) order.push_back(&row);
  std::stable_sort(order.begin(), order.end(), [](const EmbeddingRow* a, const EmbeddingRow* b) {
    return compare_uuid(a->node_uuid, b->node_uuid) < 0;
  });
  // Equal UUIDs are neighbours after the sort, so comparing adjacent entries finds any duplicate.
  for (size_t i = 1; i < order.size(); ++i) {
    if (order[i - 1]->node_uuid == order[i]->node_uuid) {
      return std::unexpected(E::duplicate_node(order[i]->node_uuid));
    }
  }
  uint64_t cells = 0;
  uint64_t bytes = 0;
  // Keeping cells below 2^62 means the multiplication by 4 cannot wrap: the largest accepted count
  // gives 2^64 - 4 bytes.
  if (__builtin_mul_overflow(static_cast<uint64_t>(rows.size()), d, &cells) ||
      cells >= (1ULL << 62)) {
    return std::unexpected(E::plain(E::Kind::kOutputTooLarge));
  }
  bytes = cells * 4;
  // The vector bytes go to the budget before the buffers are allocated. For 1000 rows of 128
  // dimensions that is 128000 cells, or 512000 bytes.
  ResourceEstimate estimate;
  estimate.memory[1] = bytes;
  if (auto ok = budget.check(estimate); !ok) return std::unexpected(E::embedding(ok.error()));

  auto* pool = arrow::default_memory_pool();
  auto uuid_buffer = arrow::AllocateBuffer(static_cast<int64_t>(rows.size() * 16), pool);
  if (!uuid_buffer.ok()) return std::unexpected(E::arrow(uuid_buffer.status().message()));
  auto value_buffer = arrow::AllocateBuffer(static_cast<int64_t>(bytes), pool);
  if (!value_buffer.ok()) return std::unexpected(E::arrow(value_buffer.status().message()));
  uint8_t* uuid_out = (*uuid_buffer)->mutable_data();
  auto* value_out = reinterpret_cast<float*>((*value_buffer)->mutable_data());
  // Both columns are filled from the same `order` entry, which keeps a UUID beside its vector.
  // With d = 4, output row 2 starts at UUID byte 32 and at float 8.
  for (size_t i = 0; i < order.size(); ++i) {
    std::memcpy(uuid_out + i * 16, order[i]->node_uuid.data(), 16);
    if (d > 0) std::memcpy(value_out + i * d, order[i]->vector.data(), d * sizeof(float));
  }
  // A cancellation that arrives during the copy is noticed here, and the filled buffers are
  // released on return.
  if (budget.context().is_cancelled()) {
    return std::unexpected(E::embedding(EmbeddingError::algorithm(AlgorithmError::cancelled())));
  }
  const auto n = static_cast<int64_t>(rows.size());
  // The array takes ownership of the buffer, so uuid_out must not be used after this point; the
  // same holds for value_out below.
  auto uuids = std::make_shared<arrow::FixedSizeBinaryArray>(
      arrow::fixed_size_binary(16), n, std::shared_ptr<arrow::Buffer>(std::move(*uuid_buffer)));
  auto values = std::make_shared<arrow::FloatArray>(
      static_cast<int64_t>(cells), std::shared_ptr<arrow::Buffer>(std::move(*value_buffer)));
  auto schema = embedding_table_schema(algorithm, request);
  // Taking the list type from the schema makes the array type and the field type identical,
  // including the non-nullable item field.
  auto vectors = std::make_shared<arrow::FixedSizeListArray>(schema->field(1)->type(), n, values);
  auto batch = arrow::RecordBatch::Make(schema, n, {uuids, vectors});
  // Tests the structure of the batch; the float values were already checked for finiteness above.
  if (auto st = batch->Validate(); !st.ok()) return std::unexpected(E::arrow(st.message()));
  return batch;
}

}  // namespace kw::algorithms
