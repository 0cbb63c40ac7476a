// Walktrap: agglomerate adjacent communities by the smallest increase of random-walk distance
// and keep the partition of highest modularity met on the way.
#include <algorithm>
#include <cmath>
#include <map>
#include <new>

#include "algorithms/cluster/cluster_family.h"
#include "algorithms/cluster/cluster_members.h"
#include "algorithms/cluster/cluster_partition.h"
#include "algorithms/cluster/leading_eigenvector_communities.h"

namespace kw::algorithms {

namespace {

constexpr uint64_t kVisitStride = 1024;
constexpr uint64_t kCountRange = uint64_t{1} << 32;
constexpr int kWalkLength = 4;

AlgorithmError count_range() { return failed("Walktrap graph count exceeds numeric range"); }

struct WalktrapCommunity {
  std::vector<uint64_t> members;
  uint64_t size = 0;
  std::vector<double> probabilities;
  uint64_t representative = 0;
  double degree_sum = 0.0;
};

struct Candidate {
  double cost = 0.0;
  double weight = 0.0;
};

using CommunityMap = std::map<uint64_t, WalktrapCommunity>;

}  // namespace

AlgoResult<std::vector<std::vector<double>>> walktrap_transition_rows(
    const std::vector<std::set<uint64_t>>& neighbours, const std::vector<double>& degrees,
    const AlgorithmExecutionContext& context) {
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  const uint64_t n = neighbours.size();
  std::vector<std::vector<double>> rows;
  try {
    rows.reserve(n);
  } catch (const std::bad_alloc&) {
    return std::unexpected(failed("Walktrap transition rows exceed available memory"));
  }
  uint64_t visits = 0;
  const auto visit = [&]() -> AlgoStatus {
    if (++visits % kVisitStride == 0) return context.checkpoint();
    return {};
  };
  for (uint64_t j = 0; j < n; ++j) {
    KW_TRY(context.checkpoint());
    std::vector<double> r;
    std::vector<double> s;
    try {
      r.assign(n, 0.0);
      s.assign(n, 0.0);
    } catch (const std::bad_alloc&) {
      return std::unexpected(failed("Walktrap transition rows exceed available memory"));
    }
    r[j] = 1.0;
    for (int step = 0; step < kWalkLength; ++step) {
      std::fill(s.begin(), s.end(), 0.0);
      for (uint64_t l = 0; l < n; ++l) {
        KW_TRY(visit());
        if (neighbours[l].empty()) {
          s[l] += r[l];
          continue;
        }
        for (const uint64_t q : neighbours[l]) {
          KW_TRY(visit());
          s[q] += r[l] / degrees[l];
        }
      }
      std::swap(r, s);
    }
    for (const double x : r) {
      if (!std::isfinite(x)) {
        return std::unexpected(failed("Walktrap transition probability is not finite"));
      }
    }
    rows.push_back(std::move(r));
    if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  }
  return rows;
}

AlgoResult<double> walktrap_merge_cost(const WalktrapCommunityView& a,
                                       const WalktrapCommunityView& b,
                                       const std::vector<double>& degrees, uint64_t n) {
  double r2 = 0.0;
  for (uint64_t k = 0; k < n; ++k) {
    const double delta = (*a.probabilities)[k] - (*b.probabilities)[k];
    r2 += delta * delta / std::max(degrees[k], 1.0);
  }
  if (a.size >= kCountRange || b.size >= kCountRange || n >= kCountRange) {
    return std::unexpected(count_range());
  }
  const double sa = static_cast<double>(a.size);
  const double sb = static_cast<double>(b.size);
  const double cost = r2 * (sa * sb / (sa + sb)) / static_cast<double>(n);
  if (!std::isfinite(cost)) return std::unexpected(failed("Walktrap merge cost is not finite"));
  return cost;
}

namespace {

WalktrapCommunityView view_of(const WalktrapCommunity& c) { return {&c.probabilities, c.size}; }

std::vector<uint64_t> walktrap_partition_labels(const CommunityMap& communities, uint64_t n) {
  std::vector<const WalktrapCommunity*> ordered;
  for (const auto& [id, community] : communities) ordered.push_back(&community);
  std::sort(ordered.begin(), ordered.end(),
            [](const auto* a, const auto* b) { return a->representative < b->representative; });
  std::vector<uint64_t> labels(n, 0);
  for (uint64_t c = 0; c < ordered.size(); ++c) {
    for (const uint64_t m : ordered[c]->members) labels[m] = c;
  }
  return labels;
}

}  // namespace

AlgoResult<std::vector<uint64_t>> walktrap_communities(const AlgorithmProjection& projection,
                                                       const AlgorithmExecutionContext& context) {
  KW_TRY(context.checkpoint());
  const uint64_t n = projection.nodes.size();
  if (n > kMaxDenseClusterNodes) {
    return std::unexpected(AlgorithmError::node_limit_exceeded(n, kMaxDenseClusterNodes));
  }
  if (n == 0) return std::vector<uint64_t>{};
  KW_ASSIGN_OR_RETURN(const auto neighbours, dense_neighbour_sets(projection, context));
  std::vector<double> degrees;
  for (const auto& set : neighbours) {
    if (set.size() >= kCountRange) return std::unexpected(count_range());
    degrees.push_back(static_cast<double>(set.size()));
  }
  KW_ASSIGN_OR_RETURN(auto rows, walktrap_transition_rows(neighbours, degrees, context));
  double total = 0.0;
  for (const double d : degrees) total += d;
  double q = 0.0;
  if (total != 0.0) {
    for (const double d : degrees) q -= (d / total) * (d / total);
  }
  CommunityMap communities;
  for (uint64_t i = 0; i < n; ++i) {
    communities.emplace(i, WalktrapCommunity{{i}, 1, std::move(rows[i]), i, degrees[i]});
  }
  std::map<std::pair<uint64_t, uint64_t>, Candidate> candidates;
  uint64_t visits = 0;
  for (uint64_t i = 0; i < n; ++i) {
    for (const uint64_t j : neighbours[i]) {
      if (++visits % kVisitStride == 0) KW_TRY(context.checkpoint());
      if (j <= i) continue;
      KW_ASSIGN_OR_RETURN(const double cost, walktrap_merge_cost(view_of(communities.at(i)),
                                                                 view_of(communities.at(j)),
                                                                 degrees, n));
      candidates.emplace(std::pair{i, j}, Candidate{cost, 1.0});
    }
  }
  std::vector<uint64_t> best = walktrap_partition_labels(communities, n);
  double best_q = q;
  uint64_t next_id = n;
  const auto representatives = [&](const std::pair<uint64_t, uint64_t>& key) {
    const uint64_t a = communities.at(key.first).representative;
    const uint64_t b = communities.at(key.second).representative;
    return std::pair{std::min(a, b), std::max(a, b)};
  };
  while (!candidates.empty()) {
    auto chosen = candidates.begin();
    for (auto it = std::next(candidates.begin()); it != candidates.end(); ++it) {
      const double diff = it->second.cost - chosen->second.cost;
      if (diff < -1e-12 ||
          (std::fabs(diff) <= 1e-12 &&
           representatives(it->first) < representatives(chosen->first))) {
        chosen = it;
      }
    }
    KW_TRY(context.checkpoint());
    const auto [a_id, b_id] = chosen->first;
    const double w = chosen->second.weight;
    const auto a_it = communities.find(a_id);
    const auto b_it = communities.find(b_id);
    if (a_it == communities.end() || b_it == communities.end()) {
      return std::unexpected(failed("Walktrap merge references a missing community"));
    }
    WalktrapCommunity a = std::move(a_it->second);
    WalktrapCommunity b = std::move(b_it->second);
    communities.erase(a_id);
    communities.erase(b_id);
    std::map<uint64_t, double> neighbour_weight;
    for (auto it = candidates.begin(); it != candidates.end();) {
      const auto [x, y] = it->first;
      const bool touches_a = x == a_id || y == a_id;
      const bool touches_b = x == b_id || y == b_id;
      if (!touches_a && !touches_b) {
        ++it;
        continue;
      }
      if (!(touches_a && touches_b)) {
        const uint64_t other = (x == a_id || x == b_id) ? y : x;
        neighbour_weight[other] += it->second.weight;
      }
      it = candidates.erase(it);
    }
    if (a.size >= kCountRange || b.size >= kCountRange) return std::unexpected(count_range());
    WalktrapCommunity merged;
    merged.size = a.size + b.size;
    merged.probabilities.resize(n);
    const double sa = static_cast<double>(a.size);
    const double sb = static_cast<double>(b.size);
    const double sm = static_cast<double>(merged.size);
    for (uint64_t k = 0; k < n; ++k) {
      merged.probabilities[k] = (a.probabilities[k] * sa + b.probabilities[k] * sb) / sm;
    }
    merged.members = a.members;
    merged.members.insert(merged.members.end(), b.members.begin(), b.members.end());
    std::sort(merged.members.begin(), merged.members.end());
    merged.representative = merged.members.front();
    merged.degree_sum = a.degree_sum + b.degree_sum;
    if (total > 0.0) q += 2.0 * w / total - 2.0 * a.degree_sum * b.degree_sum / (total * total);
    const uint64_t c_id = next_id++;
    const auto& c = communities.emplace(c_id, std::move(merged)).first->second;
    for (const auto& [k_id, weight] : neighbour_weight) {
      KW_ASSIGN_OR_RETURN(
          const double cost,
          walktrap_merge_cost(view_of(c), view_of(communities.at(k_id)), degrees, n));
      candidates.emplace(std::pair{k_id, c_id}, Candidate{cost, weight});
    }
    if (q > best_q + 1e-12) {
      best = walktrap_partition_labels(communities, n);
      best_q = q;
    }
  }
  return best;
}

AlgoResult<AlgorithmOutput> run_walktrap(const AlgorithmProjection& projection,
                                         const AlgorithmExecutionContext& context) {
  KW_ASSIGN_OR_RETURN(const auto ids, walktrap_communities(projection, context));
  return emit_community_rows(projection, ids, kClusterWalktrap, context);
}

}  // namespace kw::algorithms
