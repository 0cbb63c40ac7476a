/*
 * Runs registered algorithms by id between checks on cancellation, input size and output size, and
 * counts the work they do. execute forwards to execute_on, which wraps the lookup and the call in
 * run_within_limits. The implementation gets the same context, whose atomic counters it charges
 * through checkpoint and charge_state_space, so bodies sharing a context draw on one budget.
 */
#include "algorithms/framework/algorithm_registry.h"

#include "algorithms/projection/algorithm_projection.h"
#include "relational/config.h"

namespace kw::algorithms {

std::string algorithm_id_text(AlgorithmId id) {
  return std::string(family_verb(id.family)) + "." + std::string(algorithm_name(id));
}

size_t default_algorithm_threads() { return relational::default_thread_count(); }

// The record stores only a view of `determinism`, so the text behind it must outlive the record; a
// literal does.
AlgorithmCapability built_in_capability(std::string_view determinism, AlgorithmId id) {
  return AlgorithmCapability{
      .language = "c++",
      .implementation = "knotwright-exec built-in",
      .license = "LicenseRef-knotwright",
      .maintainer = "knotwright maintainers",
      .audit = "reviewed with the engine source; tested against independent implementations",
      .dependency = "no additional dependency",
      .determinism = determinism,
      .platform = "the engine's supported C++ build targets (Linux x86_64)",
      .id = id,
  };
}

AlgoStatus AlgorithmExecutionContext::checkpoint() const {
  if (is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  // fetch_add returns the value before the addition, hence the + 1. With a limit of 10000 the
  // 10000th call passes and the next fails. A failed call still counts, while a cancelled one does
  // not reach the counter.
  const uint64_t used = iterations_used_.fetch_add(1) + 1;
  if (used > limits_.max_iterations) {
    return std::unexpected(AlgorithmError::iteration_limit_exceeded(used, limits_.max_iterations));
  }
  return {};
}

// Unlike checkpoint, a refused charge leaves the counter alone. With a limit of 3, the third
// charge moves it from 2 to 3, and a fourth reports 4 observed while it stays at 3.
AlgoStatus AlgorithmExecutionContext::charge_state_space() const {
  uint64_t used = state_space_used_.load();
  while (true) {
    // Must precede the limit test, where used + 1 would wrap to 0 and pass.
    if (used == UINT64_MAX) return std::unexpected(AlgorithmError::state_space_counter_overflow());
    if (used + 1 > limits_.max_state_space) {
      return std::unexpected(
          AlgorithmError::state_space_limit_exceeded(used + 1, limits_.max_state_space));
    }
    // On failure the exchange loads the current value into `used`, so the next round tests both
    // bounds against it.
    if (state_space_used_.compare_exchange_weak(used, used + 1)) return {};
  }
}

AlgoStatus AlgorithmRegistry::register_implementation(AlgorithmImplementationPtr implementation) {
  // The id is copied out before the pointer is moved into the map. The pointer must not be null,
  // and a duplicate id leaves the first entry in place.
  const AlgorithmId id = implementation->capability().id;
  if (entries_.contains(id)) {
    return std::unexpected(AlgorithmError::duplicate_capability(algorithm_id_text(id)));
  }
  entries_.emplace(id, std::move(implementation));
  return {};
}

AlgoResult<AlgorithmOutput> run_within_limits(AlgorithmId id, const ProjectionShape& shape,
                                              const AlgorithmExecutionContext& context,
                                              const AlgorithmRun& run) {
  const auto& limits = context.limits();
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  const uint64_t nodes = shape.node_count();
  // A size equal to the limit passes, here and in the checks below.
  if (nodes > limits.max_nodes) {
    return std::unexpected(AlgorithmError::node_limit_exceeded(nodes, limits.max_nodes));
  }
  // Counts adjacency entries, so an edge listed under two nodes counts twice.
  const uint64_t edges = shape.adjacency_entry_count();
  if (edges > limits.max_edges) {
    return std::unexpected(AlgorithmError::edge_limit_exceeded(edges, limits.max_edges));
  }
  auto output = run();
  if (!output) {
    return std::unexpected(std::move(output).error().met_on(algorithm_name(id), nodes, edges));
  }
  const uint64_t rows = output->row_count();
  if (rows > limits.max_output_rows) {
    return std::unexpected(AlgorithmError::output_row_limit_exceeded(rows, limits.max_output_rows));
  }
  // Catches a cancellation the body did not notice: its finished output is dropped.
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  return output;
}

AlgoResult<AlgorithmOutput> AlgorithmRegistry::execute(
    AlgorithmId id, const AlgorithmProjection& projection,
    const AlgorithmExecutionContext& context) const {
  // The projection serves as its own shape, so the limits are measured on the very data the
  // algorithm reads.
  return execute_on(id, projection, projection, context);
}

AlgoResult<AlgorithmOutput> AlgorithmRegistry::execute_on(
    AlgorithmId id, const ProjectionShape& shape, const AlgorithmProjection& projection,
    const AlgorithmExecutionContext& context) const {
  return run_within_limits(id, shape, context, [&]() -> AlgoResult<AlgorithmOutput> {
    // The lookup happens inside the run, so an unregistered id is reported only after the
    // cancellation and size checks have passed.
    const auto found = entries_.find(id);
    if (found == entries_.end()) {
      return std::unexpected(AlgorithmError::capability_unavailable(algorithm_id_text(id)));
    }
    return found->second->execute(projection, context);
  });
}

}  // namespace kw::algorithms
