/*
 * Fixed compile-time tables give the analyze algorithms their names, their index constants and
 * their option rules. The three are tied together by position alone: a constant from
 * `analyze_index` picks the entry at that place in the name table and, below 29, in the rule
 * table. The name table holds 33 entries and the rule table 29, so the last four names have no
 * rule. A member added, removed or moved in one table has to change in the others too, since the
 * compiler checks the lengths but not the order.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kw::algorithms {

// The analyze family's name table, by catalogue index.
inline constexpr std::array<std::string_view, 33> kAnalyzeAlgorithmNames = {
    "minimum_spanning_tree", "maximum_spanning_tree", "minimum_k_spanning_tree",
    "topological_sort",      "is_dag",                "find_cycles",
    "dag_longest_path",      "dag_longest_path_weighted", "node_coloring",
    "edge_coloring",         "chromatic_number",      "k1_coloring",
    "max_weight_matching",   "max_cardinality_matching", "max_bipartite_matching",
    "euler_circuit",         "euler_path",            "has_euler_circuit",
    "has_euler_path",        "is_planar",             "articulation_points",
    "bridges",               "triangle_count",        "conductance",
    "modularity",            "transitivity",          "triad_census",
    "dyad_census",           "count_automorphisms",   "node2vec",
    "graphsage",             "fast_random_projection", "hashgnn",
};

// The catalogue name of an analyze algorithm; an index past the table has none.
constexpr std::string_view analyze_algorithm_name(uint8_t index) {
  // The returned view points at a string literal, so it stays valid for the whole run. Index 32
  // gives "hashgnn"; 33 to 255 give an empty view instead of reading past the array.
  return index < kAnalyzeAlgorithmNames.size() ? kAnalyzeAlgorithmNames[index] : std::string_view();
}

namespace analyze_index {
// These values are positions, not free identifiers. For example, 5 selects "find_cycles" in the
// name table and the sixth rule, which takes either direction and refuses a weight.
inline constexpr uint8_t kMinimumSpanningTree = 0;
inline constexpr uint8_t kMaximumSpanningTree = 1;
// The one index for which `check_analyze_options` accepts `k`; it fills in 1 when the request
// leaves it out.
inline constexpr uint8_t kMinimumKSpanningTree = 2;
inline constexpr uint8_t kTopologicalSort = 3;
inline constexpr uint8_t kIsDag = 4;
inline constexpr uint8_t kFindCycles = 5;
inline constexpr uint8_t kDagLongestPath = 6;
// The sole member whose rule is `kRequired`, so a request for it without a weight property fails.
inline constexpr uint8_t kDagLongestPathWeighted = 7;
inline constexpr uint8_t kNodeColoring = 8;
inline constexpr uint8_t kEdgeColoring = 9;
inline constexpr uint8_t kChromaticNumber = 10;
inline constexpr uint8_t kK1Coloring = 11;
inline constexpr uint8_t kMaxWeightMatching = 12;
inline constexpr uint8_t kMaxCardinalityMatching = 13;
// A partition property is optional here, but must not be empty when given.
inline constexpr uint8_t kMaxBipartiteMatching = 14;
inline constexpr uint8_t kEulerCircuit = 15;
inline constexpr uint8_t kEulerPath = 16;
inline constexpr uint8_t kHasEulerCircuit = 17;
inline constexpr uint8_t kHasEulerPath = 18;
inline constexpr uint8_t kIsPlanar = 19;
inline constexpr uint8_t kArticulationPoints = 20;
inline constexpr uint8_t kBridges = 21;
inline constexpr uint8_t kTriangleCount = 22;
// This member and modularity cannot run without a partition property; their rules below say
// nothing of it, as the switch in `check_analyze_options` handles it.
inline constexpr uint8_t kConductance = 23;
inline constexpr uint8_t kModularity = 24;
inline constexpr uint8_t kTransitivity = 25;
inline constexpr uint8_t kTriadCensus = 26;
inline constexpr uint8_t kDyadCensus = 27;
inline constexpr uint8_t kCountAutomorphisms = 28;
// Equal to the length of the rule table, so `check_analyze_options` refuses this index and those
// above it as unknown, although 29 to 32 still have names.
inline constexpr uint8_t kFirstEmbedding = 29;
inline constexpr uint8_t kGraphSage = 30;
}  // namespace analyze_index

// Which `directed` values a member runs with.
enum class AnalyzeDirection : uint8_t { kUndirected, kDirected, kEither };
// `kRefused` fails a request that names a weight property, `kRequired` fails one that does not,
// and `kOptional` lets both through.
enum class AnalyzeWeight : uint8_t { kRefused, kOptional, kRequired };

// Holds just the two checks that follow one pattern across the members; the limits on `k` and on
// the partition property depend on single indexes and are coded in `check_analyze_options`.
struct AnalyzeOptionRule {
  AnalyzeDirection direction;
  AnalyzeWeight weight;
};

// The option rules of the 29 registry members, by catalogue index.
inline constexpr std::array<AnalyzeOptionRule, 29> kAnalyzeOptionRules = {{
    {AnalyzeDirection::kUndirected, AnalyzeWeight::kOptional},  // minimum_spanning_tree
    {AnalyzeDirection::kUndirected, AnalyzeWeight::kOptional},  // maximum_spanning_tree
    {AnalyzeDirection::kUndirected, AnalyzeWeight::kOptional},  // minimum_k_spanning_tree
    {AnalyzeDirection::kDirected, AnalyzeWeight::kRefused},     // topological_sort
    {AnalyzeDirection::kEither, AnalyzeWeight::kRefused},       // is_dag
    {AnalyzeDirection::kEither, AnalyzeWeight::kRefused},       // find_cycles
    {AnalyzeDirection::kDirected, AnalyzeWeight::kRefused},     // dag_longest_path
    {AnalyzeDirection::kDirected, AnalyzeWeight::kRequired},    // dag_longest_path_weighted
    {AnalyzeDirection::kUndirected, AnalyzeWeight::kRefused},   // node_coloring
    {AnalyzeDirection::kUndirected, AnalyzeWeight::kRefused},   // edge_coloring
    {AnalyzeDirection::kUndirected, AnalyzeWeight::kRefused},   // chromatic_number
    {AnalyzeDirection::kUndirected, AnalyzeWeight::kRefused},   // k1_coloring
    {AnalyzeDirection::kUndirected, AnalyzeWeight::kOptional},  // max_weight_matching
    {AnalyzeDirection::kUndirected, AnalyzeWeight::kRefused},   // max_cardinality_matching
    {AnalyzeDirection::kUndirected, AnalyzeWeight::kRefused},   // max_bipartite_matching
    {AnalyzeDirection::kEither, AnalyzeWeight::kRefused},       // euler_circuit
    {AnalyzeDirection::kEither, AnalyzeWeight::kRefused},       // euler_path
    {AnalyzeDirection::kEither, AnalyzeWeight::kRefused},       // has_euler_circuit
    {AnalyzeDirection::kEither, AnalyzeWeight::kRefused},       // has_euler_path
    {AnalyzeDirection::kUndirected, AnalyzeWeight::kRefused},   // is_planar
    {AnalyzeDirection::kUndirected, AnalyzeWeight::kRefused},   // articulation_points
    {AnalyzeDirection::kUndirected, AnalyzeWeight::kRefused},   // bridges
    {AnalyzeDirection::kUndirected, AnalyzeWeight::kRefused},   // triangle_count
    {AnalyzeDirection::kUndirected, AnalyzeWeight::kOptional},  // conductance
    {AnalyzeDirection::kUndirected, AnalyzeWeight::kOptional},  // modularity
    {AnalyzeDirection::kUndirected, AnalyzeWeight::kRefused},   // transitivity
    {AnalyzeDirection::kDirected, AnalyzeWeight::kRefused},     // triad_census
    {AnalyzeDirection::kDirected, AnalyzeWeight::kRefused},     // dyad_census
    {AnalyzeDirection::kEither, AnalyzeWeight::kRefused},       // count_automorphisms
}};

}  // namespace kw::algorithms
