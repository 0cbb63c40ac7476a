/*
 * Refuses option combinations that a paths algorithm does not take, and fills in the defaults of a
 * random walk. validate_paths_options needs nothing but the options and two endpoint flags; it
 * ends by handing the flow properties and the heuristic to their own checks. Steiner terminals and
 * prizes pass through it unjudged and go to validate_steiner_options, which needs the projection's
 * node UUIDs and returns the terminals sorted and distinct. Checks return at the first failure, so
 * their order decides which message a caller with several mistakes gets.
 */
#include "algorithms/paths/paths_options.h"

#include <algorithm>

#include "algorithms/framework/result_order.h"
#include "algorithms/framework/selector_text.h"
#include "contract/algorithm_catalog.h"
#include "contract/hashing/fingerprint.h"
#include "storage/topology/file_stem.h"

namespace kw::algorithms {

namespace {

using A = PathsAlgorithm;

Status refuse(std::string message) { return fail(KwError::validation(std::move(message))); }

// The rest must bring its own leading space, since the parts are joined as they are: "dijkstra"
// and " k must be 1" give "dijkstra k must be 1".
std::string named(PathsAlgorithm algorithm, std::string_view rest) {
  return std::string(paths_algorithm_name(algorithm)) + std::string(rest);
}

bool is_steiner(A a) { return a == A::kMinSteinerTree || a == A::kPrizeCollectingSteinerTree; }

// An algorithm listed neither here nor in refuses_target may come with or without a target. A new
// enumerator falls to the default, so it is optional until it is added to one of the lists.
bool needs_target(A a) {
  switch (a) {
    case A::kAstar:
    case A::kYens:
    case A::kMaxFlow:
    case A::kMaxFlowEdges:
    case A::kMinCut:
    case A::kMinCutEdges:
    case A::kMinCostMaxFlow:
    case A::kMinCostMaxFlowEdges: return true;
    default: return false;
  }
}

// kRandomWalk and kGomoryHuTree are absent because validate_paths_options refuses their target in
// branches of its own.
bool refuses_target(A a) {
  return a == A::kDijkstraAllPairs || a == A::kFloydWarshall || a == A::kDfs ||
         a == A::kTransitiveClosure;
}

bool is_traversal(A a) { return a == A::kBfs || a == A::kDfs || a == A::kTransitiveClosure; }

}  // namespace

std::string_view paths_algorithm_name(PathsAlgorithm algorithm) {
  // The enumerator's number is the index looked up in the paths family, so the enum's values must
  // stay in step with the catalogue.
  return algorithm_name(AlgorithmId{AlgorithmFamily::kPaths, static_cast<uint8_t>(algorithm)});
}

bool is_min_cost_kind(PathsAlgorithm algorithm) {
  return algorithm == A::kMinCostMaxFlow || algorithm == A::kMinCostMaxFlowEdges;
}

bool is_invalid_paths_name(std::string_view text) { return is_invalid_selector_text(text); }

Status validate_paths_options(bool has_source, bool has_target, const PathsOptions& options) {
  const A a = options.algorithm;
  // The Steiner kinds skip this block: they work from terminals instead of a source, and their
  // terminals, prize property and direction are checked in validate_steiner_options.
  if (!is_steiner(a)) {
    // The Gomory-Hu tree is exempt here because it takes no endpoints, which its own branch below
    // enforces.
    if (a != A::kGomoryHuTree && !has_source) return refuse(named(a, " requires a source selector"));
    if (!options.terminal_uuids.empty()) return refuse(named(a, " does not accept terminal UUIDs"));
    if (options.prize_property) return refuse(named(a, " does not accept a prize property"));
    if (a == A::kGomoryHuTree) {
      if (has_source || has_target) {
        return refuse(named(a, " does not accept positional source or target selectors"));
      }
      if (options.directed) return refuse("gomory_hu_tree requires directed=false");
      has_target = false;
    }
  }
  // An absent selector counts as "*", which is let past the file stem test below because it names
  // no single relation.
  const std::string selector = options.via.value_or("*");
  // The selector names the relation's property table file: only a plain file stem may.
  if (is_invalid_paths_name(selector) ||
      (selector != "*" && !storage::is_plain_file_stem(selector))) {
    return refuse("invalid paths relationship selector " + quote_literal(selector));
  }
  // The default k of 1 passes for all algorithms, while 0 is refused here like any other value.
  // Yens and random walk check for 0 in their own branches.
  if (a != A::kYens && a != A::kRandomWalk && options.k != 1) return refuse(named(a, " k must be 1"));
  if (needs_target(a)) {
    if (!has_target) return refuse(named(a, " requires a target selector"));
    if (a == A::kYens && options.k == 0) return refuse("yens k must be at least 1");
  } else if (refuses_target(a)) {
    if (has_target) return refuse(named(a, " does not accept a target selector"));
  } else if (a == A::kRandomWalk) {
    if (has_target) return refuse("random_walk does not accept a target selector");
    if (options.k == 0) return refuse("random_walk k must be at least 1");
  }
  // Presence is tested, not the value: an explicit seed of 0 on another algorithm is refused as
  // well.
  if (a != A::kRandomWalk && (options.walk_length || options.seed)) {
    return refuse(named(a, " does not accept random-walk options"));
  }
  if (options.weight) {
    if (is_traversal(a)) return refuse(named(a, " does not accept an edge weight property"));
    if (is_invalid_paths_name(*options.weight)) {
      return refuse("invalid paths weight property " + quote_literal(*options.weight));
    }
  }
  // A weight on a min-cost kind gets past the block above if its name is well formed, and is
  // refused in this call.
  KW_TRY(validate_flow_properties(a, is_min_cost_kind(a), options.weight,
                                  options.capacity_property, options.cost_property));
  return validate_heuristic_option(a, options.heuristic);
}

// The caller states whether the algorithm is a min-cost kind; the algorithm itself serves just to
// name it in messages. A min-cost kind must have a cost property, may leave out the capacity
// property and may not have a weight. For other kinds the weight is not looked at here.
Status validate_flow_properties(PathsAlgorithm algorithm, bool min_cost_kind,
                                const std::optional<std::string>& weight,
                                const std::optional<std::string>& capacity_property,
                                const std::optional<std::string>& cost_property) {
  if (!min_cost_kind) {
    if (capacity_property || cost_property) {
      return refuse(named(algorithm, " does not accept min-cost flow properties"));
    }
    return {};
  }
  if (weight) return refuse(named(algorithm, " uses capacity_property and cost_property instead of weight"));
  if (!cost_property) return refuse(named(algorithm, " requires a cost_property"));
  if (capacity_property && is_invalid_paths_name(*capacity_property)) {
    return refuse("invalid paths capacity property " + quote_literal(*capacity_property));
  }
  if (is_invalid_paths_name(*cost_property)) {
    return refuse("invalid paths cost property " + quote_literal(*cost_property));
  }
  return {};
}

// The name is checked before the algorithm, so a malformed heuristic on dijkstra reports the bad
// name, not that dijkstra takes no heuristic.
Status validate_heuristic_option(PathsAlgorithm algorithm,
                                 const std::optional<std::string>& heuristic) {
  if (!heuristic) return {};
  if (is_invalid_paths_name(*heuristic)) {
    return refuse("invalid paths heuristic property " + quote_literal(*heuristic));
  }
  if (algorithm != A::kAstar) return refuse(named(algorithm, " does not accept a heuristic property"));
  return {};
}

// The endpoint flags are left unread. Failures here are AlgorithmError values, unlike the
// validation errors of the checks above, and cancellation is polled between the steps.
AlgoResult<SteinerTerminals> validate_steiner_options(SteinerKind kind, bool /*has_source*/,
                                                      bool /*has_target*/,
                                                      const PathsOptions& options,
                                                      const std::vector<UuidBytes>& node_uuids,
                                                      const AlgorithmExecutionContext& context) {
  const std::string_view name = kind == SteinerKind::kMinimum
                                    ? paths_algorithm_name(A::kMinSteinerTree)
                                    : paths_algorithm_name(A::kPrizeCollectingSteinerTree);
  if (options.directed) {
    return std::unexpected(AlgorithmError::invalid_option(name, "directed", "must be false"));
  }
  if (kind == SteinerKind::kMinimum && options.prize_property) {
    return std::unexpected(AlgorithmError::invalid_option(
        name, "prize_property", "belongs only to prize_collecting_steiner_tree"));
  }
  if (kind == SteinerKind::kPrizeCollecting && !options.prize_property) {
    return std::unexpected(AlgorithmError::invalid_option(
        name, "prize_property", "is required for prize_collecting_steiner_tree"));
  }
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  // Duplicates count towards this limit, because it is applied before they are removed. It also
  // bounds the reserve below.
  const uint64_t n = options.terminal_uuids.size();
  if (n > context.limits().max_state_space) {
    return std::unexpected(
        AlgorithmError::state_space_limit_exceeded(n, context.limits().max_state_space));
  }
  std::vector<UuidBytes> terminals;
  terminals.reserve(n);
  for (const auto& uuid : options.terminal_uuids) {
    if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
    terminals.push_back(uuid);
  }
  std::ranges::sort(terminals, [](const UuidBytes& a, const UuidBytes& b) {
    return compare_uuid(a, b) < 0;
  });
  // Needs the sort above, since unique drops only neighbouring equals. The count is taken
  // afterwards: a minimum tree given the same UUID twice has one terminal and fails, whereas a
  // prize-collecting tree accepts it.
  terminals.erase(std::unique(terminals.begin(), terminals.end()), terminals.end());
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  const uint64_t required = kind == SteinerKind::kMinimum ? 2 : 1;
  if (terminals.size() < required) {
    return std::unexpected(AlgorithmError::too_few_terminals(terminals.size(), required, name));
  }
  // A linear search assumes no order in node_uuids, at the cost of terminals times nodes.
  // Terminals are tried in ascending order, so the one reported as missing does not depend on the
  // order the caller gave.
  for (const auto& terminal : terminals) {
    if (std::ranges::find(node_uuids, terminal) == node_uuids.end()) {
      return std::unexpected(AlgorithmError::terminal_outside_graph(terminal));
    }
  }
  return SteinerTerminals{std::move(terminals), kind};
}

// Repeats the target and k checks of validate_paths_options, so it holds without that call having
// run first.
Result<RandomWalkOptions> resolve_random_walk_options(bool has_target, uint64_t k,
                                                      std::optional<uint64_t> walk_length,
                                                      std::optional<uint64_t> seed) {
  if (has_target) return fail(KwError::validation("random_walk does not accept a target selector"));
  if (k == 0) return fail(KwError::validation("random_walk k must be at least 1"));
  // Defaults replace absent values only: a walk_length given as 0 stays 0. The 10 and 0 match the
  // field defaults of RandomWalkOptions and should change with them.
  return RandomWalkOptions{k, walk_length.value_or(10), seed.value_or(0)};
}

}  // namespace kw::algorithms
