// The five similar-family implementation objects, each holding the caller's k.
#pragma once

#include <cstdint>

#include "algorithms/framework/algorithm_registry.h"

namespace kw::algorithms {

inline constexpr uint8_t kNodeSimilarityIndex = 0;
inline constexpr uint8_t kKnnIndex = 1;
inline constexpr uint8_t kFilteredKnnIndex = 2;
inline constexpr uint8_t kFilteredNodeSimilarityIndex = 3;
inline constexpr uint8_t kCosineIndex = 4;

AlgorithmCapability similar_capability(uint8_t index);

class NodeSimilarity final : public AlgorithmImplementation {
 public:
  explicit NodeSimilarity(uint64_t k) : k_(k) {}
  AlgorithmCapability capability() const override {
    return similar_capability(kNodeSimilarityIndex);
  }
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;

 private:
  uint64_t k_;
};

class FilteredNodeSimilarity final : public AlgorithmImplementation {
 public:
  explicit FilteredNodeSimilarity(uint64_t k) : k_(k) {}
  AlgorithmCapability capability() const override {
    return similar_capability(kFilteredNodeSimilarityIndex);
  }
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;

 private:
  uint64_t k_;
};

// knn drops negative scores, cosine keeps them; one body.
class CosineKnn final : public AlgorithmImplementation {
 public:
  CosineKnn(uint64_t k, bool keep_negative) : k_(k), keep_negative_(keep_negative) {}
  AlgorithmCapability capability() const override {
    return similar_capability(keep_negative_ ? kCosineIndex : kKnnIndex);
  }
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;

 private:
  uint64_t k_;
  bool keep_negative_;
};

class FilteredKnn final : public AlgorithmImplementation {
 public:
  explicit FilteredKnn(uint64_t k) : k_(k) {}
  AlgorithmCapability capability() const override {
    return similar_capability(kFilteredKnnIndex);
  }
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;

 private:
  uint64_t k_;
};

}  // namespace kw::algorithms
