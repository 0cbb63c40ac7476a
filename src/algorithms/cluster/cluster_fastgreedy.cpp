// Agglomerative modularity clustering: merge the adjacent pair of largest gain until none is
// left, then replay the merge prefix that reached the highest modularity.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "algorithms/cluster/cluster_family.h"
#include "algorithms/cluster/cluster_members.h"
#include "algorithms/cluster/cluster_modularity.h"

namespace kw::algorithms {

namespace {

constexpr std::string_view kFastgreedyName = "Fastgreedy";
constexpr double kGainTolerance = 1e-12;

using PairKey = std::pair<uint64_t, uint64_t>;

// One neighbour of a community; `gain` is the pair's merge gain, kept only in the row of the
// smaller end.
struct RowEntry {
  uint64_t k;
  double w;
  double gain;
};

// Neighbour rows per community, ascending, with each row's best and next-best distinct gain
// over its own pairs, so that a merge is chosen by one pass over the communities. The choice is
// the pass over all pairs: the first pair in pair order that beats every earlier one by more
// than the tolerance. When the largest gain leads the next smaller one by more than the
// tolerance, that pass ends on the first pair of largest gain; only near ties fall back to the
// pass itself.
class MergeRows final {
 public:
  explicit MergeRows(uint64_t n)
      : rows_(n), best_(n, kNone), best_k_(n, 0), second_(n, kNone) {}

  std::vector<RowEntry>& row(uint64_t c) { return rows_[c]; }
  const std::vector<RowEntry>& row(uint64_t c) const { return rows_[c]; }

  bool empty() const {
    for (const double b : best_) {
      if (b != kNone) return false;
    }
    return true;
  }

  // Best and next-best distinct gain over the pairs (c, k) with k > c.
  void refresh(uint64_t c) {
    double b1 = kNone;
    double b2 = kNone;
    uint64_t k1 = 0;
    for (const RowEntry& e : rows_[c]) {
      if (e.k <= c) continue;
      if (b1 == kNone || e.gain > b1) {
        b2 = b1;
        b1 = e.gain;
        k1 = e.k;
      } else if (e.gain != b1 && (b2 == kNone || e.gain > b2)) {
        b2 = e.gain;
      }
    }
    best_[c] = b1;
    best_k_[c] = k1;
    second_[c] = b2;
  }

  AlgoResult<std::pair<PairKey, double>> choose(const AlgorithmExecutionContext& context,
                                                uint64_t& step) const {
    const uint64_t n = rows_.size();
    uint64_t top_c = n;
    for (uint64_t c = 0; c < n; ++c) {
      if (best_[c] == kNone) continue;
      if (top_c == n || best_[c] > best_[top_c]) top_c = c;
    }
    const double top_gain = best_[top_c];
    bool has_next = false;
    double next = 0.0;
    for (uint64_t c = 0; c < n; ++c) {
      if (best_[c] == kNone) continue;
      const double candidate = best_[c] != top_gain ? best_[c] : second_[c];
      if (candidate == kNone) continue;
      if (!has_next || candidate > next) {
        next = candidate;
        has_next = true;
      }
    }
    KW_TRY(cluster_step(context, step++));
    if (!has_next || top_gain > next + kGainTolerance) {
      return std::pair{PairKey{top_c, best_k_[top_c]}, top_gain};
    }
    bool any = false;
    PairKey chosen{};
    double best_gain = -std::numeric_limits<double>::infinity();
    for (uint64_t c = 0; c < n; ++c) {
      for (const RowEntry& e : rows_[c]) {
        if (e.k <= c) continue;
        KW_TRY(cluster_step(context, step++));
        if (!any || e.gain > best_gain + kGainTolerance) {
          any = true;
          chosen = PairKey{c, e.k};
          best_gain = e.gain;
        }
      }
    }
    return std::pair{chosen, best_gain};
  }

 private:
  // Gains are finite, so this never stands for one.
  static constexpr double kNone = -std::numeric_limits<double>::infinity();

  std::vector<std::vector<RowEntry>> rows_;
  std::vector<double> best_;
  std::vector<uint64_t> best_k_;
  std::vector<double> second_;
};

RowEntry* find_entry(std::vector<RowEntry>& row, uint64_t k) {
  const auto it = std::lower_bound(row.begin(), row.end(), k,
                                   [](const RowEntry& e, uint64_t key) { return e.k < key; });
  return it != row.end() && it->k == k ? &*it : nullptr;
}

// Row k after i absorbed j (i < j): no entry under j, and one under i of weight w unless w is 0.
void rewire(std::vector<RowEntry>& row, uint64_t i, uint64_t j, double w) {
  const auto by_key = [](const RowEntry& e, uint64_t key) { return e.k < key; };
  if (auto it = std::lower_bound(row.begin(), row.end(), j, by_key);
      it != row.end() && it->k == j) {
    row.erase(it);
  }
  auto it = std::lower_bound(row.begin(), row.end(), i, by_key);
  const bool present = it != row.end() && it->k == i;
  if (w != 0.0) {
    if (present) {
      it->w = w;
    } else {
      row.insert(it, RowEntry{i, w, 0.0});
    }
  } else if (present) {
    row.erase(it);
  }
}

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
  std::vector<uint64_t> identity(n);
  for (uint64_t i = 0; i < n; ++i) identity[i] = i;
  KW_ASSIGN_OR_RETURN(double q,
                      partition_modularity(full.adjacency, identity, kFastgreedyName, context));
  double best_modularity = q;
  uint64_t best_count = 0;
  uint64_t step = 0;
  MergeRows rows(n);
  std::vector<double> a(n, 0.0);
  double total = 0.0;
  for (uint64_t i = 0; i < n; ++i) {
    auto& row = rows.row(i);
    row.reserve(full.adjacency[i].size());
    for (const auto& [j, w] : full.adjacency[i]) {
      KW_TRY(cluster_step(context, step++));
      a[i] += w;
      row.push_back(RowEntry{j, w, 0.0});
    }
  }
  for (uint64_t i = 0; i < n; ++i) total += a[i];
  if (!std::isfinite(total)) {
    return std::unexpected(failed("Fastgreedy total edge weight is not finite"));
  }
  if (total == 0.0) return emit_community_rows(projection, identity, kClusterFastgreedy, context);
  for (uint64_t i = 0; i < n; ++i) {
    for (RowEntry& e : rows.row(i)) {
      KW_TRY(cluster_step(context, step++));
      if (e.k >= n) return std::unexpected(failed("Fastgreedy adjacency index is out of range"));
      if (i < e.k) {
        KW_ASSIGN_OR_RETURN(e.gain, fastgreedy_merge_gain(e.w, a[i], a[e.k], total));
      }
    }
    rows.refresh(i);
  }
  std::vector<std::pair<uint64_t, uint64_t>> log;
  std::vector<uint64_t> united;
  std::vector<RowEntry> merged;
  while (!rows.empty()) {
    KW_ASSIGN_OR_RETURN(const auto chosen, rows.choose(context, step));
    KW_TRY(context.checkpoint());
    const auto [i, j] = chosen.first;
    const double gain = chosen.second;
    // One pass over the two ascending rows: i keeps its own entry, drops j's, and sums the
    // rest (i's weight first); j's row goes.
    united.clear();
    merged.clear();
    {
      const auto& ri = rows.row(i);
      const auto& rj = rows.row(j);
      merged.reserve(ri.size() + rj.size());
      auto x = ri.begin();
      auto y = rj.begin();
      while (x != ri.end() || y != rj.end()) {
        uint64_t k;
        double w = 0.0;
        bool from_i = false;
        if (y == rj.end() || (x != ri.end() && x->k < y->k)) {
          k = x->k;
          w = x->w;
          from_i = true;
          ++x;
        } else if (x == ri.end() || y->k < x->k) {
          k = y->k;
          w += y->w;
          ++y;
        } else {
          k = x->k;
          w = x->w;
          w += y->w;
          from_i = true;
          ++x;
          ++y;
        }
        if (k == i) {
          if (from_i) merged.push_back(RowEntry{i, (x - 1)->w, 0.0});
          continue;
        }
        if (k == j) continue;
        united.push_back(k);
        if (w != 0.0) merged.push_back(RowEntry{k, w, 0.0});
      }
    }
    rows.row(i).swap(merged);
    rows.row(j).clear();
    rows.row(j).shrink_to_fit();
    for (const uint64_t k : united) {
      KW_TRY(cluster_step(context, step++));
      const RowEntry* e = find_entry(rows.row(i), k);
      rewire(rows.row(k), i, j, e != nullptr ? e->w : 0.0);
    }
    a[i] = a[j] + a[i];
    a[j] = 0.0;
    for (RowEntry& e : rows.row(i)) {
      if (e.k == i) continue;
      KW_ASSIGN_OR_RETURN(const double updated, fastgreedy_merge_gain(e.w, a[i], a[e.k], total));
      if (i < e.k) {
        e.gain = updated;
      } else {
        find_entry(rows.row(e.k), i)->gain = updated;
      }
    }
    rows.refresh(i);
    rows.refresh(j);
    for (const uint64_t k : united) rows.refresh(k);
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
