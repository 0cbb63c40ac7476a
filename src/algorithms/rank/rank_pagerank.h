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

// PageRank over the listed ends of the stored rows in place of a projection: the same scores,
// checks and refusals, from the rows' ends alone (`both`: each row listed at both its ends, as
// an undirected projection lists it).
AlgoResult<AlgorithmOutput> run_pagerank_over_ends(const ListedEdgeEnds& ends, bool both,
                                                   const AlgorithmExecutionContext& context);

class ArticleRankRank final : public AlgorithmImplementation {
 public:
  AlgorithmCapability capability() const override {
    return rank_capability(kRankArticleRankIndex);
  }
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;
};

}  // namespace kw::algorithms
