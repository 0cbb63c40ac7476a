// The memory and work estimates of the embedding algorithms and the budget check before a run.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "algorithms/framework/algorithm_error.h"
#include "algorithms/framework/algorithm_registry.h"

namespace kw::algorithms {

// Every algorithm error plus the four resource failures.
class EmbeddingError final {
 public:
  enum class Kind : uint8_t {
    kAlgorithm,
    kResourceAccountingOverflow,
    kInconsistentResourceShape,
    kMemoryLimitExceeded,
    kWorkLimitExceeded,
  };
  static EmbeddingError algorithm(AlgorithmError error);
  static EmbeddingError resource_accounting_overflow();
  static EmbeddingError inconsistent_resource_shape();
  static EmbeddingError memory_limit_exceeded(uint64_t observed, uint64_t limit);
  static EmbeddingError work_limit_exceeded(uint64_t observed, uint64_t limit);

  Kind kind() const { return kind_; }
  std::string fmt() const;
  // Always an execution error, whatever the variant.
  KwError to_kw_error() const { return KwError::execution(fmt()); }

 private:
  explicit EmbeddingError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<AlgorithmError> inner_;
  uint64_t observed_ = 0;
  uint64_t limit_ = 0;
};

template <typename T>
using EmbeddingResult = std::expected<T, EmbeddingError>;

struct ResourceEstimate {
  std::array<uint64_t, 5> memory{};
  uint64_t work = 0;
  bool operator==(const ResourceEstimate&) const = default;
};

struct ResourceBudget {
  const AlgorithmExecutionContext* context = nullptr;
  uint64_t memory_limit = 0;
  uint64_t work_limit = 0;
};

// Common inputs: n nodes, m adjacency entries, bytes per node and per entry, caller's extra.
struct ResourceShape {
  uint64_t n = 0;
  uint64_t m = 0;
  uint64_t node_bytes = 16;
  uint64_t edge_bytes = 32;
  uint64_t extra = 0;
};

EmbeddingResult<void> check_resource_budget(const ResourceBudget& budget,
                                            const ResourceEstimate& estimate);

EmbeddingResult<ResourceEstimate> estimate_node2vec_resources(
    const ResourceShape& shape, uint64_t dimensions, uint64_t walks_per_node,
    uint64_t walk_length, uint64_t window_size, uint64_t negative_samples, uint64_t epochs);
EmbeddingResult<ResourceEstimate> estimate_fastrp_resources(const ResourceShape& shape,
                                                            uint64_t dimensions,
                                                            uint64_t iteration_weights,
                                                            uint64_t feature_properties);
EmbeddingResult<ResourceEstimate> estimate_hashgnn_resources(const ResourceShape& shape,
                                                             uint64_t dimensions,
                                                             uint64_t iterations, uint64_t k);
// Calls of the GraphSAGE backward recursion on one computation tree: C(0, l) = 1 and
// C(d, l) = 1 + C(d - 1, l) + s_l * C(d - 1, l + 1), from C(layers, 0); nothing past 64 bits.
// The recursion recomputes along every path, so this, not the tree size, is its cost.
std::optional<uint64_t> graphsage_backward_calls(std::span<const uint64_t> sample_sizes);

EmbeddingResult<ResourceEstimate> estimate_graphsage_resources(
    std::span<const uint64_t> sample_sizes, std::span<const uint64_t> layer_widths,
    const ResourceShape& shape, uint64_t dimensions, uint64_t input_width, uint64_t epochs,
    uint64_t negative_samples);

}  // namespace kw::algorithms
