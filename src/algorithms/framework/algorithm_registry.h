// The registry every analyst verb runs its algorithm through, with the per-call limits and work
// counters.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "algorithms/framework/algorithm_error.h"
#include "algorithms/framework/algorithm_output.h"
#include "contract/algorithm_catalog.h"
#include "contract/cancellation.h"

namespace kw::algorithms {

template <typename T>
using AlgoResult = std::expected<T, AlgorithmError>;
using AlgoStatus = AlgoResult<void>;

// The failure of a failed result, to return as the caller's own.
template <typename T>
std::unexpected<AlgorithmError> error_of(AlgoResult<T>&& r) {
  return std::unexpected(std::move(r).error());
}

// "{verb}.{name}", e.g. "paths.bfs".
std::string algorithm_id_text(AlgorithmId id);

// The engine's execution threads: the machine's cores.
size_t default_algorithm_threads();

struct AlgorithmLimits {
  uint64_t max_nodes = 10'000'000;
  uint64_t max_edges = 100'000'000;
  uint64_t max_output_rows = 10'000'000;
  // One budget per verb call, shared by every body that runs under it.
  uint64_t max_iterations = 10'000;
  uint64_t max_state_space = 10'000'000;
};

class AlgorithmExecutionContext final {
 public:
  // Without a flag of its own the context stops when the call that runs it is cancelled.
  explicit AlgorithmExecutionContext(
      AlgorithmLimits limits = {},
      std::shared_ptr<const std::atomic<bool>> cancelled = CallCancellationScope::current_flag())
      : cancelled_(std::move(cancelled)), limits_(limits) {}

  bool is_cancelled() const { return cancelled_->load(); }
  const AlgorithmLimits& limits() const { return limits_; }
  // Threads a multi-core body may use; its results are the same at every count.
  size_t threads() const { return threads_; }
  void set_threads(size_t threads) { threads_ = threads == 0 ? 1 : threads; }
  uint64_t iterations_used() const { return iterations_used_.load(); }
  uint64_t state_space_used() const { return state_space_used_.load(); }

  AlgoStatus checkpoint() const;
  AlgoStatus charge_state_space() const;

 private:
  std::shared_ptr<const std::atomic<bool>> cancelled_;
  AlgorithmLimits limits_;
  mutable std::atomic<uint64_t> iterations_used_{0};
  mutable std::atomic<uint64_t> state_space_used_{0};
  size_t threads_ = default_algorithm_threads();
};

// What the registry reads of a projection: the node count and every node's adjacency length.
class ProjectionShape {
 public:
  virtual ~ProjectionShape() = default;
  virtual uint64_t node_count() const = 0;
  // Sum of every node's adjacency length, saturating at the top of u64.
  virtual uint64_t adjacency_entry_count() const = 0;
};

class AlgorithmProjection;

// How an implementation is provided and which ordering contract its rows keep. The texts are
// static and the same across a family; only `id` differs.
struct AlgorithmCapability {
  std::string_view language;
  std::string_view implementation;
  std::string_view license;
  std::string_view maintainer;
  std::string_view audit;
  std::string_view dependency;
  std::string_view determinism;
  std::string_view platform;
  AlgorithmId id;
};

// The record every built-in implementation returns, with its family's ordering contract.
AlgorithmCapability built_in_capability(std::string_view determinism, AlgorithmId id);

class AlgorithmImplementation {
 public:
  virtual ~AlgorithmImplementation() = default;
  virtual AlgorithmCapability capability() const = 0;
  virtual AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                              const AlgorithmExecutionContext& context) const = 0;
};
using AlgorithmImplementationPtr = std::shared_ptr<const AlgorithmImplementation>;

struct AlgorithmIdHash {
  size_t operator()(AlgorithmId id) const {
    return (static_cast<size_t>(id.family) << 8) | id.index;
  }
};

using AlgorithmRun = std::function<AlgoResult<AlgorithmOutput>()>;

// `run` between the checks every run passes: cancellation and the node and edge limits over
// `shape` before it, the output row limit and cancellation after it. The registry runs its
// implementations through it; a member that reads something other than a projection (the
// stored rows' ends) runs its own body through it.
// A spent iteration budget names `id` and the size of `shape`.
AlgoResult<AlgorithmOutput> run_within_limits(AlgorithmId id, const ProjectionShape& shape,
                                              const AlgorithmExecutionContext& context,
                                              const AlgorithmRun& run);

class AlgorithmRegistry final {
 public:
  AlgoStatus register_implementation(AlgorithmImplementationPtr implementation);
  AlgoResult<AlgorithmOutput> execute(AlgorithmId id, const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const;
  // The registered implementation through `run_within_limits` over `shape`, which stands for
  // `projection` in the checks; `execute` is built on it.
  AlgoResult<AlgorithmOutput> execute_on(AlgorithmId id, const ProjectionShape& shape,
                                         const AlgorithmProjection& projection,
                                         const AlgorithmExecutionContext& context) const;

 private:
  std::unordered_map<AlgorithmId, AlgorithmImplementationPtr, AlgorithmIdHash> entries_;
};

}  // namespace kw::algorithms
