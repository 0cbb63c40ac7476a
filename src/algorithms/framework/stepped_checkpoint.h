// The step counters of the analyze bodies: a checkpoint every `stride` steps, the cancel flag
// read in between where a body asks for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "algorithms/framework/algorithm_registry.h"

namespace kw::algorithms {

class SteppedCheckpoint final {
 public:
  SteppedCheckpoint(const AlgorithmExecutionContext& context, uint64_t stride)
      : context_(context), stride_(stride) {}

  // A counter that fails with `overflow` instead of passing the largest count, starting at
  // `start` (the largest count is out of reach of any graph; a test starts near it).
  SteppedCheckpoint(const AlgorithmExecutionContext& context, uint64_t stride,
                    std::string_view overflow, uint64_t start = 0)
      : context_(context), stride_(stride), count_(start), overflow_(overflow) {}

  // Checkpoint before steps 0, stride, 2 * stride ...; nothing else is read.
  AlgoStatus before() {
    if (auto st = check_overflow(); !st) return st;
    if (count_ % stride_ == 0) {
      if (auto st = context_.checkpoint(); !st) return st;
    }
    advance();
    return {};
  }

  // Count the step, then checkpoint when the count (from 1) is a multiple of the stride and
  // read the cancel flag otherwise.
  AlgoStatus after() {
    if (auto st = check_overflow(); !st) return st;
    advance();
    if (count_ % stride_ == 0) return context_.checkpoint();
    if (context_.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
    return {};
  }

  // `steps` calls of `after` at once: the same checkpoints, the same count, the cancel flag read
  // once. A body that knows its step total ahead charges it here and then runs unstepped.
  AlgoStatus after_n(uint64_t steps) {
    if (steps == 0) return {};
    if (count_ > UINT64_MAX - steps) {
      // Near the largest count, where the overflow failure or the saturation lies: step by step.
      for (uint64_t i = 0; i < steps; ++i) {
        if (auto st = after(); !st) return st;
      }
      return {};
    }
    if (context_.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
    while (steps > 0) {
      const uint64_t to_boundary = stride_ - count_ % stride_;
      if (steps < to_boundary) {
        count_ += steps;
        return {};
      }
      count_ += to_boundary;
      steps -= to_boundary;
      if (auto st = context_.checkpoint(); !st) return st;
    }
    return {};
  }

  uint64_t count() const { return count_; }

 private:
  AlgoStatus check_overflow() const {
    if (!overflow_.empty() && count_ == UINT64_MAX) {
      return std::unexpected(AlgorithmError::execution_failed(std::string(overflow_)));
    }
    return {};
  }

  void advance() {
    if (count_ != UINT64_MAX) ++count_;
  }

  const AlgorithmExecutionContext& context_;
  uint64_t stride_;
  uint64_t count_ = 0;
  std::string_view overflow_;
};

inline constexpr uint64_t kStride4096 = 4096;
inline constexpr uint64_t kStride16384 = 16384;

}  // namespace kw::algorithms
