// Agglomerative modularity clustering: merge the adjacent pair of largest gain until none is
// left, then replay the merge prefix that reached the highest modularity.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "algorithms/cluster/cluster_family.h"
#include "algorithms/cluster/cluster_partition.h"
#include "algorithms/cluster/cluster_members.h"
#include "algorithms/cluster/cluster_modularity.h"

namespace kw::algorithms {

namespace {

constexpr std::string_view kFastgreedyName = "Fastgreedy";
constexpr double kGainTolerance = 1e-12;

using PairKey = std::pair<uint64_t, uint64_t>;

// One neighbour of a community and the weight between them; the pair's gain is in the heap.
struct RowEntry {
  uint64_t k;
  double w;
};

// A gain in the order a merge is chosen by: largest gain, then first pair. An entry is stale
// once either community merged after it was made (its gains changed or it is gone); stale
// entries stay in the heap and are skipped.
struct GainEntry {
  double gain;
  PairKey pair;
  uint64_t first_version;
  uint64_t second_version;
};

struct AfterInChoice {
  bool operator()(const GainEntry& x, const GainEntry& y) const {
    if (x.gain != y.gain) return x.gain < y.gain;
    return x.pair > y.pair;
  }
};

class GainHeap final {
 public:
  explicit GainHeap(uint64_t n) : version_(n, 0) {}

  void push(uint64_t x, uint64_t y, double gain) {
    add(x, y, gain);
    sift_up(entries_.size() - 1);
    if (entries_.size() > compact_at_) compact();
  }

  // The first gains, laid in unordered and heaped once by `heap_all`: a bottom-up heaping
  // costs a pass over the entries where pushing each would sift it up on its own.
  void add(uint64_t x, uint64_t y, double gain) {
    // Filled field by field: a whole entry built aside is copied in with a slow block move.
    GainEntry& e = entries_.emplace_back();
    e.gain = gain;
    e.pair.first = x;
    e.pair.second = y;
    e.first_version = version_[x];
    e.second_version = version_[y];
  }

  void heap_all() {
    for (size_t at = entries_.size() / kArity + 1; at-- > 0;) sift_down(at);
    compact_at_ = std::max<size_t>(2 * entries_.size(), kCompactFloor);
  }

  // Makes every gain of c stale.
  void touch(uint64_t c) { ++version_[c]; }

  // The largest gain that is current, taken out; none when every pair is gone.
  std::optional<GainEntry> pop() {
    drop_stale();
    if (entries_.empty()) return std::nullopt;
    return take();
  }

  // The next current gain when it is no more than the tolerance below `gain`, taken out.
  std::optional<GainEntry> pop_near(double gain) {
    drop_stale();
    if (entries_.empty() || gain > entries_.front().gain + kGainTolerance) return std::nullopt;
    return take();
  }

  // Whether a current gain below `gain`, which no entry exceeds, lies within the tolerance of
  // it: a walk down the heap from its root that passes entries of that gain and stale ones and
  // leaves every subtree whose root is already further below. The largest such gain is within
  // the tolerance exactly when any is, as a sum with the tolerance rises with the gain.
  bool near_below(double gain) {
    walk_.assign(1, 0);
    while (!walk_.empty()) {
      const size_t at = walk_.back();
      walk_.pop_back();
      if (at >= entries_.size()) continue;
      const GainEntry& e = entries_[at];
      // No entry under this one is larger than it.
      if (gain > e.gain + kGainTolerance) continue;
      if (e.gain < gain && current(e)) return true;
      for (size_t k = 1; k <= kArity; ++k) walk_.push_back(kArity * at + k);
    }
    return false;
  }

  bool current(const GainEntry& e) const {
    return version_[e.pair.first] == e.first_version &&
           version_[e.pair.second] == e.second_version;
  }

  void restore(const GainEntry& e) {
    entries_.push_back(e);
    sift_up(entries_.size() - 1);
  }

  // Drops every stale entry and heaps the rest anew. Each merge leaves all the earlier gains of
  // its pair stale, so without this the heap grows with every gain ever made and a take walks
  // levels of dead entries; the current entries, and so every choice, stay the same.
  void compact() {
    std::erase_if(entries_, [this](const GainEntry& e) { return !current(e); });
    heap_all();
  }

 private:
  // Four children to a node: half the levels of a binary heap, so a take moves each entry it
  // passes half as often; no choice depends on the layout, as no two current entries share a
  // pair.
  static constexpr size_t kArity = 4;

  static bool before(const GainEntry& x, const GainEntry& y) { return AfterInChoice()(y, x); }

  void sift_up(size_t at) {
    const GainEntry moving = entries_[at];
    while (at > 0) {
      const size_t parent = (at - 1) / kArity;
      if (!before(moving, entries_[parent])) break;
      entries_[at] = entries_[parent];
      at = parent;
    }
    entries_[at] = moving;
  }

  GainEntry take() {
    const GainEntry top = entries_.front();
    entries_.front() = entries_.back();
    entries_.pop_back();
    if (!entries_.empty()) sift_down(0);
    return top;
  }

  void sift_down(size_t at) {
    const size_t size = entries_.size();
    if (at >= size) return;
    const GainEntry moving = entries_[at];
    while (true) {
      const size_t first = kArity * at + 1;
      if (first >= size) break;
      size_t best = first;
      const size_t last = std::min(first + kArity, size);
      for (size_t c = first + 1; c < last; ++c) {
        if (before(entries_[c], entries_[best])) best = c;
      }
      if (!before(entries_[best], moving)) break;
      entries_[at] = entries_[best];
      at = best;
    }
    entries_[at] = moving;
  }

  void drop_stale() {
    while (!entries_.empty() && !current(entries_.front())) take();
  }

  // Below this many entries stale ones cost less than sweeping them out.
  static constexpr size_t kCompactFloor = 256;

  std::vector<GainEntry> entries_;  // a heap: the children of i at 4i + 1 to 4i + 4
  size_t compact_at_ = kCompactFloor;
  std::vector<uint64_t> version_;
  std::vector<size_t> walk_;
};

// Row k after i absorbed j (i < j): no entry under j, and one under i of weight w unless w is 0.
// When i is new to the row and j leaves it, the entries between them shift up one place in a
// single move instead of an erase and an insert.
void rewire(std::vector<RowEntry>& row, uint64_t i, uint64_t j, double w) {
  const auto by_key = [](const RowEntry& e, uint64_t key) { return e.k < key; };
  // Most rows are a node's few neighbours, where a count of the smaller keys beats a binary
  // search's unpredictable branches.
  constexpr size_t kShortRow = 16;
  auto at_i = row.begin();
  auto at_j = row.begin();
  if (row.size() <= kShortRow) {
    size_t below_i = 0;
    size_t below_j = 0;
    for (const RowEntry& e : row) {
      below_i += e.k < i;
      below_j += e.k < j;
    }
    at_i += static_cast<std::ptrdiff_t>(below_i);
    at_j += static_cast<std::ptrdiff_t>(below_j);
  } else {
    at_i = std::lower_bound(row.begin(), row.end(), i, by_key);
    at_j = std::lower_bound(at_i, row.end(), j, by_key);
  }
  const bool has_i = at_i != row.end() && at_i->k == i;
  const bool has_j = at_j != row.end() && at_j->k == j;
  if (has_i) {
    if (has_j) row.erase(at_j);
    if (w != 0.0) {
      at_i->w = w;
    } else {
      row.erase(at_i);
    }
    return;
  }
  if (w == 0.0) {
    if (has_j) row.erase(at_j);
    return;
  }
  if (has_j) {
    std::move_backward(at_i, at_j, at_j + 1);
    *at_i = RowEntry{i, w};
    return;
  }
  row.insert(at_i, RowEntry{i, w});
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
  KW_ASSIGN_OR_RETURN(const CommunityCsr full, build_community_csr(projection, context));
  const uint64_t n = full.vertex_count();
  std::vector<uint64_t> identity(n);
  for (uint64_t i = 0; i < n; ++i) identity[i] = i;
  KW_ASSIGN_OR_RETURN(double q, partition_modularity(full, identity, kFastgreedyName, context));
  double best_modularity = q;
  uint64_t best_count = 0;
  uint64_t step = 0;
  std::vector<std::vector<RowEntry>> rows(n);
  std::vector<double> a(n, 0.0);
  double total = 0.0;
  for (uint64_t i = 0; i < n; ++i) {
    auto& row = rows[i];
    row.reserve(full.offsets[i + 1] - full.offsets[i]);
    for (uint64_t e = full.offsets[i]; e < full.offsets[i + 1]; ++e) {
      KW_TRY(cluster_step(context, step++));
      a[i] += full.weights[e];
      row.push_back(RowEntry{full.targets[e], full.weights[e]});
    }
  }
  for (uint64_t i = 0; i < n; ++i) total += a[i];
  if (!std::isfinite(total)) {
    return std::unexpected(failed("Fastgreedy total edge weight is not finite"));
  }
  if (total == 0.0) return emit_community_rows(projection, identity, kClusterFastgreedy, context);
  GainHeap heap(n);
  uint64_t pairs = 0;
  for (uint64_t i = 0; i < n; ++i) {
    for (RowEntry& e : rows[i]) {
      KW_TRY(cluster_step(context, step++));
      if (e.k >= n) return std::unexpected(failed("Fastgreedy adjacency index is out of range"));
      if (i < e.k) {
        KW_ASSIGN_OR_RETURN(const double gain, fastgreedy_merge_gain(e.w, a[i], a[e.k], total));
        heap.add(i, e.k, gain);
        ++pairs;
      }
    }
  }
  heap.heap_all();
  std::vector<std::pair<uint64_t, uint64_t>> log;
  std::vector<RowEntry> united;  // each neighbour of the pair with its summed weight
  std::vector<RowEntry> merged;
  std::vector<GainEntry> near;
  while (true) {
    // A pass over all pairs in pair order takes a later pair only when its gain beats the
    // chosen one's by more than the tolerance. Gains below the chain of near ties falling from
    // the largest never survive such a pass, so the pass over that chain alone chooses the
    // same; mostly the chain holds the largest gain alone. When it holds a second, distinct
    // gain the pass is paid for in steps as a pass over every pair.
    const auto top = heap.pop();
    if (!top) break;
    near.assign(1, *top);
    // Equal largest gains alone leave the first pair of them chosen.
    const bool distinct = heap.near_below(top->gain);
    if (distinct) {
      while (const auto next = heap.pop_near(near.back().gain)) near.push_back(*next);
    }
    KW_TRY(cluster_step(context, step++));
    size_t chosen_at = 0;
    if (distinct) {
      KW_TRY(take_steps(context, step, pairs));
      std::ranges::sort(near, {}, &GainEntry::pair);
      for (size_t k = 1; k < near.size(); ++k) {
        if (near[k].gain > near[chosen_at].gain + kGainTolerance) chosen_at = k;
      }
    }
    const auto [i, j] = near[chosen_at].pair;
    const double gain = near[chosen_at].gain;
    for (size_t k = 0; k < near.size(); ++k) {
      if (k != chosen_at) heap.restore(near[k]);
    }
    KW_TRY(context.checkpoint());
    // One pass over the two ascending rows: i keeps its own entry, drops j's, and sums the
    // rest (i's weight first); j's row goes.
    united.clear();
    merged.clear();
    {
      const auto& ri = rows[i];
      const auto& rj = rows[j];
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
          if (from_i) merged.push_back(RowEntry{i, (x - 1)->w});
          continue;
        }
        if (k == j) continue;
        united.push_back(RowEntry{k, w});
        if (w != 0.0) merged.push_back(RowEntry{k, w});
      }
    }
    // The pairs of i and j go; i's pairs come back with their new gains.
    pairs -= rows[i].size() + rows[j].size() - 1;
    rows[i].swap(merged);
    rows[j].clear();
    rows[j].shrink_to_fit();
    for (const RowEntry& e : united) {
      KW_TRY(cluster_step(context, step++));
      rewire(rows[e.k], i, j, e.w);
    }
    a[i] = a[j] + a[i];
    a[j] = 0.0;
    heap.touch(i);
    heap.touch(j);
    for (RowEntry& e : rows[i]) {
      if (e.k == i) continue;
      KW_ASSIGN_OR_RETURN(const double updated, fastgreedy_merge_gain(e.w, a[i], a[e.k], total));
      heap.push(std::min(i, e.k), std::max(i, e.k), updated);
      ++pairs;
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
