// Infomap: per weakly connected part, a greedy search of single-node moves and single best
// merges that lowers the two-level map equation.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "algorithms/cluster/cluster_family.h"
#include "algorithms/cluster/cluster_members.h"
#include "algorithms/cluster/cluster_partition.h"
#include "algorithms/cluster/infomap_bounds.h"
#include "algorithms/cluster/infomap_module_terms.h"

namespace kw::algorithms {

namespace {

// Larger than any node position, so a real option has the smaller key when it ties with staying
// put.
constexpr uint64_t kNoKey = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMaxFlowIterations = 1000;

using infomap_search::InfomapGraph;
using infomap_search::ModuleTerms;

using infomap_bounds::Bounded;
using infomap_bounds::entropy_term;
using infomap_bounds::kUnit;
using infomap_bounds::Verdict;

// Rows of `out` are ascending, without duplicates or self-loops. `link` joins both directions, so
// the components are the weakly connected parts, ordered by their smallest node.
AlgoResult<InfomapGraph> build_infomap_graph(const AlgorithmProjection& projection,
                                             const AlgorithmExecutionContext& context) {
  const uint64_t n = projection.nodes.size();
  InfomapGraph graph;
  graph.directed = projection.directed;
  graph.out.resize(n);
  graph.link.resize(n);
  uint64_t step = 0;
  const auto ascending_distinct = [](std::vector<uint64_t>& row) {
    std::ranges::sort(row);
    row.erase(std::unique(row.begin(), row.end()), row.end());
  };
  for (uint64_t i = 0; i < n; ++i) {
    for (const ProjectedEdge& entry : projection.neighbours_at(i)) {
      KW_TRY(cluster_step(context, step++));
      KW_ASSIGN_OR_RETURN(const uint64_t j, selected_target(projection, entry));
      if (j != i) graph.out[i].push_back(j);
    }
    ascending_distinct(graph.out[i]);
  }
  for (uint64_t i = 0; i < n; ++i) {
    for (const uint64_t j : graph.out[i]) {
      graph.link[i].push_back(j);
      graph.link[j].push_back(i);
    }
  }
  for (auto& row : graph.link) ascending_distinct(row);
  std::vector<uint8_t> visited(n, 0);
  for (uint64_t s = 0; s < n; ++s) {
    if (visited[s]) continue;
    // The list is its own queue: nodes leave it in the order they joined.
    std::vector<uint64_t> component = {s};
    visited[s] = 1;
    for (size_t head = 0; head < component.size(); ++head) {
      KW_TRY(cluster_step(context, step++));
      for (const uint64_t w : graph.link[component[head]]) {
        if (visited[w]) continue;
        visited[w] = 1;
        component.push_back(w);
      }
    }
    graph.components.push_back(std::move(component));
  }
  return graph;
}

// Fills `flow` for this component's nodes only. Undirected flow is the degree share: a path of
// three nodes gets 0.25, 0.5, 0.25. Directed flow is found by iterating a random walk with jumps
// until it settles. The component needs two or more nodes, or the undirected total would be zero.
AlgoStatus compute_flow(const InfomapGraph& graph, const std::vector<uint64_t>& component,
                        std::vector<double>& flow, const AlgorithmExecutionContext& context) {
  if (!graph.directed) {
    uint64_t entries = 0;
    for (const uint64_t v : component) entries += graph.out[v].size();
    KW_ASSIGN_OR_RETURN(const double total,
                        to_infomap_index(entries, "component edge-entry count"));
    for (const uint64_t v : component) {
      KW_ASSIGN_OR_RETURN(const double degree,
                          to_infomap_index(graph.out[v].size(), "node degree"));
      flow[v] = degree / total;
    }
    return {};
  }
  KW_ASSIGN_OR_RETURN(const double n, to_infomap_index(component.size(), "component node count"));
  for (const uint64_t v : component) flow[v] = 1.0 / n;
  std::vector<double> next(flow.size(), 0.0);
  for (uint64_t iteration = 1;; ++iteration) {
    KW_TRY(context.checkpoint());
    double dangling = 0.0;
    for (const uint64_t v : component) {
      if (graph.out[v].empty()) dangling += flow[v];
    }
    // The jump share plus what nodes without out-links pass on, spread evenly: with 4 nodes and
    // 0.2 of the flow on such nodes, this is 0.32, or 0.08 a node.
    const double base = 0.85 * dangling + 0.15;
    for (const uint64_t v : component) next[v] = base / n;
    for (const uint64_t v : component) {
      if (graph.out[v].empty()) continue;
      KW_ASSIGN_OR_RETURN(const double d, to_infomap_index(graph.out[v].size(), "node outdegree"));
      for (const uint64_t w : graph.out[v]) next[w] += flow[v] * 0.85 / d;
    }
    double change = 0.0;
    for (const uint64_t v : component) {
      change += std::fabs(next[v] - flow[v]);
      flow[v] = next[v];
    }
    // The new values are already in `flow`, so the caller gets the latest iterate. The test is on
    // the summed change over the component, not on single nodes.
    if (change <= 1e-12) return {};
    if (iteration >= kMaxFlowIterations) {
      return std::unexpected(
          AlgorithmError::not_converged("infomap", kMaxFlowIterations, graph.directed));
    }
  }
}

}  // namespace

// Computes the two-level codelength from scratch. The ordered maps fix the order of summation by
// module, so equal partitions with equal labels round alike. Two linked nodes give 1 bit in one
// module and 3 bits in two.
AlgoResult<double> infomap_codelength(const std::vector<uint64_t>& component,
                                      const InfomapGraphView& view,
                                      const std::vector<double>& flow,
                                      const std::vector<uint64_t>& module) {
  std::map<uint64_t, double> visit;
  std::map<uint64_t, uint64_t> members;
  std::map<uint64_t, double> exit;
  for (const uint64_t v : component) {
    visit[module[v]] += flow[v];
    members[module[v]] += 1;
    exit.try_emplace(module[v], 0.0);
  }
  KW_ASSIGN_OR_RETURN(const double n, to_infomap_index(component.size(), "component node count"));
  for (const uint64_t v : component) {
    const uint64_t m = module[v];
    uint64_t external = 0;
    for (const uint64_t w : (*view.out)[v]) {
      if (module[w] != m) ++external;
    }
    KW_ASSIGN_OR_RETURN(const double e, to_infomap_index(external, "external edge count"));
    KW_ASSIGN_OR_RETURN(const double outside,
                        to_infomap_index(component.size() - members[m],
                                         "outside-module node count"));
    // The chance that a step from v leaves its module. Without out-links it is the share of nodes
    // outside. Directed example: half the nodes outside and one of two links leaving give 0.5 *
    // 0.15 + 0.85 / 2 = 0.5. An undirected node uses its links alone.
    double x = outside / n;
    const uint64_t degree = (*view.out)[v].size();
    if (degree != 0) {
      if (view.directed) {
        KW_ASSIGN_OR_RETURN(const double d, to_infomap_index(degree, "node outdegree"));
        x = x * 0.15 + e * 0.85 / d;
      } else {
        KW_ASSIGN_OR_RETURN(const double d, to_infomap_index(degree, "node degree"));
        x = e / d;
      }
    }
    // Weighted by the node's flow, so `exit` is the rate at which the walk leaves the module.
    exit[m] += x * flow[v];
  }
  double q = 0.0;
  double s1 = 0.0;
  double s3 = 0.0;
  for (const auto& [m, value] : exit) {
    q += value;
    s1 += entropy_term(value);
    s3 += entropy_term(value + visit[m]);
  }
  double s2 = 0.0;
  for (const uint64_t v : component) s2 += entropy_term(flow[v]);
  const double length = ((entropy_term(q) - 2.0 * s1) - s2) + s3;
  if (!std::isfinite(length)) {
    return std::unexpected(AlgorithmError::execution_failed("Infomap codelength is not finite"));
  }
  return length;
}

namespace {

// Codelengths this close count as equal, so rounding noise cannot pass for an improvement.
constexpr double kTolerance = 1e-12;

// The search's choice rule: a clearly shorter codelength, or one within the tolerance with the
// smaller key.
bool better(double length, double best, bool smaller_key) {
  return length < best - kTolerance || (std::fabs(length - best) <= kTolerance && smaller_key);
}

// A node's move: the smallest index of the module it would join, and that module.
struct MoveOption {
  uint64_t key = kNoKey;
  uint64_t module = kNoKey;
  bool operator==(const MoveOption&) const = default;
};

// The best option so far, its codelength held as an interval until a comparison needs the
// value itself.
template <typename Option>
struct Choice {
  Bounded length;
  // When true, both ends of `length` are the computed value, which is why `lo` can be read as the
  // codelength.
  bool exact = false;
  Option option;
};

// Takes `option` (whose codelength lies in `estimate`; `smaller`: its key is below the best's)
// as the best when the choice rule would on the exact codelengths, computing those with
// `exact_of` only when the intervals leave the rule open.
template <typename Option, typename Exact>
AlgoStatus consider(Choice<Option>& best, const Bounded& estimate, const Option& option,
                    bool smaller, const Exact& exact_of) {
  Verdict take = infomap_bounds::below(estimate, best.length, kTolerance);
  // Being near the best helps only an option with the smaller key; with a larger key, not being
  // clearly shorter already settles it.
  if (take == Verdict::kFalse && smaller) {
    take = infomap_bounds::near(estimate, best.length, kTolerance);
  }
  if (take == Verdict::kTrue) {
    best = {estimate, false, option};
  } else if (take == Verdict::kUnknown) {
    KW_ASSIGN_OR_RETURN(const double length, exact_of(option));
    // The best's exact value is computed once and kept, whether or not it wins, so later close
    // calls need not repeat it.
    if (!best.exact) {
      KW_ASSIGN_OR_RETURN(const double value, exact_of(best.option));
      best = {Bounded::exactly(value), true, best.option};
    }
    if (better(length, best.length.lo, smaller)) best = {Bounded::exactly(length), true, option};
  }
  return {};
}

// Whether the best option is clearly shorter than staying as things are.
template <typename Option, typename Exact>
AlgoResult<bool> shorter(Choice<Option>& best, Choice<Option> stay, const Exact& exact_of) {
  // Needed beside `consider`, which may prefer an option that only ties with staying; such an
  // option must not be carried out. When staying is still the best, nothing has to be computed.
  if (best.option == stay.option) return false;
  Verdict v = infomap_bounds::below(best.length, stay.length, kTolerance);
  if (v != Verdict::kUnknown) return v == Verdict::kTrue;
  if (!best.exact) {
    KW_ASSIGN_OR_RETURN(const double value, exact_of(best.option));
    best = {Bounded::exactly(value), true, best.option};
  }
  KW_ASSIGN_OR_RETURN(const double current, exact_of(stay.option));
  return best.length.lo < current - kTolerance;
}

// Alternates a sweep of single-node moves with at most one merge, until a round brings neither. A
// change is made only when it shortens the codelength by more than the tolerance, so ties cannot
// keep the loop going.
AlgoStatus search_component(const std::vector<uint64_t>& component, std::vector<uint64_t>& module,
                            ModuleTerms& terms, const AlgorithmExecutionContext& context) {
  terms.start(component);
  KW_TRY(terms.rebuild());
  std::vector<uint64_t> candidates;
  std::vector<ModuleTerms::Pair> pairs;
  while (true) {
    KW_TRY(context.checkpoint());
    bool moved = false;
    uint64_t candidate_counter = 0;
    for (const uint64_t v : component) {
      // Taken afresh for each node, because a move made earlier in the sweep changes the current
      // codelength.
      const Bounded l0 = terms.length_estimate();
      // A node still covered by its certificate is skipped without weighing its candidates. The
      // counter moves on by the returned count, so skipped work still brings checkpoints.
      if (const auto count = terms.settled(v, l0.hi, kTolerance)) {
        for (uint64_t i = 0; i < *count; ++i) {
          if (candidate_counter++ % kClusterCheckpointStride == 0) KW_TRY(context.checkpoint());
        }
        continue;
      }
      const uint64_t own = module[v];
      candidates.clear();
      // Only modules of linked nodes are tried. Several links into one module give duplicates,
      // which are removed after sorting.
      for (const uint64_t u : terms.links(v)) candidates.push_back(module[u]);
      // An empty module is offered only to a node that has company; a lone node would just change
      // its module's label.
      if (terms.size(own) >= 2) {
        if (const auto unused = terms.first_unused()) candidates.push_back(*unused);
      }
      std::ranges::sort(candidates);
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
      terms.begin_node(v);
      const MoveOption stay{kNoKey, own};
      const auto exact_of = [&](const MoveOption& o) -> AlgoResult<double> {
        if (o.module == own) return terms.length();
        return terms.moved_length(o.module);
      };
      Choice<MoveOption> best{l0, false, stay};
      // The least margin of the candidates over l0 for the node's certificate.
      const double l0_error = terms.kept_error(0.0, 0.0);
      // Stays infinite when there is no candidate, and then no certificate is issued.
      double margin = std::numeric_limits<double>::infinity();
      double largest_shift = 0.0;
      double largest_extra = 0.0;
      uint64_t count = 0;
      for (const uint64_t c : candidates) {
        if (c == own) continue;
        const MoveOption option{terms.smallest_with(c), c};
        double shift = 0.0;
        double extra = 0.0;
        const Bounded estimate = terms.moved_estimate(c, shift, extra);
        // The exact sum of the candidate's terms lies within twice the estimate's bound of it;
        // an estimate that is not a number leaves the node without a certificate.
        const double lead = estimate.lo - (estimate.hi - estimate.lo) - l0.hi - l0_error;
        // NaN is caught explicitly because std::min would keep the old margin and hide it. Minus
        // infinity survives later minimums and fails the finiteness test below. In numbers, an
        // estimate of [5.0, 5.2] against an upper l0 of 4.5 with error 0.01 leads by 0.29.
        margin = std::isnan(lead) ? -std::numeric_limits<double>::infinity()
                                  : std::min(margin, lead);
        largest_shift = std::max(largest_shift, shift);
        largest_extra = std::max(largest_extra, extra);
        ++count;
        KW_TRY(consider(best, estimate, option, option.key < best.option.key, exact_of));
        if (candidate_counter++ % kClusterCheckpointStride == 0) KW_TRY(context.checkpoint());
      }
      KW_ASSIGN_OR_RETURN(const bool improves, shorter(best, {l0, false, stay}, exact_of));
      if (improves) {
        // Takes effect at once, so the nodes after v in this sweep are weighed against the changed
        // modules.
        terms.move(v, best.option.module);
        moved = true;
      } else if (std::isfinite(margin)) {
        terms.certify(v, margin, largest_shift, largest_extra, count);
      }
    }
    // Comes before the pairs are read, so merge ties are decided on the new labels.
    terms.relabel();

    const Bounded l1 = terms.length_estimate();
    terms.pairs(pairs);
    using MergeOption = std::pair<uint64_t, uint64_t>;
    const MergeOption stay{kNoKey, kNoKey};
    const auto exact_of = [&](const MergeOption& o) -> AlgoResult<double> {
      if (o == stay) return terms.length();
      return terms.merged_length(o.first, o.second);
    };
    Choice<MergeOption> best{l1, false, stay};
    uint64_t pair_counter = 0;
    for (const auto& pair : pairs) {
      const MergeOption option{pair.a, pair.b};
      // Pairs compare lexicographically, so among merges of equal length (1, 4) wins over (2, 3).
      KW_TRY(consider(best, terms.merged_estimate(pair), option, option < best.option, exact_of));
      if (pair_counter++ % kClusterCheckpointStride == 0) KW_TRY(context.checkpoint());
    }
    KW_ASSIGN_OR_RETURN(const bool improves, shorter(best, {l1, false, stay}, exact_of));
    bool merged = false;
    // One merge per round: the other estimates were made for the partition before it and no longer
    // hold afterwards.
    if (improves) {
      terms.merge(best.option.first, best.option.second);
      merged = true;
    }
    if (!moved && !merged) return {};
  }
}

}  // namespace

AlgoResult<AlgorithmOutput> run_infomap(const AlgorithmProjection& projection,
                                        const AlgorithmExecutionContext& context) {
  KW_ASSIGN_OR_RETURN(const InfomapGraph graph, build_infomap_graph(projection, context));
  const uint64_t n = projection.nodes.size();
  std::vector<uint64_t> module(n);
  // The search starts with a module for each node, the finest partition there is.
  for (uint64_t i = 0; i < n; ++i) module[i] = i;
  std::vector<double> flow(n, 0.0);
  ModuleTerms terms(graph, flow, module);
  for (const auto& component : graph.components) {
    // A lone node keeps its own module. In an undirected graph its flow would be 0 / 0.
    if (component.size() < 2) continue;
    // The flow must be in place before the search, whose codelengths are built from it.
    KW_TRY(compute_flow(graph, component, flow, context));
    KW_TRY(search_component(component, module, terms, context));
  }
  // Replaces the labels the search left behind before the rows are written.
  KW_TRY(renumber_communities(module, context));
  return emit_community_rows(projection, module, kClusterInfomap, context);
}

}  // namespace kw::algorithms
