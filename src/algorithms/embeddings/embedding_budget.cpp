/*
 * Meters the work of one embedding run against its limit with a lock-free counter, and reports
 * cancellation and resource refusals as embedding errors.
 */
#include "algorithms/embeddings/embedding_budget.h"

namespace kw::algorithms {

// With a limit of 10 and 8 used, charging 2 succeeds and charging 3 is refused with the counter
// still at 8.
EmbeddingResult<void> EmbeddingBudget::charge(uint64_t units) const {
  uint64_t used = work_counter_.load();
  while (true) {
    if (used > UINT64_MAX - units) {
      return std::unexpected(EmbeddingError::resource_accounting_overflow());
    }
    const uint64_t next = used + units;
    if (next > work_limit_) {
      return std::unexpected(EmbeddingError::work_limit_exceeded(next, work_limit_));
    }
    // A failed exchange reloads used, so both limit tests are repeated on the fresh value.
    if (work_counter_.compare_exchange_weak(used, next)) return {};
  }
}

EmbeddingResult<void> EmbeddingBudget::check_cancelled() const {
  if (context_->is_cancelled()) {
    return std::unexpected(EmbeddingError::algorithm(AlgorithmError::cancelled()));
  }
  return {};
}

// Cancellation is tested first, so a cancelled step consumes no work.
EmbeddingResult<void> EmbeddingBudget::step() const {
  if (auto c = check_cancelled(); !c) return c;
  return charge(1);
}

EmbeddingResult<void> EmbeddingBudget::check(const ResourceEstimate& estimate) const {
  return check_resource_budget({context_, memory_limit_, work_limit_}, estimate);
}

std::string uuid_byte_list_text(const UuidBytes& uuid) {
  std::string out = "[";
  for (size_t i = 0; i < uuid.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(uuid[i]);
  }
  out += "]";
  return out;
}

}  // namespace kw::algorithms
