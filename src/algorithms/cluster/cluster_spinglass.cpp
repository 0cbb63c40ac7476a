// Spinglass: simulated annealing of a Potts model whose energy is the negative modularity,
// one connected part at a time; the lowest energy met gives the communities.
#include <algorithm>
#include <cmath>
#include <deque>
#include <set>
#include <vector>

#include "algorithms/cluster/cluster_family.h"
#include "algorithms/cluster/cluster_members.h"
#include "algorithms/cluster/cluster_partition.h"
#include "algorithms/cluster/cluster_random.h"
#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

namespace {

// Turns the projection's entries into symmetric neighbour sets, walks them breadth-first into
// connected components, and anneals each component of two or more nodes; a lone node takes an id
// directly. Spins are indexed by node position, while labels run parallel to a component's
// ascending members. One generator serves the components in order of their smallest position, so
// an added or dropped draw shifts the random values of everything after it. A failed checkpoint or
// a non-finite energy ends the call without a partition.
constexpr uint64_t kSpinglassSeed = 0x5350494E01ULL;
// A sweep weighs each node against all others, so one component of 4096 nodes costs 4096 * 4095,
// about 16.8 million, terms per sweep.
constexpr uint64_t kMaxSpinglassNodes = 4096;
constexpr uint64_t kMaxSpins = 25;
constexpr uint64_t kSpinglassStride = 1024;

// Restarts from 0 after each checkpoint taken at the 1024th step.
class SpinSteps final {
 public:
  explicit SpinSteps(const AlgorithmExecutionContext& context) : context_(context) {}
  AlgoStatus step() {
    if (++count_ == kSpinglassStride) {
      count_ = 0;
      return context_.checkpoint();
    }
    return {};
  }

 private:
  const AlgorithmExecutionContext& context_;
  uint64_t count_ = 0;
};

AlgoResult<double> check_spinglass_energy(double energy) {
  if (!std::isfinite(energy)) return std::unexpected(failed("Spinglass energy is not finite"));
  return energy;
}

// Renames spins by first appearance along `members`, so two partitions that differ only in spin
// numbers compare equal: spins 3, 3, 0, 3 become 0, 0, 1, 0.
AlgoResult<std::vector<uint64_t>> canonical_spin_labels(const std::vector<uint64_t>& members,
                                                        const std::vector<uint64_t>& spin,
                                                        SpinSteps& steps) {
  // Labels stay below kMaxSpins, which leaves that value free to mark a spin not yet met.
  std::vector<uint64_t> renamed(kMaxSpins, kMaxSpins);
  std::vector<uint64_t> labels;
  labels.reserve(members.size());
  uint64_t next = 0;
  for (const uint64_t m : members) {
    KW_TRY(steps.step());
    uint64_t& label = renamed[spin[m]];
    if (label == kMaxSpins) label = next++;
    labels.push_back(label);
  }
  return labels;
}

bool lexicographically_less(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  return compare_sequence<uint64_t>(a, b, [](uint64_t x, uint64_t y) { return x <=> y; }) < 0;
}

struct SpinGraph {
  std::vector<std::set<uint64_t>> neighbours;
  std::vector<double> degree;
};

// Needs at least two members of one connected component: q - 1 is then at least 1 for the draw
// below, and the degree sum that divides each term is at least 2. Sorts its own copy of `members`;
// the returned labels follow that ascending order.
AlgoResult<std::vector<uint64_t>> anneal(const SpinGraph& graph, std::vector<uint64_t> members,
                                         SplitMix64& generator,
                                         const AlgorithmExecutionContext& context) {
  std::sort(members.begin(), members.end());
  const uint64_t n = members.size();
  const uint64_t q = std::min(n, kMaxSpins);
  std::vector<uint64_t> spin(graph.degree.size(), 0);
  for (uint64_t i = 0; i < n; ++i) spin[members[i]] = i % q;
  double two_m = 0.0;
  for (const uint64_t v : members) two_m += graph.degree[v];
  KW_TRY(context.checkpoint());
  double e0 = 0.0;
  if (two_m != 0.0) {
    uint64_t pairs = 0;
    for (uint64_t i = 0; i < n; ++i) {
      for (uint64_t j = i + 1; j < n; ++j) {
        if (++pairs % kSpinglassStride == 0) KW_TRY(context.checkpoint());
        const uint64_t u = members[i];
        const uint64_t w = members[j];
        if (spin[u] != spin[w]) continue;
        const double a = graph.neighbours[u].contains(w) ? 1.0 : 0.0;
        // Counts each same-spin pair once, without dividing by the edge count. Two nodes joined by
        // one edge give 1 - 1 * 1 / 2 = 0.5, so sharing a spin has energy -0.5 and being apart 0.
        e0 -= a - graph.degree[u] * graph.degree[w] / two_m;
      }
    }
  }
  KW_ASSIGN_OR_RETURN(e0, check_spinglass_energy(e0));
  SpinSteps steps(context);
  KW_ASSIGN_OR_RETURN(auto best_labels, canonical_spin_labels(members, spin, steps));
  double best_energy = e0;
  double energy = e0;
  std::vector<uint64_t> order = members;
  // Cooling by 1% a sweep from 1.0 down to 0.01 makes 459 sweeps.
  for (double t = 1.0; t >= 0.01; t *= 0.99) {
    KW_TRY(context.checkpoint());
    // Fisher-Yates shuffle, applied to the order the previous sweep left.
    for (uint64_t i = n - 1; i >= 1; --i) {
      KW_TRY(steps.step());
      std::swap(order[i], order[generator.below(i + 1)]);
    }
    for (const uint64_t v : order) {
      KW_TRY(steps.step());
      const uint64_t cur = spin[v];
      // Draws among the q - 1 other spins and steps over the current one: with q = 4 and cur = 2,
      // the draws 0, 1, 2 propose 0, 1, 3.
      const uint64_t r = generator.below(q - 1);
      const uint64_t proposed = r < cur ? r : r + 1;
      // Energy change of the move: leaving `cur` gives back the terms of its pairs, joining
      // `proposed` subtracts those of the new ones. Pairs without v keep their terms, so the total
      // need not be summed again.
      double delta = 0.0;
      for (const uint64_t u : members) {
        if (u == v) continue;
        KW_TRY(steps.step());
        const double a = graph.neighbours[v].contains(u) ? 1.0 : 0.0;
        const double term = a - graph.degree[u] * graph.degree[v] / two_m;
        if (spin[u] == cur) delta += term;
        if (spin[u] == proposed) delta -= term;
      }
      // A NaN would fail both comparisons below and fall into the tie branch with `prior` still
      // empty.
      if (!std::isfinite(delta)) {
        return std::unexpected(failed("Spinglass move energy is not finite"));
      }
      std::vector<uint64_t> prior;
      const bool tie = std::fabs(delta) <= 1e-12;
      if (tie) {
        // Must be taken before spin[v] changes, as the tie rule compares the partitions before and
        // after the move.
        KW_ASSIGN_OR_RETURN(prior, canonical_spin_labels(members, spin, steps));
      }
      spin[v] = proposed;
      KW_ASSIGN_OR_RETURN(const auto labels, canonical_spin_labels(members, spin, steps));
      bool accept = false;
      if (delta < -1e-12) {
        accept = true;
      } else if (delta > 1e-12) {
        // An uphill move passes with probability exp(-delta / t): for delta = 0.5 about 0.61 at t
        // = 1, practically none at t = 0.01. Only this branch draws a number.
        accept = std::exp(-delta / t) > generator.unit();
      } else {
        // A level move must lower the label sequence, so one that merely renames a spin is
        // refused.
        accept = lexicographically_less(labels, prior);
      }
      if (!accept) {
        spin[v] = cur;
        continue;
      }
      energy += delta;
      if (!std::isfinite(energy)) {
        return std::unexpected(failed("Spinglass annealing energy is not finite"));
      }
      // The best partition is kept apart from the current one, since later uphill moves may leave
      // it. Energies within 1e-12 count as equal, and the smaller label sequence then wins.
      if (energy < best_energy - 1e-12 ||
          (std::fabs(energy - best_energy) <= 1e-12 &&
           lexicographically_less(labels, best_labels))) {
        best_energy = energy;
        best_labels = labels;
      }
    }
  }
  return best_labels;
}

}  // namespace

AlgoResult<std::vector<uint64_t>> spinglass_partition(const AlgorithmProjection& projection,
                                                      const AlgorithmExecutionContext& context) {
  KW_TRY(context.checkpoint());
  const uint64_t n = projection.nodes.size();
  if (n > kMaxSpinglassNodes) {
    return std::unexpected(AlgorithmError::node_limit_exceeded(n, kMaxSpinglassNodes));
  }
  SpinGraph graph;
  graph.neighbours.resize(n);
  KW_TRY(scan_selection_entries(projection, context, [&](uint64_t i, uint64_t j) {
    // Sets fold repeated and reversed entries into one neighbour, so the degree taken from their
    // size counts distinct neighbours.
    graph.neighbours[i].insert(j);
    graph.neighbours[j].insert(i);
  }));
  for (const auto& set : graph.neighbours) graph.degree.push_back(static_cast<double>(set.size()));
  std::vector<uint8_t> visited(n, 0);
  std::vector<uint64_t> ids(n, 0);
  uint64_t offset = 0;
  SplitMix64 generator(kSpinglassSeed);
  for (uint64_t s = 0; s < n; ++s) {
    if (visited[s]) continue;
    std::vector<uint64_t> component;
    std::deque<uint64_t> queue = {s};
    visited[s] = 1;
    while (!queue.empty()) {
      const uint64_t v = queue.front();
      queue.pop_front();
      KW_TRY(context.checkpoint());
      component.push_back(v);
      for (const uint64_t w : graph.neighbours[v]) {
        if (visited[w]) continue;
        visited[w] = 1;
        queue.push_back(w);
      }
    }
    if (component.size() == 1) {
      ids[component[0]] = offset++;
      continue;
    }
    KW_ASSIGN_OR_RETURN(const auto labels, anneal(graph, component, generator, context));
    // anneal() sorted only its copy, and this one is still in breadth-first order; without the
    // sort labels[i] would go to the wrong node.
    std::sort(component.begin(), component.end());
    uint64_t largest = 0;
    for (uint64_t i = 0; i < component.size(); ++i) {
      ids[component[i]] = offset + labels[i];
      largest = std::max(largest, labels[i]);
    }
    // Labels run from 0 to `largest` without gaps, so ids do too: at offset 3, labels 0, 0, 1 give
    // ids 3, 3, 4 and the next component starts at 5.
    offset += largest + 1;
  }
  return ids;
}

AlgoResult<AlgorithmOutput> run_spinglass(const AlgorithmProjection& projection,
                                          const AlgorithmExecutionContext& context) {
  KW_ASSIGN_OR_RETURN(const auto ids, spinglass_partition(projection, context));
  return emit_community_rows(projection, ids, kClusterSpinglass, context);
}

}  // namespace kw::algorithms
