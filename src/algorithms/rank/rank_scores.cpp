/*
 * Turns rank scores held as plain doubles into a two-column Arrow result, and turns integer counts
 * into doubles, refusing those too large to be exact. The projection overload of emit_score_rows
 * trims the scores to one per selected node and hands over to the span overload, which allocates
 * and fills the buffers.
 */
#include "algorithms/rank/rank_scores.h"

#include <arrow/api.h>

#include <cstring>
#include <string>

namespace kw::algorithms {

AlgorithmError score_range_failure(std::string_view count) {
  return AlgorithmError::execution_failed(std::string(count) + " exceeds supported score range");
}

AlgoResult<double> count_to_score(uint64_t count, std::string_view name) {
  // The bound is inclusive: 2^53 passes, while 2^53 + 1 is the first integer a double can't hold.
  if (count > kExactScoreCount) return std::unexpected(score_range_failure(name));
  return static_cast<double>(count);
}

AlgoResult<AlgorithmOutput> emit_score_rows(const AlgorithmProjection& projection,
                                            std::span<const double> scores, uint8_t index) {
  // The caller must pass at least as many scores as selected nodes; a longer scratch array is cut
  // here.
  return emit_score_rows(projection.node_uuids, scores.first(projection.nodes.size()), index);
}

AlgoResult<AlgorithmOutput> emit_score_rows(std::span<const UuidBytes> node_uuids,
                                            std::span<const double> scores, uint8_t index) {
  AlgorithmOutput output = empty_output(AlgorithmId{AlgorithmFamily::kRank, index});
  const uint64_t n = scores.size();
  // Surplus UUIDs are ignored, but too few would make the copy below read past the span.
  if (n > node_uuids.size()) {
    return std::unexpected(AlgorithmError::execution_failed("selected node has no UUID identity"));
  }
  // Both columns are copied straight into their buffers: a row of values per node costs more
  // than the rounds on a graph of a few edges a node.
  auto uuids = arrow::AllocateBuffer(static_cast<int64_t>(n * sizeof(UuidBytes)));
  auto values = arrow::AllocateBuffer(static_cast<int64_t>(n * sizeof(double)));
  if (!uuids.ok() || !values.ok()) {
    return std::unexpected(AlgorithmError::execution_failed("score rows exceed available memory"));
  }
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n > 0) {
    std::memcpy((*uuids)->mutable_data(), node_uuids.data(), n * sizeof(UuidBytes));
    std::memcpy((*values)->mutable_data(), scores.data(), n * sizeof(double));
  }
  const auto length = static_cast<int64_t>(n);
  output.columns = {
      std::make_shared<arrow::FixedSizeBinaryArray>(
          column_arrow_type(OutputColumnKind::kUuid), length,
          std::shared_ptr<arrow::Buffer>(std::move(*uuids))),
      std::make_shared<arrow::DoubleArray>(length,
                                           std::shared_ptr<arrow::Buffer>(std::move(*values)))};
  return output;
}

}  // namespace kw::algorithms
