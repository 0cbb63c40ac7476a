// Newman's leading-eigenvector bisection with a dense Jacobi eigen-solver per group.
#include "algorithms/cluster/leading_eigenvector_communities.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <new>
#include <set>

#include "algorithms/cluster/cluster_family.h"
#include "algorithms/cluster/cluster_members.h"
#include "algorithms/cluster/cluster_partition.h"

namespace kw::algorithms {

namespace {

constexpr uint64_t kPairStride = 1024;

// degree[v] is the size of v's neighbour set and total is the sum of the degrees, so an edge
// between two distinct vertices adds 2 to total.
struct SimpleGraph {
  std::vector<std::set<uint64_t>> neighbours;
  std::vector<double> degree;
  double total = 0.0;
};

}  // namespace

// Accepts counts up to 4294967295, which a double holds exactly, and fails from 2^32 on.
AlgoResult<double> spectral_count_to_f64(uint64_t count) {
  if (count >= (uint64_t{1} << 32)) {
    return std::unexpected(failed("spectral graph count exceeds numeric range"));
  }
  return static_cast<double>(count);
}

// Simple undirected neighbour sets of the selection; a work step per 1,024 entries.
AlgoResult<std::vector<std::set<uint64_t>>> dense_neighbour_sets(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) {
  const uint64_t n = projection.nodes.size();
  std::vector<std::set<uint64_t>> sets(n);
  KW_TRY(scan_selection_entries(projection, context, [&](uint64_t p, uint64_t q) {
    // Storing both directions makes the relation symmetric, and the sets absorb repeated or
    // reversed entries, so each neighbour counts once towards the degree.
    sets[p].insert(q);
    sets[q].insert(p);
  }));
  return sets;
}

// Returns a community id per node position. Connected components are the starting groups; each is
// split in two while that raises modularity, and groups that can't be improved become final.
// Groups are never merged, so no community spans two components.
AlgoResult<std::vector<uint64_t>> leading_eigenvector_communities(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) {
  KW_TRY(context.checkpoint());
  const uint64_t n = projection.nodes.size();
  // Checked before any graph work because each group needs two s by s matrices and every rotation
  // scans one of them.
  if (n > kMaxDenseClusterNodes) {
    return std::unexpected(AlgorithmError::node_limit_exceeded(n, kMaxDenseClusterNodes));
  }
  SimpleGraph graph;
  KW_ASSIGN_OR_RETURN(graph.neighbours, dense_neighbour_sets(projection, context));
  uint64_t degree_total = 0;
  for (const auto& set : graph.neighbours) {
    KW_ASSIGN_OR_RETURN(const double d, spectral_count_to_f64(set.size()));
    graph.degree.push_back(d);
    degree_total += set.size();
  }
  KW_ASSIGN_OR_RETURN(graph.total, spectral_count_to_f64(degree_total));
  const double k_total = graph.total;

  std::vector<std::vector<uint64_t>> queue;
  std::vector<uint8_t> visited(n, 0);
  for (uint64_t start = 0; start < n; ++start) {
    if (visited[start]) continue;
    std::vector<uint64_t> component;
    std::deque<uint64_t> bfs = {start};
    visited[start] = 1;
    while (!bfs.empty()) {
      KW_TRY(context.checkpoint());
      const uint64_t v = bfs.front();
      bfs.pop_front();
      component.push_back(v);
      for (const uint64_t w : graph.neighbours[v]) {
        if (visited[w]) continue;
        // Marked when queued, not when taken out, so a vertex reachable by several paths enters
        // the component once.
        visited[w] = 1;
        bfs.push_back(w);
      }
    }
    queue.push_back(std::move(component));
  }
  // Edge indicator minus the value expected from the degrees. With degrees 2 and 3 and a total of
  // 10, adjacent vertices give 1 - 0.6 = 0.4 and others -0.6. It divides by k_total, so callers
  // must first rule out zero.
  const auto modularity_entry = [&](const std::vector<uint64_t>& g, uint64_t i, uint64_t j) {
    const double a = graph.neighbours[g[i]].contains(g[j]) ? 1.0 : 0.0;
    return a - graph.degree[g[i]] * graph.degree[g[j]] / k_total;
  };
  std::vector<std::vector<uint64_t>> final_groups;
  while (!queue.empty()) {
    std::vector<uint64_t> group = std::move(queue.front());
    queue.erase(queue.begin());
    KW_TRY(context.checkpoint());
    const uint64_t s = group.size();
    if (s != 0 && s > std::numeric_limits<uint64_t>::max() / s) {
      return std::unexpected(failed("spectral matrix size overflows address space"));
    }
    std::vector<double> b;
    std::vector<double> v;
    try {
      b.assign(s * s, 0.0);
      v.assign(s * s, 0.0);
    } catch (const std::bad_alloc&) {
      return std::unexpected(failed("spectral matrix size overflows address space"));
    }
    const auto B = [&](uint64_t i, uint64_t j) -> double& { return b[i * s + j]; };
    const auto V = [&](uint64_t i, uint64_t j) -> double& { return v[i * s + j]; };
    // Without edges the matrix stays zero, no rotation or split follows, and each vertex remains
    // its own group.
    if (k_total != 0.0) {
      uint64_t pairs = 0;
      std::vector<double> row_sum(s, 0.0);
      for (uint64_t i = 0; i < s; ++i) {
        for (uint64_t j = 0; j < s; ++j) {
          if (++pairs % kPairStride == 0) KW_TRY(context.checkpoint());
          B(i, j) = modularity_entry(group, i, j);
          row_sum[i] += B(i, j);
        }
      }
      // Makes each row sum to zero within the group, so leaving the group whole corresponds to
      // eigenvalue 0. The row sums must be complete before the diagonal changes.
      for (uint64_t i = 0; i < s; ++i) B(i, i) -= row_sum[i];
    }
    if (s * s > std::numeric_limits<uint64_t>::max() / 50) {
      return std::unexpected(failed("spectral rotation limit overflows address space"));
    }
    const uint64_t rotation_limit = 50 * s * s;
    for (const double x : b) {
      if (!std::isfinite(x)) {
        return std::unexpected(failed("spectral matrix contains a non-finite value"));
      }
    }
    for (uint64_t i = 0; i < s; ++i) V(i, i) = 1.0;
    uint64_t rotations = 0;
    // A single vertex has no off-diagonal entry, and B(0, 1) would lie outside its matrix. Each
    // round removes the largest off-diagonal entry by magnitude until none exceeds 1e-12, leaving
    // the eigenvalues on the diagonal.
    while (s >= 2) {
      uint64_t p = 0;
      uint64_t q = 1;
      double largest = std::fabs(B(0, 1));
      for (uint64_t i = 0; i < s; ++i) {
        for (uint64_t j = i + 1; j < s; ++j) {
          if (std::fabs(B(i, j)) > largest) {
            largest = std::fabs(B(i, j));
            p = i;
            q = j;
          }
        }
      }
      if (largest <= 1e-12) break;
      if (rotations == rotation_limit) {
        return std::unexpected(AlgorithmError::not_converged("leading_eigenvector", rotations));
      }
      KW_TRY(context.checkpoint());
      // The divisor can't be zero, since the chosen entry is larger than 1e-12 in magnitude.
      const double theta = (B(q, q) - B(p, p)) / (2.0 * B(p, q));
      // Takes the smaller root of t*t + 2*theta*t - 1 = 0, which keeps the rotation within 45
      // degrees. For theta = 0.75, t = 1 / (0.75 + 1.25) = 0.5. Equal diagonal entries give theta
      // = 0 and t = 1.
      const double t = theta == 0.0 ? 1.0
                                     : std::copysign(1.0, theta) /
                                           (std::fabs(theta) + std::hypot(theta, 1.0));
      const double c = 1.0 / std::hypot(t, 1.0);
      const double sr = t * c;
      for (uint64_t k = 0; k < s; ++k) {
        if (k == p || k == q) continue;
        // Both old values are saved first because each new one needs both. Writing the mirrored
        // entries too keeps B symmetric, which the upper-triangle search depends on.
        const double kp = B(k, p);
        const double kq = B(k, q);
        B(k, p) = B(p, k) = c * kp - sr * kq;
        B(k, q) = B(q, k) = sr * kp + c * kq;
      }
      const double pq = B(p, q);
      // What one diagonal entry loses the other gains. The matrix with rows (0, 1) and (1, 0) has
      // t = 1 and ends with -1 and 1 on the diagonal. The pair is then set to exactly zero,
      // leaving no rounding residue.
      B(p, p) -= t * pq;
      B(q, q) += t * pq;
      B(p, q) = B(q, p) = 0.0;
      // Applies the same rotation to V, so column i stays the eigenvector belonging to B(i, i).
      for (uint64_t k = 0; k < s; ++k) {
        const double kp = V(k, p);
        const double kq = V(k, q);
        V(k, p) = c * kp - sr * kq;
        V(k, q) = sr * kp + c * kq;
      }
      ++rotations;
    }
    uint64_t lead = 0;
    for (uint64_t i = 1; i < s; ++i) {
      if (B(i, i) > B(lead, lead)) lead = i;
    }
    const double lambda = B(lead, lead);
    std::vector<double> u(s);
    for (uint64_t i = 0; i < s; ++i) u[i] = V(i, lead);
    // An eigenvector's sign is arbitrary, so the first entry above 1e-12 in magnitude is made
    // positive: (-0.6, 0.8) becomes (0.6, -0.8). This fixes which side is called plus.
    for (const double x : u) {
      if (std::fabs(x) > 1e-12) {
        if (x < 0) {
          for (double& y : u) y = -y;
        }
        break;
      }
    }
    if (!std::isfinite(lambda)) return std::unexpected(failed("spectral eigenpair is not finite"));
    for (const double x : u) {
      if (!std::isfinite(x)) return std::unexpected(failed("spectral eigenpair is not finite"));
    }
    std::vector<double> sigma(s);
    // Zero entries count as positive, so every vertex gets a side.
    for (uint64_t i = 0; i < s; ++i) sigma[i] = u[i] < 0 ? -1.0 : 1.0;
    double gain = 0.0;
    if (k_total != 0.0) {
      uint64_t pairs = 0;
      for (uint64_t i = 0; i < s; ++i) {
        for (uint64_t j = 0; j < s; ++j) {
          if (++pairs % kPairStride == 0) KW_TRY(context.checkpoint());
          // Pairs on the same side add nothing. A separated pair with entry -0.6 and total 10 adds
          // -2 * -0.6 / 20 = 0.06. Entries are computed afresh because the rotations have
          // overwritten b.
          gain += (sigma[i] * sigma[j] - 1.0) * modularity_entry(group, i, j) / (2.0 * k_total);
        }
      }
      if (!std::isfinite(gain)) {
        return std::unexpected(failed("spectral modularity gain is not finite"));
      }
    }
    std::vector<uint64_t> plus;
    std::vector<uint64_t> minus;
    for (uint64_t i = 0; i < s; ++i) (sigma[i] > 0 ? plus : minus).push_back(group[i]);
    // Both sides must be non-empty: front() is read below, and each split then yields strictly
    // smaller groups, so the queue runs out. Gains up to 1e-12 are treated as none.
    if (k_total != 0.0 && gain > 1e-12 && !plus.empty() && !minus.empty()) {
      KW_TRY(context.checkpoint());
      queue.push_back(std::move(plus));
      queue.push_back(std::move(minus));
      std::stable_sort(queue.begin(), queue.end(),
                       [](const auto& a, const auto& b) { return a.front() < b.front(); });
    } else {
      final_groups.push_back(std::move(group));
    }
  }
  // Ids follow the order of each group's first listed member, not of group size or of when a group
  // became final.
  std::stable_sort(final_groups.begin(), final_groups.end(),
                   [](const auto& a, const auto& b) { return a.front() < b.front(); });
  std::vector<uint64_t> result(n, 0);
  for (uint64_t c = 0; c < final_groups.size(); ++c) {
    for (const uint64_t member : final_groups[c]) result[member] = c;
  }
  return result;
}

AlgoResult<AlgorithmOutput> run_leading_eigenvector(const AlgorithmProjection& projection,
                                                    const AlgorithmExecutionContext& context) {
  KW_ASSIGN_OR_RETURN(const auto ids, leading_eigenvector_communities(projection, context));
  return emit_community_rows(projection, ids, kClusterLeadingEigenvector, context);
}

}  // namespace kw::algorithms
