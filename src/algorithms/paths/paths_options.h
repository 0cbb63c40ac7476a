// The option record of the paths verb and the checks that refuse every combination an
// algorithm does not take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/framework/algorithm_output.h"
#include "algorithms/framework/algorithm_registry.h"
#include "contract/error.h"

namespace kw::algorithms {

// Paths catalogue indices.
enum class PathsAlgorithm : uint8_t {
  kBfs = 0,
  kDijkstra = 1,
  kDijkstraAllPairs = 2,
  kAstar = 3,
  kBellmanFord = 4,
  kFloydWarshall = 5,
  kDeltaStepping = 6,
  kYens = 7,
  kMaxFlow = 8,
  kMaxFlowEdges = 9,
  kMinCut = 10,
  kMinCutEdges = 11,
  kMinCostMaxFlow = 12,
  kMinCostMaxFlowEdges = 13,
  kGomoryHuTree = 14,
  kMinSteinerTree = 15,
  kPrizeCollectingSteinerTree = 16,
  kDfs = 17,
  kRandomWalk = 18,
  kTransitiveClosure = 19,
};

// The catalogue name, e.g. "dijkstra".
std::string_view paths_algorithm_name(PathsAlgorithm algorithm);

struct PathsOptions {
  PathsAlgorithm algorithm = PathsAlgorithm::kBfs;
  std::optional<std::string> via;
  bool directed = true;
  uint64_t k = 1;
  std::optional<std::string> weight;
  std::optional<std::string> capacity_property;
  std::optional<std::string> cost_property;
  std::optional<std::string> heuristic;
  std::optional<uint64_t> walk_length;
  std::optional<uint64_t> seed;
  std::vector<UuidBytes> terminal_uuids;
  std::optional<std::string> prize_property;
};

enum class SteinerKind : uint8_t { kMinimum, kPrizeCollecting };

struct SteinerTerminals {
  std::vector<UuidBytes> terminals;  // distinct, ascending by bytes
  SteinerKind kind = SteinerKind::kMinimum;
};

struct RandomWalkOptions {
  uint64_t k = 1;
  uint64_t walk_length = 10;
  uint64_t seed = 0;
};

bool is_min_cost_kind(PathsAlgorithm algorithm);

// Empty, surrounded by white space, or holding a control character.
bool is_invalid_paths_name(std::string_view text);

// Runs before any graph data is read; every failure is a Validation error.
Status validate_paths_options(bool has_source, bool has_target, const PathsOptions& options);
Status validate_flow_properties(PathsAlgorithm algorithm, bool min_cost_kind,
                                const std::optional<std::string>& weight,
                                const std::optional<std::string>& capacity_property,
                                const std::optional<std::string>& cost_property);
Status validate_heuristic_option(PathsAlgorithm algorithm,
                                 const std::optional<std::string>& heuristic);

// Runs once the projection exists: the terminals must be selected nodes.
AlgoResult<SteinerTerminals> validate_steiner_options(SteinerKind kind, bool has_source,
                                                      bool has_target, const PathsOptions& options,
                                                      const std::vector<UuidBytes>& node_uuids,
                                                      const AlgorithmExecutionContext& context);

Result<RandomWalkOptions> resolve_random_walk_options(bool has_target, uint64_t k,
                                                      std::optional<uint64_t> walk_length,
                                                      std::optional<uint64_t> seed);

}  // namespace kw::algorithms
