// Infomap: per weakly connected part, a greedy search of single-node moves and single best
// merges that lowers the two-level map equation, evaluated from scratch each time.
#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "algorithms/cluster/cluster_family.h"
#include "algorithms/cluster/cluster_members.h"
#include "algorithms/cluster/cluster_partition.h"

namespace kw::algorithms {

namespace {

constexpr uint64_t kNoKey = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMaxFlowIterations = 1000;

struct InfomapGraph {
  std::vector<std::set<uint64_t>> out;
  std::vector<std::set<uint64_t>> link;
  std::vector<std::vector<uint64_t>> components;
  bool directed = false;
};

double entropy_term(double y) { return y == 0.0 ? 0.0 : y * std::log2(y); }

AlgoResult<InfomapGraph> build_infomap_graph(const AlgorithmProjection& projection,
                                             const AlgorithmExecutionContext& context) {
  const uint64_t n = projection.nodes.size();
  InfomapGraph graph;
  graph.directed = projection.directed;
  graph.out.resize(n);
  graph.link.resize(n);
  uint64_t step = 0;
  for (uint64_t i = 0; i < n; ++i) {
    for (const ProjectedEdge& entry : projection.neighbours_at(i)) {
      KW_TRY(cluster_step(context, step++));
      KW_ASSIGN_OR_RETURN(const uint64_t j, selected_target(projection, entry));
      if (j == i) continue;
      if (graph.out[i].insert(j).second) {
        graph.link[i].insert(j);
        graph.link[j].insert(i);
      }
    }
  }
  std::vector<uint8_t> visited(n, 0);
  for (uint64_t s = 0; s < n; ++s) {
    if (visited[s]) continue;
    std::vector<uint64_t> component;
    std::deque<uint64_t> queue = {s};
    visited[s] = 1;
    while (!queue.empty()) {
      KW_TRY(cluster_step(context, step++));
      const uint64_t v = queue.front();
      queue.pop_front();
      component.push_back(v);
      for (const uint64_t w : graph.link[v]) {
        if (visited[w]) continue;
        visited[w] = 1;
        queue.push_back(w);
      }
    }
    graph.components.push_back(std::move(component));
  }
  return graph;
}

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
    if (change <= 1e-12) return {};
    if (iteration >= kMaxFlowIterations) {
      return std::unexpected(AlgorithmError::not_converged(kMaxFlowIterations));
    }
  }
}

}  // namespace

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

AlgoStatus search_component(const InfomapGraph& graph, const std::vector<uint64_t>& component,
                            const std::vector<double>& flow, std::vector<uint64_t>& module,
                            const AlgorithmExecutionContext& context) {
  const InfomapGraphView view{&graph.out, graph.directed};
  const auto codelength = [&]() { return infomap_codelength(component, view, flow, module); };
  while (true) {
    KW_TRY(context.checkpoint());
    bool moved = false;
    uint64_t candidate_counter = 0;
    for (const uint64_t v : component) {
      KW_ASSIGN_OR_RETURN(const double l0, codelength());
      std::map<uint64_t, uint64_t> sizes;
      for (const uint64_t u : component) sizes[module[u]] += 1;
      const uint64_t own = module[v];
      std::set<uint64_t> candidates;
      for (const uint64_t u : graph.link[v]) candidates.insert(module[u]);
      if (sizes[own] >= 2) {
        for (const uint64_t u : component) {
          if (!sizes.contains(u)) {
            candidates.insert(u);
            break;
          }
        }
      }
      double best_length = l0;
      uint64_t best_key = kNoKey;
      uint64_t best_module = own;
      for (const uint64_t c : candidates) {
        if (c == own) continue;
        module[v] = c;
        KW_ASSIGN_OR_RETURN(const double length, codelength());
        uint64_t key = kNoKey;
        for (const uint64_t u : component) {
          if (module[u] == c) key = std::min(key, u);
        }
        if (length < best_length - 1e-12 ||
            (std::fabs(length - best_length) <= 1e-12 && key < best_key)) {
          best_length = length;
          best_key = key;
          best_module = c;
        }
        if (candidate_counter++ % kClusterCheckpointStride == 0) KW_TRY(context.checkpoint());
      }
      if (best_length < l0 - 1e-12) {
        module[v] = best_module;
        moved = true;
      } else {
        module[v] = own;
      }
    }
    std::map<uint64_t, uint64_t> smallest;
    for (const uint64_t u : component) {
      const auto [it, inserted] = smallest.try_emplace(module[u], u);
      if (!inserted) it->second = std::min(it->second, u);
    }
    for (const uint64_t u : component) module[u] = smallest[module[u]];

    KW_ASSIGN_OR_RETURN(const double l1, codelength());
    std::set<std::pair<uint64_t, uint64_t>> pairs;
    for (const uint64_t u : component) {
      for (const uint64_t w : graph.link[u]) {
        if (module[u] != module[w]) {
          pairs.emplace(std::min(module[u], module[w]), std::max(module[u], module[w]));
        }
      }
    }
    double best_length = l1;
    std::pair<uint64_t, uint64_t> best_pair{kNoKey, kNoKey};
    bool found = false;
    uint64_t pair_counter = 0;
    for (const auto& [a, b] : pairs) {
      std::vector<uint64_t> members;
      for (const uint64_t u : component) {
        if (module[u] == b) members.push_back(u);
      }
      for (const uint64_t u : members) module[u] = a;
      auto length = codelength();
      for (const uint64_t u : members) module[u] = b;
      if (!length) return std::unexpected(std::move(length).error());
      if (*length < best_length - 1e-12 ||
          (std::fabs(*length - best_length) <= 1e-12 && std::pair{a, b} < best_pair)) {
        best_length = *length;
        best_pair = {a, b};
        found = true;
      }
      if (pair_counter++ % kClusterCheckpointStride == 0) KW_TRY(context.checkpoint());
    }
    bool merged = false;
    if (found && best_length < l1 - 1e-12) {
      for (const uint64_t u : component) {
        if (module[u] == best_pair.second) module[u] = best_pair.first;
      }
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
  for (uint64_t i = 0; i < n; ++i) module[i] = i;
  std::vector<double> flow(n, 0.0);
  for (const auto& component : graph.components) {
    if (component.size() < 2) continue;
    KW_TRY(compute_flow(graph, component, flow, context));
    KW_TRY(search_component(graph, component, flow, module, context));
  }
  KW_TRY(renumber_communities(module, context));
  return emit_community_rows(projection, module, kClusterInfomap, context);
}

}  // namespace kw::algorithms
