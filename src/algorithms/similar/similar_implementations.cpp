#include "algorithms/similar/similar_implementations.h"

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/similar/jaccard_top_k.h"
#include "algorithms/similar/knn_top_k.h"
#include "algorithms/similar/similar_rows.h"

namespace kw::algorithms {

AlgorithmCapability similar_capability(uint8_t index) {
  return built_in_capability(
      "topology-ordered sources with score-descending stable target ties",
      AlgorithmId{AlgorithmFamily::kSimilar, index});
}

AlgoResult<AlgorithmOutput> NodeSimilarity::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  const auto sets = build_neighbor_sets(projection);
  KW_ASSIGN_OR_RETURN(const auto triples, jaccard_top_k(sets, nullptr, k_, context));
  return similarity_rows_to_cells(triples, projection, kNodeSimilarityIndex, kJaccardRowMessages);
}

AlgoResult<AlgorithmOutput> FilteredNodeSimilarity::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  KW_ASSIGN_OR_RETURN(const auto lists,
                      build_candidate_lists(projection, "filtered node similarity"));
  const auto sets = build_neighbor_sets(projection);
  KW_ASSIGN_OR_RETURN(const auto triples, jaccard_top_k(sets, &lists, k_, context));
  return similarity_rows_to_cells(triples, projection, kFilteredNodeSimilarityIndex,
                                  kJaccardRowMessages);
}

AlgoResult<AlgorithmOutput> CosineKnn::execute(const AlgorithmProjection& projection,
                                               const AlgorithmExecutionContext& context) const {
  KW_ASSIGN_OR_RETURN(const auto vectors, collect_knn_vectors(projection));
  KW_ASSIGN_OR_RETURN(const auto triples, knn_top_k(vectors, k_, keep_negative_, context));
  return similarity_rows_to_cells(triples, projection, capability().id.index, kKnnRowMessages);
}

AlgoResult<AlgorithmOutput> FilteredKnn::execute(const AlgorithmProjection& projection,
                                                 const AlgorithmExecutionContext& context) const {
  KW_ASSIGN_OR_RETURN(const auto lists, build_candidate_lists(projection, "filtered KNN"));
  KW_ASSIGN_OR_RETURN(const auto vectors, collect_knn_vectors(projection));
  KW_ASSIGN_OR_RETURN(const auto triples, filtered_knn_top_k(vectors, lists, k_, context));
  return similarity_rows_to_cells(triples, projection, kFilteredKnnIndex, kKnnRowMessages);
}

}  // namespace kw::algorithms
