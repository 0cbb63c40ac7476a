#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "contract/error.h"

namespace kw::algorithms {

// The one failure type of the algorithm framework: the registry, the limits and every
// algorithm body report through it.
class AlgorithmError final {
 public:
  enum class Kind : uint8_t {
    kCapabilityUnavailable,
    kDuplicateCapability,
    kCancelled,
    kNodeLimitExceeded,
    kEdgeLimitExceeded,
    kOutputRowLimitExceeded,
    kIterationLimitExceeded,
    kStateSpaceLimitExceeded,
    kStateSpaceCounterOverflow,
    kInvalidOption,
    kTooFewTerminals,
    kTerminalOutsideGraph,
    kNotConverged,
    kExecutionFailed,
    kConductanceUndefined,
    kModularityUndefined,
    kAutomorphismCountOverflow,
    kAutomorphismStateLimitExceeded,
    kEulerCircuitUndefined,
    kEulerPathUndefined,
  };

  static AlgorithmError capability_unavailable(std::string id_text);
  static AlgorithmError duplicate_capability(std::string id_text);
  static AlgorithmError cancelled();
  static AlgorithmError node_limit_exceeded(uint64_t observed, uint64_t limit);
  static AlgorithmError edge_limit_exceeded(uint64_t observed, uint64_t limit);
  static AlgorithmError output_row_limit_exceeded(uint64_t observed, uint64_t limit);
  static AlgorithmError iteration_limit_exceeded(uint64_t observed, uint64_t limit);
  static AlgorithmError state_space_limit_exceeded(uint64_t observed, uint64_t limit);
  static AlgorithmError state_space_counter_overflow();
  static AlgorithmError invalid_option(std::string_view algorithm, std::string_view option,
                                       std::string_view message);
  static AlgorithmError too_few_terminals(uint64_t observed, uint64_t required,
                                          std::string_view algorithm);
  static AlgorithmError terminal_outside_graph(const std::array<uint8_t, 16>& terminal);
  // `algorithm` is the name the caller chose it by (a literal); `directed` adds what a directed
  // projection can try instead.
  static AlgorithmError not_converged(std::string_view algorithm, uint64_t iterations,
                                      bool directed = false);
  static AlgorithmError execution_failed(std::string message);
  static AlgorithmError conductance_undefined(std::string partition);
  static AlgorithmError modularity_undefined();
  static AlgorithmError automorphism_count_overflow();
  static AlgorithmError automorphism_state_limit_exceeded(uint64_t observed, uint64_t limit);
  static AlgorithmError euler_circuit_undefined();
  static AlgorithmError euler_path_undefined();

  Kind kind() const { return kind_; }
  // The owned text of the variant (message, id text or partition); empty for the others.
  const std::string& message() const { return text_; }
  uint64_t observed() const { return observed_; }
  uint64_t limit() const { return limit_; }

  // The same error led by what the call met: which algorithm, on how large a graph, and where the
  // README gives the sizes it reaches. Only a spent iteration budget takes a lead.
  AlgorithmError met_on(std::string_view algorithm, uint64_t nodes, uint64_t entries) &&;

  // The variant's display text, the only rendering of the type.
  std::string fmt() const;
  KwError to_kw_error() const;

 private:
  explicit AlgorithmError(Kind kind) : kind_(kind) {}
  // The variant's own text, without the lead.
  std::string body() const;

  Kind kind_;
  std::string text_;
  std::string lead_;
  std::string_view algorithm_;
  std::string_view option_;
  uint64_t observed_ = 0;
  uint64_t limit_ = 0;
  bool directed_ = false;
  std::array<uint8_t, 16> terminal_{};
};

// Validation for the two capability variants, execution for every other; the message is the
// display text.
KwError map_algorithm_error(AlgorithmError error);

// The execution failure an algorithm body reports when its own invariants break.
AlgorithmError failed(std::string_view message);

}  // namespace kw::algorithms
