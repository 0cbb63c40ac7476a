/*
 * Maps algorithm names to compact ids and ids to the columns their results have. An AlgorithmId is
 * a family plus a position in that family's name table, and for the paths and analyze families the
 * same position selects the column shape. parse_algorithm turns a name into an id, which
 * algorithm_name and algorithm_output_columns then use as an unchecked index. An unknown name
 * yields an error text that catalogued_names_note can later recognise and answer with the family's
 * full list.
 */
#include "contract/algorithm_catalog.h"

#include <array>

namespace kw {

namespace {

using K = OutputColumnKind;

// Shared by parse_algorithm, which ends its error with this text, and catalogued_names_note, which
// looks for it, so the two stay in step when the wording changes.
constexpr std::string_view kUnknownNameTail = "; use a catalogued `by=` value";

// A name's position is its id index, so inserting or reordering entries renumbers the ones after
// it. The declared size must equal the number of names: a larger one would pad the table with
// empty strings, which an empty name would match.
constexpr std::array<std::string_view, 18> kRankNames = {
    "pagerank",
    "betweenness",
    "closeness",
    "harmonic_closeness",
    "degree",
    "eigenvector",
    "article_rank",
    "hits_hub",
    "hits_authority",
    "celf",
    "clustering_coefficient",
    "triangles",
    "k_core",
    "preferential_attachment",
    "adamic_adar",
    "common_neighbors",
    "resource_allocation",
    "total_neighbors",
};
// The order here is free of any shape table, since every cluster algorithm returns the same
// columns, but it still fixes the id indexes.
constexpr std::array<std::string_view, 18> kClusterNames = {
    "louvain",
    "leiden",
    "label_propagation",
    "speaker_listener",
    "girvan_newman",
    "modularity_optimization",
    "fastgreedy",
    "infomap",
    "leading_eigenvector",
    "walktrap",
    "spinglass",
    "hdbscan",
    "k_means",
    "approximate_max_k_cut",
    "components",
    "strongly_connected",
    "biconnected",
    "k_core_decomposition",
};
constexpr std::array<std::string_view, 5> kSimilarNames = {
    "node_similarity",
    "knn",
    "filtered_knn",
    "filtered_node_similarity",
    "cosine",
};
// Runs parallel to kPathsShapes: a name added here needs its shape at the same position there. For
// example, `yens` is at index 7, where kPathsShapes holds kColumns1, the shape with a `rank`
// column.
constexpr std::array<std::string_view, 20> kPathsNames = {
    "bfs",
    "dijkstra",
    "dijkstra_all_pairs",
    "astar",
    "bellman_ford",
    "floyd_warshall",
    "delta_stepping",
    "yens",
    "max_flow",
    "max_flow_edges",
    "min_cut",
    "min_cut_edges",
    "min_cost_max_flow",
    "min_cost_max_flow_edges",
    "gomory_hu_tree",
    "min_steiner_tree",
    "prize_collecting_steiner_tree",
    "dfs",
    "random_walk",
    "transitive_closure",
};
// Runs parallel to kAnalyzeShapes in the same way. `conductance` is at index 23, where that table
// holds kColumns29.
constexpr std::array<std::string_view, 33> kAnalyzeNames = {
    "minimum_spanning_tree",
    "maximum_spanning_tree",
    "minimum_k_spanning_tree",
    "topological_sort",
    "is_dag",
    "find_cycles",
    "dag_longest_path",
    "dag_longest_path_weighted",
    "node_coloring",
    "edge_coloring",
    "chromatic_number",
    "k1_coloring",
    "max_weight_matching",
    "max_cardinality_matching",
    "max_bipartite_matching",
    "euler_circuit",
    "euler_path",
    "has_euler_circuit",
    "has_euler_path",
    "is_planar",
    "articulation_points",
    "bridges",
    "triangle_count",
    "conductance",
    "modularity",
    "transitivity",
    "triad_census",
    "dyad_census",
    "count_automorphisms",
    "node2vec",
    "graphsage",
    "fast_random_projection",
    "hashgnn",
};

// These column arrays have static storage, so the spans handed out in an OutputShape stay valid
// for the whole run of the program. Each entry gives the name, the kind and whether the value may
// be null.
constexpr OutputColumn kRankColumns[] = {{"node_uuid", K::kUuid, false}, {"score", K::kReal, false}};
constexpr OutputColumn kClusterColumns[] = {{"node_uuid", K::kUuid, false},
                                            {"community_id", K::kSignedId, false}};
// One row describes a pair of nodes, hence two uuid columns where the rank and cluster shapes have
// one.
constexpr OutputColumn kSimilarColumns[] = {{"node1_uuid", K::kUuid, false},
                                            {"node2_uuid", K::kUuid, false},
                                            {"similarity", K::kReal, false}};
// The numbered shapes are shared: algorithms with identical columns refer to the same array, so
// editing one changes each algorithm that lists it. This one serves the first seven path
// algorithms, `bfs` to `delta_stepping`.
constexpr OutputColumn kColumns0[] = {{"source_uuid", K::kUuid, false}, {"target_uuid", K::kUuid, false}, {"cost", K::kReal, false}, {"path", K::kUuidList, false}};
constexpr OutputColumn kColumns1[] = {{"source_uuid", K::kUuid, false}, {"target_uuid", K::kUuid, false}, {"rank", K::kUnsignedCount, false}, {"cost", K::kReal, false}, {"path", K::kUuidList, false}};
constexpr OutputColumn kColumns2[] = {{"source_uuid", K::kUuid, false}, {"sink_uuid", K::kUuid, false}, {"flow", K::kReal, false}};
constexpr OutputColumn kColumns3[] = {{"edge_uuid", K::kUuid, false}, {"source_uuid", K::kUuid, false}, {"target_uuid", K::kUuid, false}, {"flow", K::kReal, false}};
constexpr OutputColumn kColumns4[] = {{"source_uuid", K::kUuid, false}, {"sink_uuid", K::kUuid, false}, {"cut_value", K::kReal, false}};
constexpr OutputColumn kColumns5[] = {{"edge_uuid", K::kUuid, false}, {"source_uuid", K::kUuid, false}, {"target_uuid", K::kUuid, false}, {"capacity", K::kReal, false}};
constexpr OutputColumn kColumns6[] = {{"source_uuid", K::kUuid, false}, {"sink_uuid", K::kUuid, false}, {"flow", K::kReal, false}, {"cost", K::kReal, false}};
constexpr OutputColumn kColumns7[] = {{"edge_uuid", K::kUuid, false}, {"source_uuid", K::kUuid, false}, {"target_uuid", K::kUuid, false}, {"flow", K::kReal, false}, {"unit_cost", K::kReal, false}, {"flow_cost", K::kReal, false}};
constexpr OutputColumn kColumns8[] = {{"source_uuid", K::kUuid, false}, {"target_uuid", K::kUuid, false}, {"cut_value", K::kReal, false}};
// Serves both Steiner tree algorithms, at indexes 15 and 16.
constexpr OutputColumn kColumns9[] = {{"edge_uuid", K::kUuid, false}, {"source_uuid", K::kUuid, false}, {"target_uuid", K::kUuid, false}, {"weight", K::kReal, false}};
constexpr OutputColumn kColumns10[] = {{"node_uuid", K::kUuid, false}, {"depth", K::kUnsignedCount, false}, {"order", K::kUnsignedCount, false}};
constexpr OutputColumn kColumns11[] = {{"start_uuid", K::kUuid, false}, {"walk", K::kUuidList, false}};
constexpr OutputColumn kColumns12[] = {{"source_uuid", K::kUuid, false}, {"target_uuid", K::kUuid, false}};
// The only shape with a nullable column: `weight` may be null for the minimum and maximum spanning
// trees and for `max_weight_matching`. kColumns9 has the same names and kinds but a weight that is
// not nullable, so the two cannot be merged.
constexpr OutputColumn kColumns13[] = {{"edge_uuid", K::kUuid, false}, {"source_uuid", K::kUuid, false}, {"target_uuid", K::kUuid, false}, {"weight", K::kReal, true}};
constexpr OutputColumn kColumns14[] = {{"tree_id", K::kUnsignedCount, false}, {"edge_uuid", K::kUuid, false}, {"source_uuid", K::kUuid, false}, {"target_uuid", K::kUuid, false}, {"weight", K::kReal, false}};
constexpr OutputColumn kColumns15[] = {{"node_uuid", K::kUuid, false}, {"order", K::kUnsignedCount, false}};
constexpr OutputColumn kColumns16[] = {{"is_dag", K::kBool, false}};
constexpr OutputColumn kColumns17[] = {{"cycle", K::kUuidList, false}};
constexpr OutputColumn kColumns18[] = {{"cost", K::kReal, false}, {"path", K::kUuidList, false}};
constexpr OutputColumn kColumns19[] = {{"node_uuid", K::kUuid, false}, {"color", K::kUnsignedCount, false}};
constexpr OutputColumn kColumns20[] = {{"edge_uuid", K::kUuid, false}, {"color", K::kUnsignedCount, false}};
constexpr OutputColumn kColumns21[] = {{"chromatic_number", K::kUnsignedCount, false}};
// Used for both matchings without weights in their output, `max_cardinality_matching` and
// `max_bipartite_matching`, and also for `bridges`.
constexpr OutputColumn kColumns22[] = {{"edge_uuid", K::kUuid, false}, {"source_uuid", K::kUuid, false}, {"target_uuid", K::kUuid, false}};
constexpr OutputColumn kColumns23[] = {{"node_path", K::kUuidList, false}, {"edge_path", K::kUuidList, false}};
constexpr OutputColumn kColumns24[] = {{"has_euler_circuit", K::kBool, false}};
constexpr OutputColumn kColumns25[] = {{"has_euler_path", K::kBool, false}};
constexpr OutputColumn kColumns26[] = {{"is_planar", K::kBool, false}};
constexpr OutputColumn kColumns27[] = {{"node_uuid", K::kUuid, false}};
constexpr OutputColumn kColumns28[] = {{"triangle_count", K::kUnsignedCount, false}};
constexpr OutputColumn kColumns29[] = {{"partition_id", K::kText, false}, {"conductance", K::kReal, false}};
constexpr OutputColumn kColumns30[] = {{"modularity", K::kReal, false}};
constexpr OutputColumn kColumns31[] = {{"transitivity", K::kReal, false}};
constexpr OutputColumn kColumns32[] = {{"triad_type", K::kText, false}, {"count", K::kUnsignedCount, false}};
constexpr OutputColumn kColumns33[] = {{"dyad_type", K::kText, false}, {"count", K::kUnsignedCount, false}};
constexpr OutputColumn kColumns34[] = {{"count", K::kUnsignedCount, false}};
// The last four analyze algorithms, `node2vec` to `hashgnn`, share this shape.
constexpr OutputColumn kColumns35[] = {{"node_uuid", K::kUuid, false}, {"embedding", K::kVector, false}};
// Indexed by AlgorithmId::index, with one entry for each of the 20 names in kPathsNames. The
// array's size comes from its initialiser, so the compiler does not compare the two lengths.
constexpr std::span<const OutputColumn> kPathsShapes[] = {kColumns0, kColumns0, kColumns0, kColumns0, kColumns0, kColumns0, kColumns0, kColumns1, kColumns2, kColumns3, kColumns4, kColumns5, kColumns6, kColumns7, kColumns8, kColumns9, kColumns9, kColumns10, kColumns11, kColumns12};
// One entry for each of the 33 names in kAnalyzeNames, in the same order. A repeated shape must
// still be written out at each position, as with kColumns19 at index 8 for `node_coloring` and
// again at index 11 for `k1_coloring`.
constexpr std::span<const OutputColumn> kAnalyzeShapes[] = {kColumns13, kColumns13, kColumns14, kColumns15, kColumns16, kColumns17, kColumns18, kColumns18, kColumns19, kColumns20, kColumns21, kColumns19, kColumns13, kColumns22, kColumns22, kColumns23, kColumns23, kColumns24, kColumns25, kColumns26, kColumns27, kColumns22, kColumns28, kColumns29, kColumns30, kColumns31, kColumns32, kColumns33, kColumns34, kColumns35, kColumns35, kColumns35, kColumns35};

}  // namespace

// Indexes the table by the enum's numeric value, so the verbs must follow the declaration order of
// AlgorithmFamily, and a new family needs an entry here.
std::string_view family_verb(AlgorithmFamily family) {
  static constexpr std::array<std::string_view, 5> kVerbs = {"rank", "cluster", "similar", "paths",
                                                             "analyze"};
  return kVerbs[static_cast<size_t>(family)];
}

std::span<const std::string_view> family_algorithm_names(AlgorithmFamily family) {
  switch (family) {
    case AlgorithmFamily::kRank: return kRankNames;
    case AlgorithmFamily::kCluster: return kClusterNames;
    case AlgorithmFamily::kSimilar: return kSimilarNames;
    case AlgorithmFamily::kPaths: return kPathsNames;
    case AlgorithmFamily::kAnalyze: return kAnalyzeNames;
  }
  // Reached only by a value outside the enumerators; the empty span makes parse_algorithm report
  // an unknown name.
  return {};
}

// Compares names exactly, including case, in a linear scan. The position fits the uint8_t index
// because the largest table has 33 entries.
Result<AlgorithmId> parse_algorithm(AlgorithmFamily family, std::string_view name) {
  const auto names = family_algorithm_names(family);
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return AlgorithmId{family, static_cast<uint8_t>(i)};
  }
  // Accepts a second spelling for index 10, `clustering_coefficient` in kRankNames. The number
  // must follow that entry if it moves. algorithm_name returns the table's spelling for this id,
  // and the second one does not appear in the catalogued list.
  if (family == AlgorithmFamily::kRank && name == "local_clustering_coefficient") {
    return AlgorithmId{family, 10};
  }
  // For the rank family and `page_rank` the text is "unknown rank algorithm `page_rank`; use a
  // catalogued `by=` value". catalogued_names_note depends on this exact layout.
  return fail(KwError::validation("unknown " + std::string(family_verb(family)) + " algorithm `" +
                                  std::string(name) + "`" + std::string(kUnknownNameTail)));
}

// Works from the message text alone, so it needs the wording of parse_algorithm unaltered at both
// ends; a prefix or suffix added on the way gives nullopt.
std::optional<std::string> catalogued_names_note(std::string_view message) {
  if (!message.starts_with("unknown ") || !message.ends_with(kUnknownNameTail)) return std::nullopt;
  // Skips the 8 characters of "unknown ", so the rest begins with the verb.
  const std::string_view rest = message.substr(8);
  for (const auto family : {AlgorithmFamily::kRank, AlgorithmFamily::kCluster,
                            AlgorithmFamily::kSimilar, AlgorithmFamily::kPaths,
                            AlgorithmFamily::kAnalyze}) {
    const std::string_view verb = family_verb(family);
    // The verb must be followed directly by " algorithm `", so a longer word that merely begins
    // with a verb does not match.
    if (!rest.starts_with(verb) || !rest.substr(verb.size()).starts_with(" algorithm `")) continue;
    // A rank message gives "catalogued rank `by=` values: pagerank, betweenness, " and so on in
    // table order.
    std::string note = "catalogued " + std::string(verb) + " `by=` values: ";
    const auto names = family_algorithm_names(family);
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) note += ", ";
      note += names[i];
    }
    return note;
  }
  return std::nullopt;
}

// Requires an id whose index lies within its family's table, as those from parse_algorithm do; the
// span access has no bounds check.
std::string_view algorithm_name(AlgorithmId id) {
  return family_algorithm_names(id.family)[id.index];
}

// Like family_verb, relies on the table following the enum order: kReal, the eighth kind, has
// value 7 and gives "f64".
std::string_view canonical_kind_name(OutputColumnKind kind) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "fixed_size_binary_16", "list_fixed_size_binary_16", "list_float32", "utf8", "bool", "u64",
      "i64", "f64"};
  return kNames[static_cast<size_t>(kind)];
}

// The first three families have one shape each and ignore the index; the other two look it up and
// so need a valid one. The second member of each result is the family flag, set for rank and
// cluster only.
OutputShape algorithm_output_columns(AlgorithmId id) {
  switch (id.family) {
    case AlgorithmFamily::kRank: return {kRankColumns, true};
    case AlgorithmFamily::kCluster: return {kClusterColumns, true};
    case AlgorithmFamily::kSimilar: return {kSimilarColumns, false};
    case AlgorithmFamily::kPaths: return {kPathsShapes[id.index], false};
    case AlgorithmFamily::kAnalyze: return {kAnalyzeShapes[id.index], false};
  }
  return {};
}

}  // namespace kw
