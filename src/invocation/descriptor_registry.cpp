/*
 * Maps a verb and algorithm to the parameter names a descriptor may carry. A result pairs the
 * accepted names with an exact set, which is empty where a subset will do. The encoder tests names
 * one by one against the first and then compares the whole list with the second, so they work as a
 * filter and a completeness check. The names are views of string literals and outlive the call.
 */
#include "invocation/descriptor_registry.h"

#include <algorithm>
#include <set>

namespace kw::invocation {

namespace {

using Names = std::vector<std::string_view>;

bool among(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::ranges::find(names, name) != names.end();
}

// Works on a copy, so the caller's list keeps its order.
Names sorted(Names names) {
  std::ranges::sort(names);
  return names;
}

// Starts from three shared names and adds the rest by algorithm; the exact set stays empty.
// `astar` ends with k, via, directed, weight, source_uuid, target_uuid and heuristic, but `dfs`
// with just k, via, directed and source_uuid.
RegisteredNames paths_names(std::string_view a) {
  Names accepted = {"k", "via", "directed"};
  if (!among(a, {"bfs", "dfs", "min_cost_max_flow", "min_cost_max_flow_edges",
                 "transitive_closure"})) {
    accepted.push_back("weight");
  }
  // The tree algorithms take neither end point; two of the three accept a list of terminals
  // further down instead.
  const bool tree = among(a, {"gomory_hu_tree", "min_steiner_tree", "prize_collecting_steiner_tree"});
  if (!tree) accepted.push_back("source_uuid");
  if (!tree && !among(a, {"dijkstra_all_pairs", "floyd_warshall", "dfs", "random_walk",
                          "transitive_closure"})) {
    accepted.push_back("target_uuid");
  }
  if (a == "astar") accepted.push_back("heuristic");
  if (a == "random_walk") {
    accepted.push_back("seed");
    accepted.push_back("walk_length");
  }
  if (among(a, {"min_cost_max_flow", "min_cost_max_flow_edges"})) {
    accepted.push_back("cost_property");
    accepted.push_back("capacity_property");
  }
  if (among(a, {"min_steiner_tree", "prize_collecting_steiner_tree"})) {
    accepted.push_back("terminal_uuids");
  }
  if (a == "prize_collecting_steiner_tree") accepted.push_back("prize_property");
  return {accepted, {}};
}

RegisteredNames analyze_names(std::string_view a) {
  Names all;
  if (a == "node2vec") {
    all = {"dimensions", "directed", "epochs", "label", "learning_rate", "negative_samples", "p",
           "q", "seed", "via", "walk_length", "walks_per_node", "weight", "window_size"};
  } else if (a == "graphsage") {
    all = {"aggregator", "dimensions", "directed", "epochs", "feature_properties",
           "hidden_dimensions", "label", "layers", "learning_rate", "negative_samples",
           "sample_sizes", "seed", "via", "weight"};
  } else if (a == "fast_random_projection") {
    all = {"dimensions", "directed", "feature_properties", "feature_weight",
           "iteration_weights", "label", "normalization_strength", "seed", "via", "weight"};
  } else if (a == "hashgnn") {
    all = {"dimensions", "directed", "embedding_density", "heterogeneous", "iterations", "label",
           "node_type_property", "relationship_type_property", "seed", "via", "weight"};
  }
  // A filled list means one of the four algorithms above, which need every name they accept. The
  // others go on to the optional names below.
  if (!all.empty()) return {all, sorted(all)};
  Names accepted = {"label", "via", "directed"};
  if (a == "minimum_k_spanning_tree") accepted.push_back("k");
  if (among(a, {"minimum_spanning_tree", "maximum_spanning_tree", "minimum_k_spanning_tree",
                "dag_longest_path_weighted", "max_weight_matching", "conductance",
                "modularity"})) {
    accepted.push_back("weight");
  }
  if (among(a, {"max_bipartite_matching", "conductance", "modularity"})) {
    accepted.push_back("partition_property");
  }
  return {accepted, {}};
}

}  // namespace

RegisteredNames registered_parameter_names(AlgorithmId id) {
  const std::string_view a = algorithm_name(id);
  switch (id.family) {
    case AlgorithmFamily::kRank:
      return {{"label", "via", "directed"}, {"directed", "label", "via"}};
    case AlgorithmFamily::kCluster: {
      const Names accepted = {"label", "via", "directed", "vector_property"};
      if (among(a, {"hdbscan", "k_means"})) {
        // `via` is accepted but not in the exact set, so passing it fails the comparison of the
        // whole set, not the test for registered names.
        return {accepted, {"directed", "label", "vector_property"}};
      }
      return {accepted, {"directed", "label", "via"}};
    }
    case AlgorithmFamily::kSimilar: {
      const Names accepted = {"label", "via", "k", "vector_property"};
      if (among(a, {"node_similarity", "filtered_node_similarity"})) {
        return {accepted, {"k", "label", "via"}};
      }
      if (among(a, {"knn", "cosine"})) return {accepted, {"k", "label", "vector_property"}};
      // Exact lists written out here must be kept in sorted order by hand, because the encoder
      // compares position by position: `vector_property` comes before `via`.
      if (a == "filtered_knn") return {accepted, {"k", "label", "vector_property", "via"}};
      return {accepted, {}};
    }
    case AlgorithmFamily::kPaths:
      return paths_names(a);
    case AlgorithmFamily::kAnalyze:
      return analyze_names(a);
  }
  return {};
}

}  // namespace kw::invocation
