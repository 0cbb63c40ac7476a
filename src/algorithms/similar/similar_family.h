// The similar verb's family entry: request checks, projection, registry run, public table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "algorithms/projection/algorithm_projection.h"
#include "contract/error.h"
#include "contract/hashing/sha256.h"
#include "exec/adjacency/adjacency_map.h"

namespace kw::algorithms {

struct SimilarRequest {
  std::optional<std::string> vector_property;
  std::optional<std::string> via;
  uint64_t k = 10;
  uint8_t algorithm = 0;
};

// Where the projection is read from: `vector_tables` are the property tables that hold the
// label's vectors.
struct SimilarSource {
  const exec::AdjacencyProvider& adjacency;
  std::filesystem::path workspace;
  bool typed_edges = false;
  std::optional<uint32_t> label_id;
  std::vector<std::string> vector_tables;
};

Result<AlgorithmProjection> prepare_similar_projection(const SimilarSource& source,
                                                       const SimilarRequest& request);

Status validate_similar_vectors(const AlgorithmProjection& projection,
                                std::string_view vector_property, uint8_t algorithm);

Result<std::shared_ptr<arrow::RecordBatch>> run_similar_family(const SimilarSource& source,
                                                               const SimilarRequest& request);

// Every check of the run, then the projection's digest instead of the run.
Result<Sha256Digest> prepare_similar_descriptor(const SimilarSource& source,
                                                const SimilarRequest& request);

}  // namespace kw::algorithms
