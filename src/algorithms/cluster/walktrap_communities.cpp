// Walktrap: agglomerate adjacent communities by the smallest increase of random-walk distance
// and keep the partition of highest modularity met on the way.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>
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
constexpr uint64_t kNoCommunity = std::numeric_limits<uint64_t>::max();

AlgorithmError count_range() { return failed("Walktrap graph count exceeds numeric range"); }

struct WalktrapCommunity {
  uint64_t size = 0;
  std::vector<double> probabilities;
  uint64_t representative = 0;  // smallest member
  double degree_sum = 0.0;
  bool alive = false;
};

struct Candidate {
  double cost = 0.0;
  double weight = 0.0;
};

using PairKey = std::pair<uint64_t, uint64_t>;

// A candidate in the order a merge is chosen by: smallest cost, then representatives.
struct RankedCandidate {
  double cost = 0.0;
  PairKey representatives;
  PairKey key;

  bool operator<(const RankedCandidate& other) const {
    if (cost != other.cost) return cost < other.cost;
    if (representatives != other.representatives) return representatives < other.representatives;
    return key < other.key;
  }
};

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
  // Flat rows of the neighbour sets, in the sets' order.
  std::vector<uint64_t> starts(n + 1, 0);
  std::vector<uint64_t> flat;
  for (uint64_t l = 0; l < n; ++l) starts[l + 1] = starts[l] + neighbours[l].size();
  flat.reserve(starts[n]);
  for (const auto& set : neighbours) flat.insert(flat.end(), set.begin(), set.end());
  // A step visits every node and every listing; its checkpoints are made as it starts, as many
  // as one visit at a time would make.
  uint64_t visits = 0;
  const auto visit = [&](uint64_t count) -> AlgoStatus {
    const uint64_t crossed = (visits + count) / kVisitStride - visits / kVisitStride;
    visits += count;
    for (uint64_t c = 0; c < crossed; ++c) KW_TRY(context.checkpoint());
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
      KW_TRY(visit(n + starts[n]));
      std::fill(s.begin(), s.end(), 0.0);
      for (uint64_t l = 0; l < n; ++l) {
        const uint64_t begin = starts[l];
        const uint64_t end = starts[l + 1];
        // Probabilities are never negative, so adding a zero share changes no value.
        if (r[l] == 0.0) continue;
        if (begin == end) {
          s[l] += r[l];
          continue;
        }
        const double share = r[l] / degrees[l];
        for (uint64_t e = begin; e < end; ++e) s[flat[e]] += share;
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

// The partition after the first `count` merges, groups numbered by their smallest member.
std::vector<uint64_t> replay_walktrap_merges(uint64_t n,
                                             const std::vector<std::array<uint64_t, 3>>& merges,
                                             uint64_t count) {
  std::vector<uint64_t> parent(n + merges.size());
  for (uint64_t i = 0; i < parent.size(); ++i) parent[i] = i;
  for (uint64_t m = 0; m < count; ++m) {
    parent[merges[m][0]] = merges[m][2];
    parent[merges[m][1]] = merges[m][2];
  }
  std::vector<uint64_t> group(parent.size(), kCountRange);
  std::vector<uint64_t> labels(n, 0);
  uint64_t next = 0;
  for (uint64_t v = 0; v < n; ++v) {
    uint64_t root = v;
    while (parent[root] != root) root = parent[root];
    if (group[root] == kCountRange) group[root] = next++;
    labels[v] = group[root];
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
  // Ids 0..n-1 are the nodes, each merge adds the next id; a merged row reuses the storage of
  // the row it replaces.
  std::vector<WalktrapCommunity> communities(2 * n);
  for (uint64_t i = 0; i < n; ++i) {
    communities[i] = WalktrapCommunity{1, std::move(rows[i]), i, degrees[i], true};
  }
  std::map<PairKey, Candidate> candidates;
  std::set<RankedCandidate> ranked;
  std::vector<std::set<uint64_t>> partners(2 * n);
  const auto representatives = [&](const PairKey& key) {
    const uint64_t a = communities[key.first].representative;
    const uint64_t b = communities[key.second].representative;
    return std::pair{std::min(a, b), std::max(a, b)};
  };
  const auto add_candidate = [&](const PairKey& key, Candidate candidate) {
    candidates.emplace(key, candidate);
    ranked.insert({candidate.cost, representatives(key), key});
    partners[key.first].insert(key.second);
    partners[key.second].insert(key.first);
  };
  uint64_t visits = 0;
  for (uint64_t i = 0; i < n; ++i) {
    for (const uint64_t j : neighbours[i]) {
      if (++visits % kVisitStride == 0) KW_TRY(context.checkpoint());
      if (j <= i) continue;
      KW_ASSIGN_OR_RETURN(const double cost, walktrap_merge_cost(view_of(communities[i]),
                                                                 view_of(communities[j]),
                                                                 degrees, n));
      add_candidate(PairKey{i, j}, Candidate{cost, 1.0});
    }
  }
  std::vector<std::array<uint64_t, 3>> merges;
  uint64_t best_count = 0;
  double best_q = q;
  uint64_t next_id = n;
  while (!candidates.empty()) {
    // The cheapest candidate, as a pass in key order that takes a later candidate only when it
    // is cheaper by more than the tolerance, or as cheap and of smaller representatives, would
    // choose it: whenever the next larger cost exceeds the smallest by more than the tolerance.
    // Near ties take that pass itself.
    const RankedCandidate& top = *ranked.begin();
    const auto above = ranked.upper_bound(
        {top.cost, PairKey{kNoCommunity, kNoCommunity}, PairKey{kNoCommunity, kNoCommunity}});
    PairKey chosen_key = top.key;
    if (above != ranked.end() && !(above->cost - top.cost > 1e-12)) {
      auto chosen = candidates.begin();
      for (auto it = std::next(candidates.begin()); it != candidates.end(); ++it) {
        const double diff = it->second.cost - chosen->second.cost;
        if (diff < -1e-12 ||
            (std::fabs(diff) <= 1e-12 &&
             representatives(it->first) < representatives(chosen->first))) {
          chosen = it;
        }
      }
      chosen_key = chosen->first;
    }
    KW_TRY(context.checkpoint());
    const auto [a_id, b_id] = chosen_key;
    if (!communities[a_id].alive || !communities[b_id].alive) {
      return std::unexpected(failed("Walktrap merge references a missing community"));
    }
    const double w = candidates.at(chosen_key).weight;
    const auto remove_candidate = [&](const PairKey& key) {
      const auto it = candidates.find(key);
      ranked.erase({it->second.cost, representatives(key), key});
      candidates.erase(it);
    };
    // At most two weights meet per neighbour, so their sum does not depend on the order.
    std::map<uint64_t, double> neighbour_weight;
    for (const uint64_t id : {a_id, b_id}) {
      for (const uint64_t other : partners[id]) {
        if (other == a_id || other == b_id) continue;
        const PairKey key{std::min(id, other), std::max(id, other)};
        neighbour_weight[other] += candidates.at(key).weight;
        remove_candidate(key);
        partners[other].erase(id);
      }
    }
    remove_candidate(chosen_key);
    partners[a_id].clear();
    partners[b_id].clear();
    WalktrapCommunity& a = communities[a_id];
    WalktrapCommunity& b = communities[b_id];
    if (a.size >= kCountRange || b.size >= kCountRange) return std::unexpected(count_range());
    WalktrapCommunity merged;
    merged.size = a.size + b.size;
    merged.probabilities = std::move(a.probabilities);
    const double sa = static_cast<double>(a.size);
    const double sb = static_cast<double>(b.size);
    const double sm = static_cast<double>(merged.size);
    for (uint64_t k = 0; k < n; ++k) {
      merged.probabilities[k] = (merged.probabilities[k] * sa + b.probabilities[k] * sb) / sm;
    }
    merged.representative = std::min(a.representative, b.representative);
    merged.degree_sum = a.degree_sum + b.degree_sum;
    merged.alive = true;
    if (total > 0.0) q += 2.0 * w / total - 2.0 * a.degree_sum * b.degree_sum / (total * total);
    a = WalktrapCommunity{};
    b = WalktrapCommunity{};
    const uint64_t c_id = next_id++;
    merges.push_back({a_id, b_id, c_id});
    communities[c_id] = std::move(merged);
    for (const auto& [k_id, weight] : neighbour_weight) {
      KW_ASSIGN_OR_RETURN(const double cost, walktrap_merge_cost(view_of(communities[c_id]),
                                                                 view_of(communities[k_id]),
                                                                 degrees, n));
      add_candidate(PairKey{k_id, c_id}, Candidate{cost, weight});
    }
    if (q > best_q + 1e-12) {
      best_count = merges.size();
      best_q = q;
    }
  }
  return replay_walktrap_merges(n, merges, best_count);
}

AlgoResult<AlgorithmOutput> run_walktrap(const AlgorithmProjection& projection,
                                         const AlgorithmExecutionContext& context) {
  KW_ASSIGN_OR_RETURN(const auto ids, walktrap_communities(projection, context));
  return emit_community_rows(projection, ids, kClusterWalktrap, context);
}

}  // namespace kw::algorithms
