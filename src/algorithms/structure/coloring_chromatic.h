// The exact chromatic number by a DSatur branch and bound, the saturation order kept in a
// priority set updated on every assignment and undo.
#pragma once

#include <span>

#include "algorithms/analyze/analyze_uuid_graph.h"

namespace kw::algorithms {

AlgoResult<uint64_t> compute_chromatic_number(std::span<const UuidBytes> nodes,
                                              std::span<const UuidTriple> edges,
                                              const AlgorithmExecutionContext& context);

class ChromaticNumberObject final : public AlgorithmImplementation {
 public:
  AlgorithmCapability capability() const override;
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;
};

}  // namespace kw::algorithms
