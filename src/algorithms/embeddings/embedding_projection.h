// The analyze road of the node embeddings up to the frame: options, projection, feature rows,
// HashGNN type labels, a fresh context and the limits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/embeddings/embedding_digest.h"
#include "algorithms/embeddings/embedding_frame.h"
#include "algorithms/embeddings/embedding_options.h"
#include "exec/adjacency/adjacency_map.h"

namespace kw::algorithms {

struct EmbeddingProjection {
  std::optional<HashGnnTypeLabels> type_labels;
  // The kept projection, or a copy of it carrying feature rows.
  std::shared_ptr<const AlgorithmProjection> projection;
  ValidatedEmbeddingRequest options;
  std::unique_ptr<AlgorithmExecutionContext> context;
  uint64_t memory_limit = kEmbeddingMemoryLimit;
  uint64_t work_limit = kEmbeddingWorkLimit;
};

// Where the graph is read from.
struct EmbeddingGraphSource {
  const exec::AdjacencyProvider* adjacency = nullptr;
  std::filesystem::path workspace;
  bool typed_edges = true;
  std::optional<uint32_t> label_id;  // all nodes when absent
};

Result<EmbeddingProjection> prepare_embedding_projection(const EmbeddingGraphSource& source,
                                                         const EmbeddingRequest& request);

// What a run with the same inputs would report, without drawing or computing anything.

Result<EmbeddingInvocation> prepare_embedding_invocation(const EmbeddingGraphSource& source,
                                                         std::optional<std::string> label,
                                                         const EmbeddingRequest& request);

Result<EmbeddingRunResult> run_analyze_embedding(const EmbeddingGraphSource& source,
                                                 std::optional<std::string> label,
                                                 const EmbeddingRequest& request);

// The HashGNN budget before anything is allocated: memory 16n + 32m + 4nD + 24n*ceil(D/64) + T,
// work (n + m) * I * k^2.
Status check_embedding_resources(const HashGnnOptions& options, uint64_t nodes,
                                 uint64_t adjacency_entries, uint64_t type_label_bytes,
                                 uint64_t memory_limit, uint64_t work_limit);

// "integer:-3", "string:2:ab".
std::string hashgnn_integer_label(int64_t value);
std::string hashgnn_string_label(std::string_view value);

// Adds a label; a different earlier label for the UUID is a conflict.
Status insert_hashgnn_type(std::map<UuidBytes, std::string>& labels, const UuidBytes& uuid,
                           std::string label, std::string_view kind, std::string_view property);

}  // namespace kw::algorithms
