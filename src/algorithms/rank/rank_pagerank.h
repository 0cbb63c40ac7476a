// The random-surfer members of the rank family: PageRank and ArticleRank.
#pragma once

#include "algorithms/rank/rank_degree.h"

namespace kw::algorithms {

inline constexpr uint8_t kRankPageRankIndex = 0;
inline constexpr uint8_t kRankArticleRankIndex = 6;

class PageRankRank final : public AlgorithmImplementation {
 public:
  AlgorithmCapability capability() const override { return rank_capability(kRankPageRankIndex); }
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;
};

class ArticleRankRank final : public AlgorithmImplementation {
 public:
  AlgorithmCapability capability() const override {
    return rank_capability(kRankArticleRankIndex);
  }
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;
};

}  // namespace kw::algorithms
