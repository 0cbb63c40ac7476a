// The link-prediction members of the rank family: each node's pair scores summed over the nodes
// it is not yet linked to.
#pragma once

#include "algorithms/rank/rank_degree.h"

namespace kw::algorithms {

enum class LinkScore : uint8_t {
  kPreferentialAttachment = 13,
  kAdamicAdar = 14,
  kCommonNeighbors = 15,
  kResourceAllocation = 16,
  kTotalNeighbors = 17,
};

class LinkScoreRank final : public AlgorithmImplementation {
 public:
  explicit LinkScoreRank(LinkScore score) : score_(score) {}
  AlgorithmCapability capability() const override {
    return rank_capability(static_cast<uint8_t>(score_));
  }
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;

 private:
  LinkScore score_;
};

}  // namespace kw::algorithms
