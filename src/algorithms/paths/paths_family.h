// The single entry of the paths verb and the identity of the data a prepared paths call reads.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <arrow/type_fwd.h>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/paths/paths_options.h"
#include "contract/hashing/sha256.h"
#include "exec/adjacency/adjacency_map.h"

namespace kw::algorithms {

// Where a paths call reads its graph.
struct PathsSources {
  const exec::AdjacencyProvider& adjacency;
  std::filesystem::path workspace;
  bool typed_edges = false;
};

// The projection request every body of the call receives.
ProjectionRequest paths_projection_request(const PathsOptions& options);

// The limits of one paths call. The budget of 10,000 units is shared by every body that runs
// and is meant to be small: dfs stops at 10,000 visited nodes, a maximum flow at about 10,000
// augmenting paths, a minimum cut near a few thousand nodes (up to two contracted flows per
// node) and a Gomory-Hu tree under about a hundred nodes (one minimum cut per node).
AlgorithmLimits paths_limits();

// Checks the options, projects, runs the selected algorithm and returns the public table.
Result<std::shared_ptr<arrow::RecordBatch>> run_paths_family(const PathsSources& sources,
                                                             std::optional<UuidBytes> source,
                                                             std::optional<UuidBytes> target,
                                                             const PathsOptions& options);

// One numeric block of the fingerprint: label, name, node count, then (UUID, value bits) by
// position.
Status hash_numeric_node_values(Sha256Hasher& hasher, std::string_view label,
                                std::string_view property, const AlgorithmProjection& projection,
                                const std::unordered_map<uint64_t, double>& values);

Result<Sha256Digest> paths_projection_fingerprint(const PathsSources& sources, bool has_source,
                                                  bool has_target, const PathsOptions& options);

}  // namespace kw::algorithms
