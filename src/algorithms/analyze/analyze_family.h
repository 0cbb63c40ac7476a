// The analyze verb's family entry: option checks, projection, registry run, public table, and
// the projection identity of a prepared analyze invocation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <arrow/type_fwd.h>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/projection/node_property_projection.h"
#include "contract/error.h"
#include "contract/hashing/sha256.h"
#include "exec/adjacency/adjacency_map.h"

namespace kw::algorithms {

struct AnalyzeRequest {
  std::optional<uint64_t> k;
  std::optional<std::string> via;
  std::optional<std::string> weight;
  std::optional<std::string> partition_property;
  bool directed = true;
  uint8_t algorithm = 0;
};

struct ModularityEdgeSlot;

// Node UUID to partition text, one entry per selected node.
using PartitionMap = std::map<UuidBytes, std::string>;

struct PreparedAnalyzeProjection {
  std::optional<uint64_t> k;  // always present for minimum_k_spanning_tree
  std::optional<std::string> via;
  std::optional<std::string> weight;
  std::optional<std::string> partition_property;
  bool directed = true;
  uint8_t algorithm = 0;
  std::optional<PartitionMap> partition;
  // The same labels as flat lists, read in place of `partition` for modularity.
  std::shared_ptr<const PartitionColumn> partition_labels;
  // Where modularity keeps the kept projection's ranked edges between calls.
  std::shared_ptr<ModularityEdgeSlot> modularity_edges;
  AlgorithmProjection projection;
  // The adjacency state's kept projection, run on in place of `projection` when present.
  std::shared_ptr<const AlgorithmProjection> kept;

  const AlgorithmProjection& graph() const { return kept != nullptr ? *kept : projection; }
};

// Which nodes a call reads: every node, or those carrying a label (nullopt: a label nobody
// carries).
struct AnalyzeSelection {
  bool label_given = false;
  std::optional<uint32_t> label_id;
};

// Steps 1 to 6 of the request checks, in order; returns the normalised `k`.
Result<std::optional<uint64_t>> check_analyze_options(const AnalyzeRequest& request);

Result<PreparedAnalyzeProjection> prepare_analyze_projection(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& workspace,
    bool typed_edges, AnalyzeSelection selection, const AnalyzeRequest& request,
    const AlgorithmLimits& limits = {});

Result<std::shared_ptr<arrow::RecordBatch>> run_analyze_family(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& workspace,
    bool typed_edges, AnalyzeSelection selection, const AnalyzeRequest& request);

// Runs one registry member over a prepared projection; also the seam the tests use.
Result<std::shared_ptr<arrow::RecordBatch>> run_analyze_member(
    PreparedAnalyzeProjection prepared, const AlgorithmLimits& limits = {});

Result<Sha256Digest> fingerprint_analyze_projection(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& workspace,
    bool typed_edges, AnalyzeSelection selection, const AnalyzeRequest& request);

// The digest of a prepared projection and its partition map.
Result<Sha256Digest> analyze_projection_digest(const PreparedAnalyzeProjection& prepared);

}  // namespace kw::algorithms
