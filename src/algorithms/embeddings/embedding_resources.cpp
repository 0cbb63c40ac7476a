/*
 * Computes how much memory and work an embedding run would need from its sizes alone, and tests
 * the result against a budget. Each estimator builds five memory parts and one work figure in
 * overflow-checked arithmetic, and finish turns them into plain numbers or a single overflow
 * error. check_resource_budget then adds the parts and compares. The error class used throughout
 * is built by named factories, so each kind carries the values its text needs.
 */
#include "algorithms/embeddings/embedding_resources.h"

#include "algorithms/framework/message_format.h"

namespace kw::algorithms {

namespace {

// Checked unsigned arithmetic: any step past 2^64 - 1 poisons the value.
class Checked {
 public:
  // The implicit conversion lets plain integers join an expression, but one operand of each step
  // must already be Checked. Two plain uint64_t values would be combined first and wrap unnoticed.
  Checked(uint64_t v) : value_(v) {}  // NOLINT: implicit on purpose
  static Checked overflowed() {
    Checked c(0);
    c.ok_ = false;
    return c;
  }
  friend Checked operator+(Checked a, Checked b) {
    uint64_t out = 0;
    if (!a.ok_ || !b.ok_ || __builtin_add_overflow(a.value_, b.value_, &out)) return overflowed();
    return out;
  }
  // Poison is not undone by a later zero factor: 2 * 2^63 * 0 still counts as an overflow.
  friend Checked operator*(Checked a, Checked b) {
    uint64_t out = 0;
    if (!a.ok_ || !b.ok_ || __builtin_mul_overflow(a.value_, b.value_, &out)) return overflowed();
    return out;
  }
  bool ok() const { return ok_; }
  uint64_t value() const { return value_; }

 private:
  uint64_t value_;
  bool ok_ = true;
};

// The flags are dropped when the values are copied out, so this is the last place where an
// overflow can be seen. One bad part fails the whole estimate.
EmbeddingResult<ResourceEstimate> finish(std::array<Checked, 5> memory, Checked work) {
  ResourceEstimate out;
  for (size_t i = 0; i < memory.size(); ++i) {
    if (!memory[i].ok()) return std::unexpected(EmbeddingError::resource_accounting_overflow());
    out.memory[i] = memory[i].value();
  }
  if (!work.ok()) return std::unexpected(EmbeddingError::resource_accounting_overflow());
  out.work = work.value();
  return out;
}

Checked base_part(const ResourceShape& s) {
  return Checked(s.node_bytes) * s.n + Checked(s.edge_bytes) * s.m;
}

}  // namespace

// The only factory that sets inner_, which fmt dereferences for this kind.
EmbeddingError EmbeddingError::algorithm(AlgorithmError error) {
  EmbeddingError e(Kind::kAlgorithm);
  e.inner_ = std::move(error);
  return e;
}
EmbeddingError EmbeddingError::resource_accounting_overflow() {
  return EmbeddingError(Kind::kResourceAccountingOverflow);
}
EmbeddingError EmbeddingError::inconsistent_resource_shape() {
  return EmbeddingError(Kind::kInconsistentResourceShape);
}
EmbeddingError EmbeddingError::memory_limit_exceeded(uint64_t observed, uint64_t limit) {
  EmbeddingError e(Kind::kMemoryLimitExceeded);
  e.observed_ = observed;
  e.limit_ = limit;
  return e;
}
EmbeddingError EmbeddingError::work_limit_exceeded(uint64_t observed, uint64_t limit) {
  EmbeddingError e(Kind::kWorkLimitExceeded);
  e.observed_ = observed;
  e.limit_ = limit;
  return e;
}

std::string EmbeddingError::fmt() const {
  switch (kind_) {
    case Kind::kAlgorithm:
      return inner_->fmt();
    case Kind::kResourceAccountingOverflow:
      return "embedding resource accounting exceeds UInt64 range";
    case Kind::kInconsistentResourceShape:
      return "embedding resource shape is inconsistent";
    case Kind::kMemoryLimitExceeded:
      return format_message("embedding memory limit exceeded: observed {}, limit {}", observed_,
                            limit_);
    case Kind::kWorkLimitExceeded:
      return format_message("embedding work limit exceeded: observed {}, limit {}", observed_,
                            limit_);
  }
  return {};
}

// Tests cancellation first, then memory, then work, so a run over both limits reports memory. A
// total equal to its limit passes. The parts may fit singly and still overflow when added, hence
// the checked sum.
EmbeddingResult<void> check_resource_budget(const ResourceBudget& budget,
                                            const ResourceEstimate& estimate) {
  if (budget.context != nullptr && budget.context->is_cancelled()) {
    return std::unexpected(EmbeddingError::algorithm(AlgorithmError::cancelled()));
  }
  Checked total = 0;
  for (uint64_t part : estimate.memory) total = total + part;
  if (!total.ok()) return std::unexpected(EmbeddingError::resource_accounting_overflow());
  if (total.value() > budget.memory_limit) {
    return std::unexpected(EmbeddingError::memory_limit_exceeded(total.value(), budget.memory_limit));
  }
  if (estimate.work > budget.work_limit) {
    return std::unexpected(EmbeddingError::work_limit_exceeded(estimate.work, budget.work_limit));
  }
  return {};
}

EmbeddingResult<ResourceEstimate> estimate_node2vec_resources(
    const ResourceShape& s, uint64_t d, uint64_t w, uint64_t l, uint64_t r, uint64_t neg,
    uint64_t e) {
  const Checked nd = Checked(s.n) * d;
  // Rejects extreme sizes up front with the same overflow error. Below 2^61, the product n * d can
  // still be multiplied by 8, as the memory part does.
  if (!nd.ok() || nd.value() >= (uint64_t{1} << 61) || l == UINT64_MAX || e == UINT64_MAX ||
      neg == UINT64_MAX || r >= (uint64_t{1} << 63)) {
    return std::unexpected(EmbeddingError::resource_accounting_overflow());
  }
  const Checked n = s.n;
  // e, l and neg are wrapped before the additions so that those are checked too.
  const Checked work = n + n * w * l * (Checked(e) + 1) +
                       Checked(2) * r * n * w * (Checked(l) + 1) * (Checked(neg) + 2);
  return finish({base_part(s), Checked(4) * n * d, Checked(8) * n * d,
                 Checked(8) * (n + l + 1), s.extra},
                work);
}

EmbeddingResult<ResourceEstimate> estimate_fastrp_resources(const ResourceShape& s, uint64_t d,
                                                            uint64_t l, uint64_t h) {
  const Checked n = s.n;
  // One round fewer than there are weights; the zero case is split off because 0 - 1 would wrap to
  // the largest value. With n = 10, m = 20, d = 4, l = 3 and h = 2, the work is 40 + 160 + 120 + 8
  // = 328.
  const uint64_t edge_rounds = l == 0 ? 0 : l - 1;
  const Checked work = n * d + Checked(s.m) * edge_rounds * d + n * l * d + Checked(h) * d;
  return finish({base_part(s), Checked(4) * n * d, Checked(24) * n * d + Checked(8) * n,
                 Checked(8) * h * d, s.extra},
                work);
}

EmbeddingResult<ResourceEstimate> estimate_hashgnn_resources(const ResourceShape& s, uint64_t d,
                                                             uint64_t t, uint64_t k) {
  if (d > UINT64_MAX - 64) return std::unexpected(EmbeddingError::resource_accounting_overflow());
  const Checked n = s.n;
  // Rounds up to whole 64-bit words: 128 gives 2 and 130 gives 3.
  const uint64_t words = d / 64 + (d % 64 != 0 ? 1 : 0);
  return finish({base_part(s), Checked(4) * n * d, Checked(24) * n * words, 0, s.extra},
                Checked(t) * k * k * (n + s.m));
}

// Fills the table depth by depth, keeping just the previous one. Sizes {2, 3} give 4 and 5 at
// depth 1, then 4 + 2 * 5 + 1 = 15. Empty sizes give 1.
std::optional<uint64_t> graphsage_backward_calls(std::span<const uint64_t> sizes) {
  const size_t layers = sizes.size();
  // calls[l] holds C(d, l) for the current depth d; a node at level l is reached with depth
  // layers - l at most.
  std::vector<uint64_t> calls(layers + 1, 1);
  for (size_t d = 1; d <= layers; ++d) {
    std::vector<uint64_t> next(layers + 1, 1);
    // The bound keeps sizes[l] and calls[l + 1] in range. Entries beyond it keep their initial 1
    // and are not read in the next round.
    for (size_t l = 0; l + d <= layers; ++l) {
      uint64_t children = 0, total = 0;
      if (__builtin_mul_overflow(sizes[l], calls[l + 1], &children) ||
          __builtin_add_overflow(calls[l], children, &total) ||
          __builtin_add_overflow(total, uint64_t{1}, &total)) {
        return std::nullopt;
      }
      next[l] = total;
    }
    calls = std::move(next);
  }
  return calls[0];
}

EmbeddingResult<ResourceEstimate> estimate_graphsage_resources(
    std::span<const uint64_t> sizes, std::span<const uint64_t> widths, const ResourceShape& s,
    uint64_t f, uint64_t input_width, uint64_t epochs, uint64_t negative) {
  if (sizes.size() != widths.size()) {
    return std::unexpected(EmbeddingError::inconsistent_resource_shape());
  }
  // Counts the nodes of one sampled tree: sizes {2, 3} give 1 + 2 + 6 = 9.
  Checked tree = 1;
  Checked level = 1;
  for (uint64_t size : sizes) {
    level = level * size;
    tree = tree + level;
  }
  Checked a = 0;
  Checked b = 0;
  Checked c = 0;
  // Each layer's input width is the output width of the layer before. Input 3 with widths {4, 2}
  // gives a = 24 + 16 = 40, b = 28 + 18 = 46 and c = 3 + 4 = 7.
  uint64_t previous = input_width;
  for (uint64_t width : widths) {
    a = a + Checked(width) * 2 * previous;
    b = b + Checked(width) * (Checked(2) * previous + 1);
    c = c + previous;
    previous = width;
  }
  const auto calls = graphsage_backward_calls(sizes);
  if (!calls) return std::unexpected(EmbeddingError::resource_accounting_overflow());
  const Checked n = s.n;
  // The tree size enters only the memory part below, while the work uses the larger count of
  // recursive calls.
  const Checked work = n * b + Checked(s.m) * c + Checked(250) * n * epochs * a +
                       Checked(250) * n * epochs * (Checked(negative) + 2) * Checked(*calls) +
                       Checked(250) * n;
  return finish({base_part(s), Checked(4) * n * f,
                 Checked(8) * (n * input_width + tree + n * f), Checked(32) * a, s.extra},
                work);
}

}  // namespace kw::algorithms
