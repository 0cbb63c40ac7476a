// Agglomerative modularity clustering: merge the adjacent pair of largest gain until none is
// left, then replay the merge prefix that reached the highest modularity.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "algorithms/cluster/cluster_family.h"
#include "algorithms/cluster/cluster_members.h"
#include "algorithms/cluster/cluster_modularity.h"

namespace kw::algorithms {

namespace {

constexpr std::string_view kFastgreedyName = "Fastgreedy";
constexpr double kGainTolerance = 1e-12;

using PairKey = std::pair<uint64_t, uint64_t>;

// The merge gains by pair, also ordered by gain (largest first, then pair) so that a merge is
// chosen without a pass over all pairs. The choice is the pass's: the first pair in pair order
// that beats every earlier one by more than the tolerance. When the largest gain leads the next
// smaller one by more than the tolerance, that pass ends on the first pair of largest gain,
// which the ordering holds first; only near ties fall back to the pass itself.
class GainTable final {
 public:
  bool empty() const { return by_pair_.empty(); }
  void set(const PairKey& key, double gain) {
    const auto [it, fresh] = by_pair_.try_emplace(key, gain);
    if (!fresh) {
      by_gain_.erase({it->second, key});
      it->second = gain;
    }
    by_gain_.emplace(gain, key);
  }
  void erase(const PairKey& key) {
    const auto it = by_pair_.find(key);
    if (it == by_pair_.end()) return;
    by_gain_.erase({it->second, key});
    by_pair_.erase(it);
  }
  AlgoResult<std::pair<PairKey, double>> choose(const AlgorithmExecutionContext& context,
                                                uint64_t& step) const {
    const auto& [top_gain, top_key] = *by_gain_.begin();
    const auto next = by_gain_.upper_bound(
        {top_gain, PairKey{std::numeric_limits<uint64_t>::max(),
                           std::numeric_limits<uint64_t>::max()}});
    KW_TRY(cluster_step(context, step++));
    if (next == by_gain_.end() || top_gain > next->first + kGainTolerance) {
      return std::pair{top_key, top_gain};
    }
    std::vector<std::pair<PairKey, double>> in_pair_order(by_pair_.begin(), by_pair_.end());
    std::sort(in_pair_order.begin(), in_pair_order.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    auto chosen = in_pair_order.end();
    double best_gain = -std::numeric_limits<double>::infinity();
    for (auto it = in_pair_order.begin(); it != in_pair_order.end(); ++it) {
      KW_TRY(cluster_step(context, step++));
      if (chosen == in_pair_order.end() || it->second > best_gain + kGainTolerance) {
        chosen = it;
        best_gain = it->second;
      }
    }
    return *chosen;
  }

 private:
  struct LargestFirst {
    bool operator()(const std::pair<double, PairKey>& a,
                    const std::pair<double, PairKey>& b) const {
      if (a.first != b.first) return a.first > b.first;
      return a.second < b.second;
    }
  };
  struct PairHash {
    size_t operator()(const PairKey& key) const {
      uint64_t h = key.first * 0x9E3779B97F4A7C15ULL ^ key.second;
      h ^= h >> 29;
      h *= 0xBF58476D1CE4E5B9ULL;
      return static_cast<size_t>(h ^ (h >> 32));
    }
  };
  // Never iterated into a choice but through the sort above.
  std::unordered_map<PairKey, double, PairHash> by_pair_;
  std::set<std::pair<double, PairKey>, LargestFirst> by_gain_;
};

}  // namespace

AlgoResult<double> fastgreedy_merge_gain(double w, double a_x, double a_y, double total) {
  const double gain = (2.0 * w) / total - (2.0 * a_x * a_y) / (total * total);
  if (!std::isfinite(gain)) {
    return std::unexpected(failed("Fastgreedy modularity gain is not finite"));
  }
  return gain;
}

AlgoResult<std::vector<uint64_t>> replay_merges(
    uint64_t n, const std::vector<std::pair<uint64_t, uint64_t>>& merges,
    const AlgorithmExecutionContext& context) {
  std::vector<uint64_t> parent(n);
  for (uint64_t i = 0; i < n; ++i) parent[i] = i;
  uint64_t step = 0;
  for (const auto& [i, j] : merges) {
    KW_TRY(cluster_step(context, step++));
    parent[j] = i;
  }
  std::vector<uint64_t> labels(n);
  for (uint64_t v = 0; v < n; ++v) {
    uint64_t root = v;
    while (parent[root] != root) {
      KW_TRY(cluster_step(context, step++));
      root = parent[root];
    }
    for (uint64_t at = v; parent[at] != root && at != root;) {
      const uint64_t next = parent[at];
      parent[at] = root;
      at = next;
    }
    labels[v] = root;
  }
  KW_TRY(renumber_communities(labels, context));
  return labels;
}

AlgoResult<AlgorithmOutput> run_fastgreedy(const AlgorithmProjection& projection,
                                           const AlgorithmExecutionContext& context) {
  KW_ASSIGN_OR_RETURN(const CommunityGraph full, build_community_graph(projection, context));
  const uint64_t n = full.vertex_count();
  CommunityAdjacency w_map = full.adjacency;
  std::vector<uint64_t> identity(n);
  for (uint64_t i = 0; i < n; ++i) identity[i] = i;
  KW_ASSIGN_OR_RETURN(double q,
                      partition_modularity(full.adjacency, identity, kFastgreedyName, context));
  double best_modularity = q;
  uint64_t best_count = 0;
  uint64_t step = 0;
  std::vector<double> a(n, 0.0);
  double total = 0.0;
  for (uint64_t i = 0; i < n; ++i) {
    for (const auto& [j, w] : w_map[i]) {
      KW_TRY(cluster_step(context, step++));
      a[i] += w;
    }
  }
  for (uint64_t i = 0; i < n; ++i) total += a[i];
  if (!std::isfinite(total)) {
    return std::unexpected(failed("Fastgreedy total edge weight is not finite"));
  }
  if (total == 0.0) return emit_community_rows(projection, identity, kClusterFastgreedy, context);
  GainTable gains;
  for (uint64_t i = 0; i < n; ++i) {
    for (const auto& [j, w] : w_map[i]) {
      KW_TRY(cluster_step(context, step++));
      if (j >= n) return std::unexpected(failed("Fastgreedy adjacency index is out of range"));
      if (i < j) {
        KW_ASSIGN_OR_RETURN(const double gain, fastgreedy_merge_gain(w, a[i], a[j], total));
        gains.set(PairKey{i, j}, gain);
      }
    }
  }
  std::vector<std::pair<uint64_t, uint64_t>> log;
  while (!gains.empty()) {
    KW_ASSIGN_OR_RETURN(const auto chosen, gains.choose(context, step));
    KW_TRY(context.checkpoint());
    const auto [i, j] = chosen.first;
    const double gain = chosen.second;
    // The neighbours of either end, ascending, by one merge of the two ordered rows.
    std::vector<uint64_t> united;
    united.reserve(w_map[i].size() + w_map[j].size());
    {
      auto x = w_map[i].begin();
      auto y = w_map[j].begin();
      while (x != w_map[i].end() || y != w_map[j].end()) {
        uint64_t k;
        if (y == w_map[j].end() || (x != w_map[i].end() && x->first < y->first)) {
          k = (x++)->first;
        } else if (x == w_map[i].end() || y->first < x->first) {
          k = (y++)->first;
        } else {
          k = x->first;
          ++x;
          ++y;
        }
        if (k != i && k != j) united.push_back(k);
      }
    }
    const std::map<uint64_t, double> taken = std::move(w_map[j]);
    w_map[j].clear();
    gains.erase(chosen.first);
    for (const uint64_t k : united) {
      KW_TRY(cluster_step(context, step++));
      gains.erase({std::min(i, k), std::max(i, k)});
      gains.erase({std::min(j, k), std::max(j, k)});
      double w = 0.0;
      if (const auto it = w_map[i].find(k); it != w_map[i].end()) {
        w = it->second;
        w_map[i].erase(it);
      }
      if (const auto it = taken.find(k); it != taken.end()) w += it->second;
      w_map[k].erase(i);
      w_map[k].erase(j);
      if (w != 0.0) {
        w_map[i][k] = w;
        w_map[k][i] = w;
      }
    }
    w_map[i].erase(j);
    a[i] = a[j] + a[i];
    a[j] = 0.0;
    for (const uint64_t k : united) {
      const auto it = w_map[i].find(k);
      if (it == w_map[i].end()) continue;
      KW_ASSIGN_OR_RETURN(const double updated,
                          fastgreedy_merge_gain(it->second, a[i], a[k], total));
      gains.set(PairKey{std::min(i, k), std::max(i, k)}, updated);
    }
    log.emplace_back(i, j);
    q += gain;
    if (!std::isfinite(q)) return std::unexpected(modularity_not_finite(kFastgreedyName));
    if (q > best_modularity + 1e-12) {
      best_modularity = q;
      best_count = log.size();
    }
  }
  log.resize(best_count);
  KW_ASSIGN_OR_RETURN(const auto labels, replay_merges(n, log, context));
  return emit_community_rows(projection, labels, kClusterFastgreedy, context);
}

}  // namespace kw::algorithms
