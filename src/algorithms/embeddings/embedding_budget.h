// The per-run budget of an embedding: the context, both limits and the run's own work counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "algorithms/framework/algorithm_output.h"
#include "algorithms/embeddings/embedding_resources.h"

namespace kw::algorithms {

inline constexpr uint64_t kEmbeddingMemoryLimit = 1'073'741'824;
inline constexpr uint64_t kEmbeddingWorkLimit = UINT64_MAX;

class EmbeddingBudget final {
 public:
  EmbeddingBudget(const AlgorithmExecutionContext& context, uint64_t memory_limit,
                  uint64_t work_limit)
      : context_(&context), memory_limit_(memory_limit), work_limit_(work_limit) {}

  const AlgorithmExecutionContext& context() const { return *context_; }
  uint64_t memory_limit() const { return memory_limit_; }
  uint64_t work_limit() const { return work_limit_; }
  uint64_t work_used() const { return work_counter_.load(); }

  // A refused charge leaves the counter as it was.
  EmbeddingResult<void> charge(uint64_t units = 1) const;
  EmbeddingResult<void> check_cancelled() const;
  // Cancellation check, then one unit of work.
  EmbeddingResult<void> step() const;
  EmbeddingResult<void> check(const ResourceEstimate& estimate) const;

 private:
  const AlgorithmExecutionContext* context_;
  uint64_t memory_limit_;
  uint64_t work_limit_;
  mutable std::atomic<uint64_t> work_counter_{0};
};

// "[0, 0, ..., 1]": the 16 bytes in decimal, the form the embedding messages print UUIDs in.
std::string uuid_byte_list_text(const UuidBytes& uuid);

}  // namespace kw::algorithms
