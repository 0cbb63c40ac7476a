// Euler circuits and paths: existence tests and the walk that takes the first unused edge in
// edge UUID order.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "algorithms/analyze/analyze_uuid_graph.h"

namespace kw::algorithms {

// Edges are meant to be read together with this node list: reordering or removing nodes after the
// edges are built would leave their indices pointing at other nodes.
struct EulerProjection {
  std::vector<UuidBytes> nodes;    // ascending; a node's index is its position
  std::vector<IndexedEdge> edges;  // one per edge UUID, ascending
  bool directed = true;
};

// Index 0 is a valid node position, so a missing start is an empty optional and must not be tested
// for as zero.
struct EulerAnalysis {
  std::optional<uint32_t> circuit_start;
  std::optional<uint32_t> path_start;
};

struct EulerWalk {
  std::vector<UuidBytes> node_path;
  std::vector<UuidBytes> edge_path;
};

// Comes first: the analysis and the walk both take the finished projection by const reference and
// receive no raw nodes or edges.
AlgoResult<EulerProjection> build_euler_projection(std::span<const UuidBytes> nodes,
                                                   std::span<const UuidTriple> edges,
                                                   bool directed,
                                                   const AlgorithmExecutionContext& context);

// The step counter is a mutable reference, so work charged here continues the caller's count
// instead of starting a new one.
AlgoResult<EulerAnalysis> analyze_euler(const EulerProjection& projection,
                                        const AlgorithmExecutionContext& context,
                                        SteppedCheckpoint& steps);

// Absent only when no node is selected.
AlgoResult<std::optional<EulerWalk>> construct_euler_walk(const EulerProjection& projection,
                                                          bool want_path,
                                                          const AlgorithmExecutionContext& context);

class EulerWalkObject final : public AlgorithmImplementation {
 public:
  EulerWalkObject(bool directed, uint8_t index) : directed_(directed), index_(index) {}
  AlgorithmCapability capability() const override;
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;

 private:
  bool directed_;
  uint8_t index_;
};

// The two flags span four variants, directed or undirected crossed with circuit or path. They are
// the object's only state, so capability() has nothing else to tell the variants apart by.
class HasEulerObject final : public AlgorithmImplementation {
 public:
  HasEulerObject(bool directed, bool circuit) : directed_(directed), circuit_(circuit) {}
  AlgorithmCapability capability() const override;
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;

 private:
  bool directed_;
  bool circuit_;
};

}  // namespace kw::algorithms
