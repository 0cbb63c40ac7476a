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
  return index < kAnalyzeAlgorithmNames.size() ? kAnalyzeAlgorithmNames[index] : std::string_view();
}

}  // namespace kw::algorithms
