// The cluster verb's family entry: request checks, projection, registry run, public table.
//
// Intended limits: leading_eigenvector, walktrap, spinglass, approximate_max_k_cut, k_means and
// hdbscan take at most 4,096 nodes (dense matrices); k_means needs at least 10 nodes and fails
// when it has not converged after 100 iterations. The shared budget of 10,000 checkpoints ends
// spinglass at about 22 components of two or more nodes, girvan_newman at a few hundred edges
// and walktrap at a few hundred nodes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/framework/algorithm_registry.h"
#include "contract/error.h"
#include "contract/hashing/sha256.h"
#include "exec/adjacency/adjacency_map.h"

namespace kw::algorithms {

// Catalogue positions of the cluster members.
enum ClusterMember : uint8_t {
  kClusterLouvain = 0,
  kClusterLeiden = 1,
  kClusterLabelPropagation = 2,
  kClusterSpeakerListener = 3,
  kClusterGirvanNewman = 4,
  kClusterModularityOptimization = 5,
  kClusterFastgreedy = 6,
  kClusterInfomap = 7,
  kClusterLeadingEigenvector = 8,
  kClusterWalktrap = 9,
  kClusterSpinglass = 10,
  kClusterHdbscan = 11,
  kClusterKMeans = 12,
  kClusterApproximateMaxKCut = 13,
  kClusterComponents = 14,
  kClusterStronglyConnected = 15,
  kClusterBiconnected = 16,
  kClusterKCoreDecomposition = 17,
};

struct ClusterRequest {
  std::optional<std::string> vector_property;
  std::optional<std::string> via;
  std::optional<std::string> write_property;  // written back by the engine, not here
  bool directed = false;
  uint8_t algorithm = 0;
};

// The capability record every cluster member shares but for its index.
AlgorithmCapability cluster_capability(uint8_t index);

using ClusterBody = AlgoResult<AlgorithmOutput> (*)(const AlgorithmProjection&,
                                                    const AlgorithmExecutionContext&);

// A stateless member object: its index and the body it runs.
class ClusterImplementation final : public AlgorithmImplementation {
 public:
  ClusterImplementation(uint8_t index, ClusterBody body) : index_(index), body_(body) {}
  AlgorithmCapability capability() const override { return cluster_capability(index_); }
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override {
    return body_(projection, context);
  }

 private:
  uint8_t index_;
  ClusterBody body_;
};

// True for the members that follow outgoing edges only when asked for a directed run.
bool cluster_member_honours_direction(uint8_t index);

// `property_tables`: the label's property tables (vectors are read from them). The graph members
// run on the projection the adjacency state keeps, without a copy.
Result<std::shared_ptr<const AlgorithmProjection>> prepare_cluster_projection(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& workspace,
    bool typed_edges, std::optional<uint32_t> label_id,
    const std::vector<std::string>& property_tables, const ClusterRequest& request);

Result<Sha256Digest> fingerprint_cluster_projection(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& workspace,
    bool typed_edges, std::optional<uint32_t> label_id,
    const std::vector<std::string>& property_tables, const ClusterRequest& request);

// Runs one member on an already checked projection and returns the output rows.
AlgoResult<AlgorithmOutput> execute_cluster_member(uint8_t index,
                                                   const AlgorithmProjection& projection,
                                                   const AlgorithmExecutionContext& context);

// Whether member `index` reads only which nodes each edge joins, so that the listed ends of the
// stored rows answer for it as a projection of both directions would.
bool answers_over_ends(uint8_t index);

// Member `index` (one that answers over ends) over the listed ends of the stored rows, with the
// checks a projection run has.
AlgoResult<AlgorithmOutput> execute_over_ends(uint8_t index, const ListedEdgeEnds& ends,
                                              const AlgorithmExecutionContext& context);

Result<std::shared_ptr<arrow::RecordBatch>> run_cluster_family(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& workspace,
    bool typed_edges, std::optional<uint32_t> label_id,
    const std::vector<std::string>& property_tables, const ClusterRequest& request);

}  // namespace kw::algorithms
