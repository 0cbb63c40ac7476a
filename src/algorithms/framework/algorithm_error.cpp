/*
 * Builds the errors that algorithms return and renders them as text. Each factory sets a kind and
 * just the fields which that kind's message needs, and the switch in body() reads them back by
 * kind. Several kinds share the same fields with different meanings, so a factory and its case
 * have to change together. An iteration-limit error can gain a leading sentence about the graph
 * through met_on(), which fmt() puts in front of the body. The conversion to KwError goes through
 * fmt() and so carries that sentence too.
 */
#include "algorithms/framework/algorithm_error.h"

#include "algorithms/framework/message_format.h"

namespace kw::algorithms {

namespace {

// The runtime's name in the capability and execution-failure texts.
constexpr std::string_view kLanguage = "C++";

}  // namespace

// The id text goes into text_, the field that also carries option messages, partitions and failure
// messages for other kinds.
AlgorithmError AlgorithmError::capability_unavailable(std::string id_text) {
  AlgorithmError e(Kind::kCapabilityUnavailable);
  e.text_ = std::move(id_text);
  return e;
}

AlgorithmError AlgorithmError::duplicate_capability(std::string id_text) {
  AlgorithmError e(Kind::kDuplicateCapability);
  e.text_ = std::move(id_text);
  return e;
}

AlgorithmError AlgorithmError::cancelled() { return AlgorithmError(Kind::kCancelled); }

// Generates one factory per counted limit. They differ only in the kind; the observed count and
// the limit share the same two fields, which body() prints in that order.
#define KW_COUNTED(fn, kind)                                               \
  AlgorithmError AlgorithmError::fn(uint64_t observed, uint64_t limit) {   \
    AlgorithmError e(Kind::kind);                                          \
    e.observed_ = observed;                                                \
    e.limit_ = limit;                                                      \
    return e;                                                              \
  }
KW_COUNTED(node_limit_exceeded, kNodeLimitExceeded)
KW_COUNTED(edge_limit_exceeded, kEdgeLimitExceeded)
KW_COUNTED(output_row_limit_exceeded, kOutputRowLimitExceeded)
KW_COUNTED(iteration_limit_exceeded, kIterationLimitExceeded)
KW_COUNTED(state_space_limit_exceeded, kStateSpaceLimitExceeded)
KW_COUNTED(automorphism_state_limit_exceeded, kAutomorphismStateLimitExceeded)
#undef KW_COUNTED

AlgorithmError AlgorithmError::state_space_counter_overflow() {
  return AlgorithmError(Kind::kStateSpaceCounterOverflow);
}

AlgorithmError AlgorithmError::invalid_option(std::string_view algorithm, std::string_view option,
                                              std::string_view message) {
  AlgorithmError e(Kind::kInvalidOption);
  e.algorithm_ = algorithm;
  e.option_ = option;
  e.text_ = std::string(message);
  return e;
}

// The required minimum is stored in limit_, although it is a lower bound here. With 1 observed and
// 2 required, the message asks for at least 2 distinct terminals and reports 1 observed.
AlgorithmError AlgorithmError::too_few_terminals(uint64_t observed, uint64_t required,
                                                 std::string_view algorithm) {
  AlgorithmError e(Kind::kTooFewTerminals);
  e.observed_ = observed;
  e.limit_ = required;
  e.algorithm_ = algorithm;
  return e;
}

// The raw 16 bytes are kept and turned into text only when the message is rendered.
AlgorithmError AlgorithmError::terminal_outside_graph(const std::array<uint8_t, 16>& terminal) {
  AlgorithmError e(Kind::kTerminalOutsideGraph);
  e.terminal_ = terminal;
  return e;
}

// The number of iterations run goes into observed_, and no limit is recorded. The directed flag
// affects only the message, where it adds a hint.
AlgorithmError AlgorithmError::not_converged(std::string_view algorithm, uint64_t iterations,
                                             bool directed) {
  AlgorithmError e(Kind::kNotConverged);
  e.algorithm_ = algorithm;
  e.observed_ = iterations;
  e.directed_ = directed;
  return e;
}

AlgorithmError AlgorithmError::execution_failed(std::string message) {
  AlgorithmError e(Kind::kExecutionFailed);
  e.text_ = std::move(message);
  return e;
}

// The partition arrives already formatted as text and is inserted into the message as it is.
AlgorithmError AlgorithmError::conductance_undefined(std::string partition) {
  AlgorithmError e(Kind::kConductanceUndefined);
  e.text_ = std::move(partition);
  return e;
}

AlgorithmError AlgorithmError::modularity_undefined() {
  return AlgorithmError(Kind::kModularityUndefined);
}
AlgorithmError AlgorithmError::automorphism_count_overflow() {
  return AlgorithmError(Kind::kAutomorphismCountOverflow);
}
AlgorithmError AlgorithmError::euler_circuit_undefined() {
  return AlgorithmError(Kind::kEulerCircuitUndefined);
}
AlgorithmError AlgorithmError::euler_path_undefined() {
  return AlgorithmError(Kind::kEulerPathUndefined);
}

// Works on an expiring error, so callers must move a named one into the call. Only an
// iteration-limit error without a lead is changed; any other kind passes through as it came.
// Because the lead is set once, the first caller to name its algorithm and graph size wins, and
// outer callers can apply this again without stacking sentences.
AlgorithmError AlgorithmError::met_on(std::string_view algorithm, uint64_t nodes,
                                      uint64_t entries) && {
  if (kind_ == Kind::kIterationLimitExceeded && lead_.empty()) {
    lead_ = format_message(
        "{} spent its whole budget of {} iteration units on a graph of {} nodes and {} adjacency "
        "entries (the README's Limits give the graph sizes each algorithm reaches): ",
        algorithm, limit_, nodes, entries);
  }
  return std::move(*this);
}

// The lead is empty unless met_on() filled it, and it ends in a colon and a space, so the two
// parts join without a separator here.
std::string AlgorithmError::fmt() const { return lead_ + body(); }

// The cases have no default, so a compiler that checks enum switches can point out a new kind that
// has no message.
std::string AlgorithmError::body() const {
  switch (kind_) {
    case Kind::kCapabilityUnavailable:
      return format_message("{} algorithm capability is unavailable: {}", kLanguage, text_);
    case Kind::kDuplicateCapability:
      return format_message("duplicate {} algorithm capability: {}", kLanguage, text_);
    case Kind::kCancelled:
      return "algorithm execution cancelled";
    case Kind::kNodeLimitExceeded:
      return format_message("algorithm node limit exceeded: observed {}, limit {}", observed_, limit_);
    case Kind::kEdgeLimitExceeded:
      return format_message("algorithm edge limit exceeded: observed {}, limit {}", observed_, limit_);
    case Kind::kOutputRowLimitExceeded:
      return format_message("algorithm output row limit exceeded: observed {}, limit {}", observed_,
                         limit_);
    case Kind::kIterationLimitExceeded:
      return format_message("algorithm iteration limit exceeded: observed {}, limit {}", observed_,
                         limit_);
    case Kind::kStateSpaceLimitExceeded:
      return format_message("algorithm state-space limit exceeded: observed {}, limit {}", observed_,
                         limit_);
    case Kind::kStateSpaceCounterOverflow:
      return "algorithm state-space counter exceeds UInt64 range";
    case Kind::kInvalidOption:
      return format_message("{} invalid option {}: {}", algorithm_, option_, text_);
    // The arguments run in the opposite order to the limit messages: the requirement comes first,
    // then what was observed.
    case Kind::kTooFewTerminals:
      return format_message("{} requires at least {} distinct terminals; observed {}", algorithm_,
                         limit_, observed_);
    // Bytes are written as decimal numbers, not as a hyphenated UUID, so a terminal starting with
    // the bytes 0x00, 0x11, 0xff reads [0, 17, 255, and so on.
    case Kind::kTerminalOutsideGraph: {
      std::string bytes;
      for (size_t i = 0; i < terminal_.size(); ++i) {
        if (i > 0) bytes += ", ";
        bytes += std::to_string(terminal_[i]);
      }
      return format_message("Steiner terminal [{}] is outside the selected graph", bytes);
    }
    case Kind::kNotConverged: {
      std::string text =
          format_message("{} did not converge after {} iterations", algorithm_, observed_);
      // An iteration that creeps on a directed graph (an acyclic one above all) mostly settles
      // on the graph read undirected.
      if (directed_) text += "; try directed=False, which reads the graph undirected";
      return text;
    }
    case Kind::kExecutionFailed:
      return format_message("{} algorithm execution failed: {}", kLanguage, text_);
    case Kind::kConductanceUndefined:
      return format_message("conductance is undefined for partition {}: denominator volume is zero",
                         text_);
    case Kind::kModularityUndefined:
      return "modularity is undefined: total edge weight is zero";
    case Kind::kAutomorphismCountOverflow:
      return "automorphism count exceeds UInt64 range";
    // Has its own wording instead of the shared limit phrase, because the count is one of
    // search-state entries.
    case Kind::kAutomorphismStateLimitExceeded:
      return format_message(
          "automorphism count search-state limit exceeded: observed {} entries, limit {}",
          observed_, limit_);
    case Kind::kEulerCircuitUndefined:
      return "Euler circuit is undefined for the selected graph";
    case Kind::kEulerPathUndefined:
      return "Euler path is undefined for the selected graph";
  }
  // Reached only if kind_ holds a value that no case matches; the body is then empty.
  return {};
}

// The two capability kinds become validation errors. All others, including invalid options and
// cancellation, become execution errors, so past this point only the text tells those apart.
KwError AlgorithmError::to_kw_error() const {
  if (kind_ == Kind::kCapabilityUnavailable || kind_ == Kind::kDuplicateCapability) {
    return KwError::validation(fmt());
  }
  return KwError::execution(fmt());
}

// Shorthand for an execution failure. The message is copied into a string of its own, so the
// caller's buffer need not outlive the call.
AlgorithmError failed(std::string_view message) {
  return AlgorithmError::execution_failed(std::string(message));
}

// A free-function form of the member conversion, usable where a plain callable is wanted.
KwError map_algorithm_error(AlgorithmError error) { return error.to_kw_error(); }

}  // namespace kw::algorithms
