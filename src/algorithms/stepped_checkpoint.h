// The step counters of the analyze bodies: a checkpoint every `stride` steps, the cancel flag
// read in between where a body asks for it.
#pragma once

#include <cstdint>

#include "algorithms/algorithm_registry.h"

namespace kw::algorithms {

class SteppedCheckpoint final {
 public:
  SteppedCheckpoint(const AlgorithmExecutionContext& context, uint64_t stride)
      : context_(context), stride_(stride) {}

  // Checkpoint before steps 0, stride, 2 * stride ...; nothing else is read.
  AlgoStatus before() {
    if (count_ % stride_ == 0) {
      if (auto st = context_.checkpoint(); !st) return st;
    }
    advance();
    return {};
  }

  // Count the step, then checkpoint when the count (from 1) is a multiple of the stride and
  // read the cancel flag otherwise.
  AlgoStatus after() {
    advance();
    if (count_ % stride_ == 0) return context_.checkpoint();
    if (context_.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
    return {};
  }

  uint64_t count() const { return count_; }

 private:
  void advance() {
    if (count_ != UINT64_MAX) ++count_;
  }

  const AlgorithmExecutionContext& context_;
  uint64_t stride_;
  uint64_t count_ = 0;
};

inline constexpr uint64_t kStride4096 = 4096;
inline constexpr uint64_t kStride16384 = 16384;

}  // namespace kw::algorithms
