// Every simple cycle of the selection, each once, in one canonical form and order.
#pragma once

#include <span>
#include <vector>

#include "algorithms/analyze/analyze_uuid_graph.h"

namespace kw::algorithms {

// Cycles as node UUID lists starting at their smallest node, ascending in sequence order.
// Each UUID kept is charged to the state-space counter, so the rows held stay bounded.
AlgoResult<std::vector<std::vector<UuidBytes>>> enumerate_simple_cycles(
    std::span<const UuidBytes> nodes, std::span<const UuidTriple> edges, bool directed,
    const AlgorithmExecutionContext& context);

// The rotation that is smallest in sequence order; the earliest among equal ones.
std::vector<uint32_t> smallest_cycle_rotation(std::span<const uint32_t> cycle);

class FindCyclesObject final : public AlgorithmImplementation {
 public:
  explicit FindCyclesObject(bool directed) : directed_(directed) {}
  AlgorithmCapability capability() const override;
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;

 private:
  bool directed_;
};

}  // namespace kw::algorithms
