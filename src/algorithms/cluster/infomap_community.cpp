// Infomap: per weakly connected part, a greedy search of single-node moves and single best
// merges that lowers the two-level map equation.
#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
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

// The search's codelength kept by module: each module's exit and visit flow and their two
// entropy terms. A move or a merge changes the terms of the two modules it touches only (a
// node's exit share depends on its own module's size and on which of its out-neighbours share
// that module), so a candidate recomputes those two modules in component order and sums the
// kept terms in ascending module order: the bits the whole codelength would give, at the cost
// of the two modules plus one pass over the live modules.
class ModuleTerms final {
 public:
  // Node and module entries are kept by component position (a module by its id's position), so
  // the room is that of the largest component.
  ModuleTerms(const InfomapGraph& graph, const std::vector<double>& flow,
              std::vector<uint64_t>& module)
      : graph_(graph), flow_(flow), module_(module) {
    position_.assign(graph.out.size(), 0);
  }

  // Takes up a component whose flow is final.
  void start(const std::vector<uint64_t>& component) {
    component_ = &component;
    for (uint64_t p = 0; p < component.size(); ++p) position_[component[p]] = p;
    const size_t size = component.size();
    live_.clear();
    members_.resize(std::max(members_.size(), size));
    for (size_t p = 0; p < size; ++p) members_[p].clear();
    exit_.assign(size, 0.0);
    exit_term_.assign(size, 0.0);
    total_term_.assign(size, 0.0);
    external_.assign(size, 0);
    marked_.assign(size, 0);
    stamp_ = 0;
    if (graph_.directed) in_.resize(std::max(in_.size(), size));
    out_ = FlatRows(graph_.out, component);
    link_ = FlatRows(graph_.link, component);
    if (graph_.directed) {
      for (const uint64_t v : component) in_[position_[v]].clear();
      for (const uint64_t v : component) {
        for (const uint64_t w : graph_.out[v]) in_[position_[w]].push_back(v);
      }
    }
    entropy_ = 0.0;
    for (const uint64_t v : component) entropy_ += entropy_term(flow_[v]);
  }

  // Everything from the assignment, as a pass or a relabelling leaves it.
  AlgoStatus rebuild() {
    KW_ASSIGN_OR_RETURN(n_, to_infomap_index(component_->size(), "component node count"));
    for (const uint64_t m : live_) members_[position_[m]].clear();
    live_.clear();
    for (const uint64_t v : *component_) members_[position_[module_[v]]].push_back(v);
    for (const uint64_t v : *component_) {
      if (!members_[position_[v]].empty()) live_.push_back(v);
    }
    std::ranges::sort(live_);
    unused_.clear();
    for (uint64_t p = 0; p < component_->size(); ++p) {
      if (members_[position_[(*component_)[p]]].empty()) unused_.insert(unused_.end(), p);
    }
    for (const uint64_t v : *component_) {
      uint64_t external = 0;
      for (const uint64_t w : out_row(v)) external += module_[w] != module_[v];
      external_[position_[v]] = external;
    }
    for (const uint64_t m : live_) store(m, terms_of(members_[position_[m]], Change::kNone));
    sum_prefixes(0);
    return {};
  }

  uint64_t size(uint64_t m) const { return members_[position_[m]].size(); }

  // The first node of the component in component order whose index names no module.
  std::optional<uint64_t> first_unused() const {
    if (unused_.empty()) return std::nullopt;
    return (*component_)[*unused_.begin()];
  }

  std::span<const uint64_t> links(uint64_t v) const { return link_.row_at(position_[v]); }

  AlgoResult<double> length() const { return sum({kNoKey, {}}, {kNoKey, {}}); }

  // Before the candidates of v: v's module without v.
  void begin_node(uint64_t v) {
    ++stamp_;
    for (const uint64_t u : sources(v)) marked_[position_[u]] = stamp_;
    node_ = v;
    left_ = terms_of(members_[position_[module_[v]]], Change::kLeaves);
  }

  // The codelength with v (the node begun) moved into module `to`, and the smallest index of
  // the module it would join.
  AlgoResult<std::pair<double, uint64_t>> moved_length(uint64_t to) const {
    const Terms joined = terms_of(members_[position_[to]], Change::kJoins, to);
    uint64_t smallest = node_;
    for (const uint64_t u : members_[position_[to]]) smallest = std::min(smallest, u);
    KW_ASSIGN_OR_RETURN(const double length, sum({module_[node_], left_}, {to, joined}));
    return std::pair{length, smallest};
  }

  void move(uint64_t v, uint64_t to) {
    const uint64_t own = module_[v];
    for (const uint64_t u : sources(v)) {
      if (module_[u] == own) ++external_[position_[u]];
      if (module_[u] == to) --external_[position_[u]];
    }
    auto& from = members_[position_[own]];
    from.erase(std::ranges::find(from, v));
    auto& into = members_[position_[to]];
    into.insert(std::ranges::upper_bound(into, position_[v], {},
                                         [&](uint64_t u) { return position_[u]; }),
                v);
    module_[v] = to;
    uint64_t external = 0;
    for (const uint64_t w : out_row(v)) external += module_[w] != to;
    external_[position_[v]] = external;
    if (from.empty()) {
      live_.erase(std::ranges::find(live_, own));
      unused_.insert(position_[own]);
    }
    if (into.size() == 1) {
      live_.insert(std::ranges::upper_bound(live_, to), to);
      unused_.erase(position_[to]);
    }
    store(own, terms_of(from, Change::kNone));
    store(to, terms_of(into, Change::kNone));
    sum_prefixes(static_cast<size_t>(std::ranges::lower_bound(live_, std::min(own, to)) -
                                     live_.begin()));
  }

  // The codelength with module b joined to module a.
  AlgoResult<double> merged_length(uint64_t a, uint64_t b) {
    merged_.clear();
    const auto by_position = [&](uint64_t u) { return position_[u]; };
    std::ranges::merge(members_[position_[a]], members_[position_[b]],
                       std::back_inserter(merged_), {}, by_position, by_position);
    const Terms joined = terms_of(merged_, Change::kMerges, a, b);
    return sum({a, joined}, {b, Terms{}});
  }

 private:
  static constexpr uint64_t kNoKey = std::numeric_limits<uint64_t>::max();

  struct Terms {
    double exit = 0.0;
    double visit = 0.0;
  };

  struct Prefix {
    double exit = 0.0;
    double exit_term = 0.0;
    double total_term = 0.0;
  };

  enum class Change { kNone, kLeaves, kJoins, kMerges };

  // The ascending sets of the component's nodes as one array, a row per component position.
  class FlatRows final {
   public:
    FlatRows() = default;
    FlatRows(const std::vector<std::set<uint64_t>>& sets, const std::vector<uint64_t>& nodes)
        : start_(nodes.size() + 1, 0) {
      for (uint64_t p = 0; p < nodes.size(); ++p) {
        values_.insert(values_.end(), sets[nodes[p]].begin(), sets[nodes[p]].end());
        start_[p + 1] = values_.size();
      }
    }
    std::span<const uint64_t> row_at(uint64_t p) const {
      return {values_.data() + start_[p], values_.data() + start_[p + 1]};
    }

   private:
    std::vector<uint64_t> start_;
    std::vector<uint64_t> values_;
  };

  std::span<const uint64_t> out_row(uint64_t v) const { return out_.row_at(position_[v]); }

  // The nodes with v among their out-neighbours: undirected out-sets are symmetric.
  std::span<const uint64_t> sources(uint64_t v) const {
    if (graph_.directed) return in_[position_[v]];
    return out_row(v);
  }

  // Exit and visit flow of a module, its members in component order: as they stand; without
  // the node begun (kLeaves); with it in its place, joining module `a` (kJoins); or the members
  // of modules a and b as one (kMerges).
  Terms terms_of(const std::vector<uint64_t>& members, Change change, uint64_t a = kNoKey,
                 uint64_t b = kNoKey) const {
    uint64_t count = members.size();
    if (change == Change::kLeaves) --count;
    if (change == Change::kJoins) ++count;
    const double outside = static_cast<double>(component_->size() - count);
    Terms t;
    const auto add = [&](uint64_t u, uint64_t external) {
      double x = outside / n_;
      const uint64_t degree = out_row(u).size();
      if (degree != 0) {
        const double d = static_cast<double>(degree);
        const double e = static_cast<double>(external);
        if (graph_.directed) {
          x = x * 0.15 + e * 0.85 / d;
        } else {
          x = e / d;
        }
      }
      t.exit += x * flow_[u];
      t.visit += flow_[u];
    };
    const auto add_joining = [&] {
      uint64_t external = 0;
      for (const uint64_t w : out_row(node_)) external += module_[w] != a;
      add(node_, external);
    };
    bool placed = change != Change::kJoins;
    for (const uint64_t u : members) {
      if (!placed && position_[u] > position_[node_]) {
        add_joining();
        placed = true;
      }
      uint64_t external = external_[position_[u]];
      switch (change) {
        case Change::kNone:
          break;
        case Change::kLeaves:
          if (u == node_) continue;
          if (marked_[position_[u]] == stamp_) ++external;
          break;
        case Change::kJoins:
          if (marked_[position_[u]] == stamp_) --external;
          break;
        case Change::kMerges: {
          const uint64_t other = module_[u] == a ? b : a;
          for (const uint64_t w : out_row(u)) external -= module_[w] == other;
          break;
        }
      }
      add(u, external);
    }
    if (!placed) add_joining();
    return t;
  }

  // The running sums of the live modules' terms in ascending order, from index `from` on.
  void sum_prefixes(size_t from) {
    prefix_.resize(live_.size() + 1);
    live_terms_.resize(live_.size());
    for (size_t i = from; i < live_.size(); ++i) {
      const uint64_t at = position_[live_[i]];
      live_terms_[i] = {exit_[at], exit_term_[at], total_term_[at]};
      prefix_[i + 1] = {prefix_[i].exit + exit_[at], prefix_[i].exit_term + exit_term_[at],
                        prefix_[i].total_term + total_term_[at]};
    }
  }

  void store(uint64_t m, const Terms& t) {
    exit_[position_[m]] = t.exit;
    exit_term_[position_[m]] = entropy_term(t.exit);
    total_term_[position_[m]] = entropy_term(t.exit + t.visit);
  }

  // The codelength over the live modules with the terms of up to two modules replaced (none
  // for kNoKey); one that is not live yet (the new module of a move) takes its place in id
  // order. The sums up to the first module that changes are the kept prefix sums.
  AlgoResult<double> sum(std::pair<uint64_t, Terms> first,
                         std::pair<uint64_t, Terms> second) const {
    if (second.first < first.first) std::swap(first, second);
    size_t i = static_cast<size_t>(std::ranges::lower_bound(live_, first.first) - live_.begin());
    double q = prefix_[i].exit;
    double s1 = prefix_[i].exit_term;
    double s3 = prefix_[i].total_term;
    for (const auto& [id, t] : {first, second}) {
      if (id == kNoKey) break;
      for (; i < live_.size() && live_[i] < id; ++i) {
        q += live_terms_[i].exit;
        s1 += live_terms_[i].exit_term;
        s3 += live_terms_[i].total_term;
      }
      q += t.exit;
      s1 += entropy_term(t.exit);
      s3 += entropy_term(t.exit + t.visit);
      if (i < live_.size() && live_[i] == id) ++i;
    }
    for (; i < live_.size(); ++i) {
      q += live_terms_[i].exit;
      s1 += live_terms_[i].exit_term;
      s3 += live_terms_[i].total_term;
    }
    const double length = ((entropy_term(q) - 2.0 * s1) - entropy_) + s3;
    if (!std::isfinite(length)) {
      return std::unexpected(AlgorithmError::execution_failed("Infomap codelength is not finite"));
    }
    return length;
  }

  const InfomapGraph& graph_;
  const std::vector<uint64_t>* component_ = nullptr;
  const std::vector<double>& flow_;
  std::vector<uint64_t>& module_;
  std::vector<uint64_t> position_;
  std::vector<std::vector<uint64_t>> members_;  // in component order
  std::vector<uint64_t> live_;                  // ascending
  std::vector<double> exit_;
  std::vector<double> exit_term_;
  std::vector<double> total_term_;
  std::vector<Prefix> prefix_;      // prefix_[i]: the sums over the first i live modules
  std::vector<Prefix> live_terms_;  // the terms of live module i
  std::vector<uint64_t> external_;  // out-neighbours in another module
  std::vector<std::vector<uint64_t>> in_;
  std::vector<uint64_t> marked_;
  std::set<uint64_t> unused_;  // positions of the nodes whose index names no module
  FlatRows out_;
  FlatRows link_;
  std::vector<uint64_t> merged_;
  uint64_t stamp_ = 0;
  uint64_t node_ = kNoKey;
  Terms left_;
  double entropy_ = 0.0;
  double n_ = 1.0;
};

AlgoStatus search_component(const std::vector<uint64_t>& component, std::vector<uint64_t>& module,
                            ModuleTerms& terms, const AlgorithmExecutionContext& context) {
  terms.start(component);
  std::vector<uint64_t> candidates;
  while (true) {
    KW_TRY(context.checkpoint());
    KW_TRY(terms.rebuild());
    bool moved = false;
    uint64_t candidate_counter = 0;
    for (const uint64_t v : component) {
      KW_ASSIGN_OR_RETURN(const double l0, terms.length());
      const uint64_t own = module[v];
      candidates.clear();
      for (const uint64_t u : terms.links(v)) candidates.push_back(module[u]);
      if (terms.size(own) >= 2) {
        if (const auto unused = terms.first_unused()) candidates.push_back(*unused);
      }
      std::ranges::sort(candidates);
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
      terms.begin_node(v);
      double best_length = l0;
      uint64_t best_key = kNoKey;
      uint64_t best_module = own;
      for (const uint64_t c : candidates) {
        if (c == own) continue;
        KW_ASSIGN_OR_RETURN(const auto evaluated, terms.moved_length(c));
        const auto [length, key] = evaluated;
        if (length < best_length - 1e-12 ||
            (std::fabs(length - best_length) <= 1e-12 && key < best_key)) {
          best_length = length;
          best_key = key;
          best_module = c;
        }
        if (candidate_counter++ % kClusterCheckpointStride == 0) KW_TRY(context.checkpoint());
      }
      if (best_length < l0 - 1e-12) {
        terms.move(v, best_module);
        moved = true;
      }
    }
    std::map<uint64_t, uint64_t> smallest;
    for (const uint64_t u : component) {
      const auto [it, inserted] = smallest.try_emplace(module[u], u);
      if (!inserted) it->second = std::min(it->second, u);
    }
    for (const uint64_t u : component) module[u] = smallest[module[u]];
    KW_TRY(terms.rebuild());

    KW_ASSIGN_OR_RETURN(const double l1, terms.length());
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    for (const uint64_t u : component) {
      for (const uint64_t w : terms.links(u)) {
        if (module[u] != module[w]) {
          pairs.emplace_back(std::min(module[u], module[w]), std::max(module[u], module[w]));
        }
      }
    }
    std::ranges::sort(pairs);
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    double best_length = l1;
    std::pair<uint64_t, uint64_t> best_pair{kNoKey, kNoKey};
    bool found = false;
    uint64_t pair_counter = 0;
    for (const auto& [a, b] : pairs) {
      KW_ASSIGN_OR_RETURN(const double length, terms.merged_length(a, b));
      if (length < best_length - 1e-12 ||
          (std::fabs(length - best_length) <= 1e-12 && std::pair{a, b} < best_pair)) {
        best_length = length;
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
  ModuleTerms terms(graph, flow, module);
  for (const auto& component : graph.components) {
    if (component.size() < 2) continue;
    KW_TRY(compute_flow(graph, component, flow, context));
    KW_TRY(search_component(component, module, terms, context));
  }
  KW_TRY(renumber_communities(module, context));
  return emit_community_rows(projection, module, kClusterInfomap, context);
}

}  // namespace kw::algorithms
