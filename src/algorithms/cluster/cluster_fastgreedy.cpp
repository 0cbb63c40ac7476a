// Agglomerative modularity clustering: merge the adjacent pair of largest gain until none is
// left, then replay the merge prefix that reached the highest modularity.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "algorithms/cluster/cluster_family.h"
#include "algorithms/cluster/cluster_partition.h"
#include "algorithms/cluster/cluster_members.h"
#include "algorithms/cluster/cluster_modularity.h"

namespace kw::algorithms {

namespace {

constexpr std::string_view kFastgreedyName = "Fastgreedy";
constexpr double kGainTolerance = 1e-12;

// The gain formula alone; callers refuse a non-finite result where they use it.
double merge_gain(double w, double a_x, double a_y, double total) {
  return (2.0 * w) / total - (2.0 * a_x * a_y) / (total * total);
}

AlgorithmError fastgreedy_gain_not_finite() {
  return failed("Fastgreedy modularity gain is not finite");
}

// One neighbour of a community, the weight between them and the gain of merging the two. A
// pair's entries in its two rows carry the same gain.
struct RowEntry {
  uint64_t k;
  double w;
  double gain;
};

// A pair in the order a merge is chosen by: largest gain, then first pair.
struct PairGain {
  double gain;
  uint64_t first;
  uint64_t second;
};

// Writes the neighbour and weight of entry `at` of `row`, which has room for it; its gain is
// worked out once the union is complete. Filled field by field: an entry built aside is copied
// in with a block move that stalls on the separate stores that built it.
void write_entry(std::vector<RowEntry>& row, size_t at, uint64_t k, double w) {
  RowEntry& e = row[at];
  e.k = k;
  e.w = w;
}

// Without branches: the heap compares pairs in no pattern a predictor can follow, and equal
// gains are common. A gain that is not a number orders before nothing, as a branch on `!=` and
// `>` would have it.
bool before(const PairGain& x, const PairGain& y) {
  // The pair as one number, first end high: one wide comparison orders both ends.
  const auto pair = [](const PairGain& p) {
    return (static_cast<unsigned __int128>(p.first) << 64) | p.second;
  };
  return (x.gain > y.gain) | ((x.gain == y.gain) & (pair(x) < pair(y)));
}

// Every community's row in one block: row c is the `size` entries from `begin` of its slot, with
// room for `capacity`. A row only grows when a merge makes it the union of two, so a merged row
// takes whichever of the pair's slots holds it and is moved to the end of the block only when
// neither does, with room for twice what it holds, so a row that keeps growing moves a few
// times, not once per merge; a call allocates its rows a few times rather than once per node.
class Rows final {
 public:
  // Room for `capacity[c]` entries in row c, all rows empty.
  explicit Rows(std::span<const uint64_t> capacity) : slots_(capacity.size()) {
    uint64_t at = 0;
    for (size_t c = 0; c < capacity.size(); ++c) {
      slots_[c] = Slot{at, 0, capacity[c]};
      at += capacity[c];
    }
    // Room for the first rows moved to the end by merges; past it the block grows as a vector
    // does. The room is only address space until a row is moved into it.
    entries_.reserve(at + at / 2);
    entries_.resize(at);
  }

  uint64_t count() const { return slots_.size(); }
  uint64_t size(uint64_t c) const { return slots_[c].size; }
  bool empty(uint64_t c) const { return slots_[c].size == 0; }

  std::span<RowEntry> operator[](uint64_t c) {
    return {entries_.data() + slots_[c].begin, slots_[c].size};
  }
  std::span<const RowEntry> operator[](uint64_t c) const {
    return {entries_.data() + slots_[c].begin, slots_[c].size};
  }

  // Appends to row c, which has room for it.
  void append(uint64_t c, uint64_t k, double w, double gain) {
    Slot& slot = slots_[c];
    RowEntry& e = entries_[slot.begin + slot.size++];
    e.k = k;
    e.w = w;
    e.gain = gain;
  }

  // While the first rows are built: appends an entry under k of weight 1 to row c when
  // `fresh`, else writes its last entry, which is that entry already, over again.
  void append_first(uint64_t c, uint64_t k, bool fresh) {
    Slot& slot = slots_[c];
    RowEntry& e = entries_[slot.begin + slot.size - !fresh];
    e.k = k;
    e.w = 1.0;
    e.gain = 0.0;
    slot.size += fresh;
  }

  // Row c loses its entry at `at`.
  void erase(uint64_t c, size_t at) {
    Slot& slot = slots_[c];
    RowEntry* row = entries_.data() + slot.begin;
    std::move(row + at + 1, row + slot.size, row + at);
    --slot.size;
  }

  // Row c gains `e` at `at`, moving to a larger slot when its own is full.
  void insert(uint64_t c, size_t at, const RowEntry& e) {
    if (slots_[c].size == slots_[c].capacity) relocate(c, 2 * slots_[c].capacity + 1);
    Slot& slot = slots_[c];
    RowEntry* row = entries_.data() + slot.begin;
    std::move_backward(row + at, row + slot.size, row + slot.size + 1);
    row[at] = e;
    ++slot.size;
  }

  // Row i becomes `entries` but those of weight 0, after i absorbed j, whose row empties.
  void unite(uint64_t i, uint64_t j, std::span<const RowEntry> entries) {
    const uint64_t needed = entries.size();
    // j's slot serves when it holds the union, or when it ends the block and grows in place.
    if (slots_[i].capacity < needed &&
        (slots_[j].capacity >= needed || ends_block(slots_[j]))) {
      std::swap(slots_[i], slots_[j]);
    }
    slots_[i].size = 0;
    slots_[j].size = 0;
    if (slots_[i].capacity < needed) relocate(i, std::max(needed, 2 * slots_[i].capacity));
    for (const RowEntry& e : entries) {
      if (e.w != 0.0) append(i, e.k, e.w, e.gain);
    }
  }

 private:
  struct Slot {
    uint64_t begin;
    uint64_t size;
    uint64_t capacity;
  };

  bool ends_block(const Slot& slot) const { return slot.begin + slot.capacity == entries_.size(); }

  // Row c moves to a slot of `capacity` entries, in place when its slot ends the block.
  void relocate(uint64_t c, uint64_t capacity) {
    Slot& slot = slots_[c];
    if (ends_block(slot)) {
      entries_.resize(slot.begin + capacity);
    } else {
      const uint64_t begin = entries_.size();
      entries_.resize(begin + capacity);
      std::copy_n(entries_.begin() + static_cast<std::ptrdiff_t>(slot.begin), slot.size,
                  entries_.begin() + static_cast<std::ptrdiff_t>(begin));
      slot.begin = begin;
    }
    slot.capacity = capacity;
  }

  std::vector<Slot> slots_;
  std::vector<RowEntry> entries_;
};

// The first entry of the largest gain: within a row of community c, ascending neighbours are
// its pairs in pair order, (k, c) before (c, k') whenever k < c < k'.
size_t best_in_row(std::span<const RowEntry> row) {
  size_t best = 0;
  double best_gain = row[0].gain;
  for (size_t at = 1; at < row.size(); ++at) {
    if (row[at].gain > best_gain) {
      best = at;
      best_gain = row[at].gain;
    }
  }
  return best;
}

// Each community's best pair, and the communities heaped by it: the top holds the best pair of
// all. A merge changes the rows of the pair and of its neighbours only, so only their places
// move, where one heap of every pair's gain takes a push per new gain and a pop per stale one.
class BestPairs final {
 public:
  // Room for every community in the heap, so the first bests lay in without regrowth.
  explicit BestPairs(uint64_t n)
      : key_(n, kNone), place_(n, kAbsent), lower_(n, 0.0), lower_known_(n, 0) {
    heap_.reserve(n);
  }

  const PairGain& best(uint64_t c) const { return key_[c]; }
  // The other community of c's best pair.
  uint64_t best_neighbour(uint64_t c) const {
    return key_[c].first == c ? key_[c].second : key_[c].first;
  }
  double best_gain(uint64_t c) const { return key_[c].gain; }

  // c's best pair is now the one with neighbour k; its place in the heap moves.
  void set_best(uint64_t c, uint64_t k, double gain) {
    const PairGain key{gain, std::min(c, k), std::max(c, k)};
    lower_known_[c] = 0;
    const size_t at = place_[c];
    if (at == kAbsent) {
      key_[c] = key;
      heap_.push_back(Slot{key, c});
      place_[c] = heap_.size() - 1;
      if (heaped_) sift_up(heap_.size() - 1);
      return;
    }
    const bool rises = before(key, key_[c]);
    key_[c] = key;
    heap_[at].key = key;
    if (rises) {
      sift_up(at);
    } else {
      sift_down(at);
    }
  }

  // c's best pair is the first of the largest gain in its row, which is not empty.
  void set_best_of(uint64_t c, std::span<const RowEntry> row) {
    const RowEntry& b = row[best_in_row(row)];
    set_best(c, b.k, b.gain);
  }

  // c has no pair left.
  void clear(uint64_t c) {
    const size_t at = place_[c];
    if (at == kAbsent) return;
    key_[c] = kNone;
    place_[c] = kAbsent;
    const Slot last = heap_.back();
    heap_.pop_back();
    if (at == heap_.size()) return;
    refill(at, last);
  }

  // c's row changed below its best.
  void forget_lower(uint64_t c) { lower_known_[c] = 0; }

  // The first bests, laid in unordered by `set_best` and heaped once.
  void heap_all() {
    for (size_t at = heap_.size() / kArity + 1; at-- > 0;) sift_down(at);
    heaped_ = true;
  }

  bool empty() const { return heap_.empty(); }
  uint64_t top() const { return heap_.front().c; }

  // The largest gain of c's row below its best, from the row when it changed since last asked;
  // minus infinity when every entry has the best gain.
  double lower(uint64_t c, std::span<const RowEntry> row) {
    if (!lower_known_[c]) {
      const double top_gain = key_[c].gain;
      double found = kNone.gain;
      for (const RowEntry& e : row) {
        // A select, not a branch: which entries qualify follows no pattern.
        found = (e.gain < top_gain) & (e.gain > found) ? e.gain : found;
      }
      lower_[c] = found;
      lower_known_[c] = 1;
    }
    return lower_[c];
  }

  // With `gain` the largest: the largest gain of the pairs below it when none lies within the
  // tolerance below it, else none; `lower(c)` is the largest gain of c's row below its best. A
  // subtree left by the walk holds no larger gain than its root's.
  template <typename Lower>
  std::optional<double> clear_below(double gain, Lower&& lower) {
    double below = kNone.gain;
    const bool near = walk_within(
        gain,
        [&](const Slot& slot) {
          if (slot.key.gain < gain) return true;
          const double next = lower(slot.c);
          if (!(gain > next + kGainTolerance)) return true;
          below = std::max(below, next);
          return false;
        },
        [&](const Slot& slot) { below = std::max(below, slot.key.gain); });
    if (near) return std::nullopt;
    return below;
  }

  // Calls `visit` on every community whose best gain lies within the tolerance below `gain` or
  // above it, until one call returns true; whether one did.
  template <typename Visit>
  bool any_within(double gain, Visit&& visit) {
    return walk_within(
        gain, [&](const Slot& slot) { return visit(slot.c); }, [](const Slot&) {});
  }

 private:
  static constexpr size_t kAbsent = std::numeric_limits<size_t>::max();
  // Two children to a node: the heap holds one community each, a few hundred in all.
  static constexpr size_t kArity = 2;
  static_assert(kArity == 2, "better_child chooses between two children");
  static constexpr PairGain kNone{-std::numeric_limits<double>::infinity(), 0, 0};

  // A community and its best, side by side so a sift reads no other array.
  struct Slot {
    PairGain key;
    uint64_t c;
  };

  void sift_up(size_t at) {
    const Slot moving = heap_[at];
    while (at > 0) {
      const size_t parent = (at - 1) / kArity;
      if (!before(moving.key, heap_[parent].key)) break;
      heap_[at] = heap_[parent];
      place_[heap_[at].c] = at;
      at = parent;
    }
    heap_[at] = moving;
    place_[moving.c] = at;
  }

  // Of the children from `first` in a heap of `size`, the one whose best comes first.
  size_t better_child(size_t first, size_t size) const {
    return first + (first + 1 < size && before(heap_[first + 1].key, heap_[first].key));
  }

  // The slot at `at` is empty and `moving` goes back in: the hole sinks to a leaf by the better
  // child, then `moving` rises from there. The heap's last slot, which fills a cleared one,
  // mostly belongs near the bottom, so this takes one comparison a level where a sift down
  // takes two.
  void refill(size_t at, Slot moving) {
    const size_t size = heap_.size();
    while (true) {
      const size_t first = kArity * at + 1;
      if (first >= size) break;
      const size_t child = better_child(first, size);
      heap_[at] = heap_[child];
      place_[heap_[at].c] = at;
      at = child;
    }
    heap_[at] = moving;
    sift_up(at);
  }

  void sift_down(size_t at) {
    const size_t size = heap_.size();
    if (at >= size) return;
    const Slot moving = heap_[at];
    while (true) {
      const size_t first = kArity * at + 1;
      if (first >= size) break;
      const size_t child = better_child(first, size);
      if (!before(heap_[child].key, moving.key)) break;
      heap_[at] = heap_[child];
      place_[heap_[at].c] = at;
      at = child;
    }
    heap_[at] = moving;
    place_[moving.c] = at;
  }

  // Walks the heap from the top, parents before children: `within` sees each community whose
  // best lies within the tolerance below `gain` or above it, and the walk ends early when it
  // returns true (the result); `further` sees the roots of the subtrees left because their best
  // is already further below, where no community has a better best.
  template <typename Within, typename Further>
  bool walk_within(double gain, Within&& within, Further&& further) {
    walk_.assign(1, 0);
    while (!walk_.empty()) {
      const size_t at = walk_.back();
      walk_.pop_back();
      if (at >= heap_.size()) continue;
      const Slot& slot = heap_[at];
      if (gain > slot.key.gain + kGainTolerance) {
        further(slot);
        continue;
      }
      if (within(slot)) return true;
      for (size_t k = kArity; k > 0; --k) walk_.push_back(kArity * at + k);
    }
    return false;
  }

  std::vector<PairGain> key_;
  std::vector<size_t> place_;
  std::vector<double> lower_;
  std::vector<uint8_t> lower_known_;
  std::vector<Slot> heap_;  // children of i at 2i + 1 and 2i + 2
  bool heaped_ = false;
  std::vector<size_t> walk_;
};

// Row k after i absorbed j (i < j): no entry under j, and one under i of weight w and the pair's
// new gain unless w is 0. When i is new to the row and j leaves it, the entries between them
// shift up one place in a single move instead of an erase and an insert.
void rewire(Rows& rows, uint64_t k, uint64_t i, uint64_t j, double w, double gain) {
  const std::span<RowEntry> row = rows[k];
  const auto by_key = [](const RowEntry& e, uint64_t key) { return e.k < key; };
  // Most rows are a node's few neighbours, where a count of the smaller keys beats a binary
  // search's unpredictable branches.
  constexpr size_t kShortRow = 16;
  size_t at_i = 0;
  size_t at_j = 0;
  if (row.size() <= kShortRow) {
    for (const RowEntry& e : row) {
      at_i += e.k < i;
      at_j += e.k < j;
    }
  } else {
    at_i = static_cast<size_t>(std::lower_bound(row.begin(), row.end(), i, by_key) - row.begin());
    at_j = static_cast<size_t>(
        std::lower_bound(row.begin() + static_cast<std::ptrdiff_t>(at_i), row.end(), j, by_key) -
        row.begin());
  }
  const bool has_i = at_i < row.size() && row[at_i].k == i;
  const bool has_j = at_j < row.size() && row[at_j].k == j;
  if (has_i) {
    if (w != 0.0) {
      row[at_i].w = w;
      row[at_i].gain = gain;
      if (has_j) rows.erase(k, at_j);
    } else {
      // The entry under j lies past the one under i, so it goes first.
      if (has_j) rows.erase(k, at_j);
      rows.erase(k, at_i);
    }
    return;
  }
  if (w == 0.0) {
    if (has_j) rows.erase(k, at_j);
    return;
  }
  if (has_j) {
    std::move_backward(row.begin() + static_cast<std::ptrdiff_t>(at_i),
                       row.begin() + static_cast<std::ptrdiff_t>(at_j),
                       row.begin() + static_cast<std::ptrdiff_t>(at_j) + 1);
    row[at_i] = RowEntry{i, w, gain};
    return;
  }
  rows.insert(k, at_i, RowEntry{i, w, gain});
}

// The rows of the simple graph: each node's distinct neighbours but itself, ascending, of
// weight 1, as the community CSR holds them. `ends` holds, from `start[y]` up to
// `bucket_end[y]`, every x an entry joins to y but a self-loop, as often as the entries between
// them; reading the buckets in order then appends to each row in ascending order, repeats side
// by side, with no sort. `start` serves as scratch.
template <typename Position>
AlgoResult<Rows> rows_of_buckets(std::vector<uint64_t>& start, const std::vector<Position>& ends,
                                 std::span<const uint64_t> bucket_end,
                                 const AlgorithmExecutionContext& context) {
  const uint64_t n = bucket_end.size();
  // Each row's length first, so the block holds no room for repeats. Half the entries are
  // repeats in no pattern, so neither pass branches on one.
  std::vector<uint64_t> length(n, 0);
  const std::span<uint64_t> last(start.data(), n);
  std::ranges::fill(last, n);
  for (uint64_t y = 0, at = 0; y < n; ++y) {
    for (; at < bucket_end[y]; ++at) {
      const uint64_t x = ends[at];
      length[x] += last[x] != y;
      last[x] = y;
    }
  }
  Rows rows(length);
  std::ranges::fill(last, n);
  uint64_t kept = 0;
  for (uint64_t y = 0, at = 0; y < n; ++y) {
    for (; at < bucket_end[y]; ++at) {
      const uint64_t x = ends[at];
      const bool fresh = last[x] != y;
      last[x] = y;
      rows.append_first(x, y, fresh);
      kept += fresh;
    }
  }
  KW_TRY(simple_graph_built(context, kept / 2, n));
  return rows;
}

// The first rows under the projection, with the checkpoints of the community CSR's build. The
// buckets hold positions in the narrowest type that holds them all: on a first call they are
// fresh memory.
template <typename Position>
AlgoResult<Rows> first_rows(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) {
  const uint64_t n = projection.nodes.size();
  std::vector<uint64_t> start(n + 1, 0);
  KW_TRY(scan_simple_entries(projection, context, [&](uint64_t u, uint64_t v) {
    ++start[u + 1];
    ++start[v + 1];
  }));
  for (uint64_t u = 0; u < n; ++u) start[u + 1] += start[u];
  const auto [ends, fill] = bucket_both_ends<Position>(projection, start);
  return rows_of_buckets(start, ends, fill, context);
}

// The same rows from the stored rows' ends, with the same checkpoints: a projection of both
// directions lists each listed row once at each end, and the rows keep each pair once, so one
// copy of each end in the other's bucket serves. The order the buckets fill in does not matter:
// the rows read them by bucket.
AlgoResult<Rows> first_rows_over_ends(const ListedEdgeEnds& listed,
                                      const AlgorithmExecutionContext& context) {
  const uint64_t n = listed.stored->nodes.size();
  // Every listed end is a selected node, so the pass over the entries always runs through.
  KW_TRY(charge_steps(context, n));
  KW_TRY(charge_steps(context, listed.entries));
  // Self-loops come in no pattern (a third of the rows of a graph of small groups), so neither
  // pass branches on one: a loop adds nothing to the counts, and its ends are written to a slot
  // past the buckets.
  std::vector<uint64_t> start(n + 1, 0);
  const uint64_t rows = listed.from.size();
  for (uint64_t r = 0; r < rows; ++r) {
    const uint32_t s = listed.from[r];
    if (s == ListedEdgeEnds::kUnlisted) continue;
    const uint32_t t = listed.to[r];
    const uint64_t once = s != t ? 1 : 0;
    start[s + 1] += once;
    start[t + 1] += once;
  }
  for (uint64_t u = 0; u < n; ++u) start[u + 1] += start[u];
  const uint64_t sink = start[n];
  std::vector<uint32_t> ends(sink + 1);
  std::vector<uint64_t> fill(start.begin(), start.end() - 1);
  for (uint64_t r = 0; r < rows; ++r) {
    const uint32_t s = listed.from[r];
    if (s == ListedEdgeEnds::kUnlisted) continue;
    const uint32_t t = listed.to[r];
    const uint64_t once = s != t ? 1 : 0;
    ends[once != 0 ? fill[t] : sink] = s;
    fill[t] += once;
    ends[once != 0 ? fill[s] : sink] = t;
    fill[s] += once;
  }
  ends.resize(sink);
  return rows_of_buckets(start, ends, fill, context);
}

AlgoResult<AlgorithmOutput> fastgreedy_over_rows(Rows rows,
                                                 const std::vector<UuidBytes>& node_uuids,
                                                 const AlgorithmExecutionContext& context);

}  // namespace

AlgoResult<double> fastgreedy_merge_gain(double w, double a_x, double a_y, double total) {
  const double gain = merge_gain(w, a_x, a_y, total);
  if (!std::isfinite(gain)) return std::unexpected(fastgreedy_gain_not_finite());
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
  KW_ASSIGN_OR_RETURN(auto rows, projection.nodes.size() <= std::numeric_limits<uint32_t>::max()
                                      ? first_rows<uint32_t>(projection, context)
                                      : first_rows<uint64_t>(projection, context));
  return fastgreedy_over_rows(std::move(rows), projection.node_uuids, context);
}

AlgoResult<AlgorithmOutput> run_fastgreedy_over_ends(const ListedEdgeEnds& ends,
                                                     const AlgorithmExecutionContext& context) {
  KW_ASSIGN_OR_RETURN(auto rows, first_rows_over_ends(ends, context));
  return fastgreedy_over_rows(std::move(rows), ends.stored->node_uuids, context);
}

namespace {

AlgoResult<AlgorithmOutput> fastgreedy_over_rows(Rows rows,
                                                 const std::vector<UuidBytes>& node_uuids,
                                                 const AlgorithmExecutionContext& context) {
  const uint64_t n = rows.count();
  // The singletons' modularity as `partition_modularity` reckons it, from the same sums: no
  // pair lies inside a community, and each community's total is its one node's degree.
  std::vector<double> a(n, 0.0);
  double w_total = 0.0;
  uint64_t entries = 0;
  for (uint64_t i = 0; i < n; ++i) {
    for (const RowEntry& e : rows[i]) {
      a[i] += e.w;
      w_total += e.w;
    }
    entries += rows.size(i);
  }
  KW_TRY(charge_steps(context, entries));
  KW_ASSIGN_OR_RETURN(double q, modularity_from_sums(std::vector<double>(n, 0.0), a, w_total,
                                                     kFastgreedyName));
  double best_modularity = q;
  uint64_t best_count = 0;
  uint64_t step = 0;
  // Every weight is 1.0, so the summed degrees are `w_total` exactly; the pass that summed
  // them is still counted.
  const double total = w_total;
  KW_TRY(take_steps(context, step, entries));
  if (!std::isfinite(total)) {
    return std::unexpected(failed("Fastgreedy total edge weight is not finite"));
  }
  if (total == 0.0) {
    std::vector<uint64_t> identity(n);
    for (uint64_t i = 0; i < n; ++i) identity[i] = i;
    return emit_community_rows(n, node_uuids, identity, kClusterFastgreedy, context);
  }
  uint64_t pairs = 0;
  {
    // Row k's entries under smaller communities come up in ascending order as i ascends, so a
    // cursor per row finds the pair's second entry.
    std::vector<size_t> lower(n, 0);
    for (uint64_t i = 0; i < n; ++i) {
      for (RowEntry& e : rows[i]) {
        KW_TRY(cluster_step(context, step++));
        if (e.k >= n) return std::unexpected(failed("Fastgreedy adjacency index is out of range"));
        if (i < e.k) {
          KW_ASSIGN_OR_RETURN(const double gain, fastgreedy_merge_gain(e.w, a[i], a[e.k], total));
          const std::span<RowEntry> other = rows[e.k];
          if (lower[e.k] >= other.size() || other[lower[e.k]].k != i) {
            return std::unexpected(failed("Fastgreedy adjacency is not symmetric"));
          }
          e.gain = gain;
          other[lower[e.k]++].gain = gain;
          ++pairs;
        }
      }
    }
  }
  BestPairs bests(n);
  for (uint64_t c = 0; c < n; ++c) {
    if (rows.empty(c)) continue;
    bests.set_best_of(c, rows[c]);
  }
  bests.heap_all();
  std::vector<std::pair<uint64_t, uint64_t>> log;
  log.reserve(n);
  // Each neighbour of the pair with its summed weight and new gain.
  std::vector<RowEntry> united;
  std::vector<PairGain> near;
  // Once a look over all pairs found none within the tolerance below the largest gain
  // `seen_gain`, every pair is of that gain or at most `seen_below` but those the merges since
  // made, which all lie in the rows of the communities in `touched`.
  bool seen = false;
  double seen_gain = 0.0;
  double seen_below = 0.0;
  // Past this many rows a new look over all pairs costs less.
  constexpr size_t kTouchedLimit = 8;
  std::vector<uint64_t> touched;
  touched.reserve(kTouchedLimit + 1);
  // Every pair whose gain is within the tolerance below `gain` or above it, in choice order.
  const auto gather = [&](double gain) {
    near.clear();
    bests.any_within(gain, [&](uint64_t c) {
      for (const RowEntry& e : rows[c]) {
        if (c < e.k && !(gain > e.gain + kGainTolerance)) near.push_back({e.gain, c, e.k});
      }
      return false;
    });
    std::ranges::sort(near, before);
  };
  while (!bests.empty()) {
    // A pass over all pairs in pair order takes a later pair only when its gain beats the
    // chosen one's by more than the tolerance. Gains below the chain of near ties falling from
    // the largest never survive such a pass, so the pass over that chain alone chooses the
    // same; mostly the chain holds the largest gain alone. When it holds a second, distinct
    // gain the pass is paid for in steps as a pass over every pair.
    const PairGain top = bests.best(bests.top());
    // Equal largest gains alone leave the first pair of them chosen.
    const auto in_band = [&](double g) {
      return g < top.gain && !(top.gain > g + kGainTolerance);
    };
    bool distinct;
    if (seen && touched.size() <= kTouchedLimit && !in_band(seen_gain) && !in_band(seen_below) &&
        top.gain > seen_below) {
      // No older pair lies within the tolerance below this gain, so only newer ones can.
      distinct = std::ranges::any_of(touched, [&](uint64_t c) {
        return std::ranges::any_of(rows[c], [&](const RowEntry& e) { return in_band(e.gain); });
      });
    } else {
      const auto below =
          bests.clear_below(top.gain, [&](uint64_t c) { return bests.lower(c, rows[c]); });
      distinct = !below;
      if (below) {
        seen_gain = top.gain;
        seen_below = *below;
        touched.clear();
      }
    }
    seen = !distinct;
    KW_TRY(cluster_step(context, step++));
    PairGain chosen = top;
    if (distinct) {
      KW_TRY(take_steps(context, step, pairs));
      // The chain: the pairs in choice order while each is within the tolerance of the one
      // before. Gathered down to its lowest gain until it ends on a pair gathered.
      double floor = top.gain;
      size_t length = 1;
      while (true) {
        gather(floor);
        length = 1;
        while (length < near.size() &&
               !(near[length - 1].gain > near[length].gain + kGainTolerance)) {
          ++length;
        }
        if (length < near.size() || near[length - 1].gain == floor) break;
        floor = near[length - 1].gain;
      }
      near.resize(length);
      std::ranges::sort(near, [](const PairGain& x, const PairGain& y) {
        return std::pair(x.first, x.second) < std::pair(y.first, y.second);
      });
      chosen = near.front();
      for (size_t k = 1; k < near.size(); ++k) {
        if (near[k].gain > chosen.gain + kGainTolerance) chosen = near[k];
      }
    }
    const uint64_t i = chosen.first;
    const uint64_t j = chosen.second;
    const double gain = chosen.gain;
    KW_TRY(context.checkpoint());
    // One pass over the two ascending rows: i drops its entry under j, j its entry under i,
    // and the rest are summed (i's weight first); j's row goes.
    // Room for every entry of both rows; the first `kept` are the union so far. The scratch
    // only grows, so no merge zeroes it again.
    united.resize(std::max<size_t>(united.size(), rows.size(i) + rows.size(j)));
    size_t kept = 0;
    {
      const std::span<const RowEntry> ri = rows[i];
      const std::span<const RowEntry> rj = rows[j];
      size_t x = 0;
      size_t y = 0;
      // Both rows ascend; the smaller key is taken from either or both, and the entries under i
      // and j are written but not kept. Selects rather than branches: the rows interleave in no
      // pattern.
      while (x < ri.size() && y < rj.size()) {
        const uint64_t kx = ri[x].k;
        const uint64_t ky = rj[y].k;
        const bool from_x = kx <= ky;
        const bool from_y = ky <= kx;
        const uint64_t k = from_x ? kx : ky;
        // i's weight first, as a sum of the two would add them.
        const double w = from_x ? (from_y ? ri[x].w + rj[y].w : ri[x].w) : 0.0 + rj[y].w;
        write_entry(united, kept, k, w);
        kept += k != i && k != j;
        x += from_x;
        y += from_y;
      }
      for (; x < ri.size(); ++x) {
        write_entry(united, kept, ri[x].k, ri[x].w);
        kept += ri[x].k != i && ri[x].k != j;
      }
      for (; y < rj.size(); ++y) {
        write_entry(united, kept, rj[y].k, 0.0 + rj[y].w);
        kept += rj[y].k != i && rj[y].k != j;
      }
    }
    const std::span<RowEntry> merged(united.data(), kept);
    // The pairs of i and j go; i's pairs come back with their new gains.
    pairs -= rows.size(i) + rows.size(j) - 1;
    a[i] = a[j] + a[i];
    a[j] = 0.0;
    bool finite = true;
    for (RowEntry& e : merged) {
      e.gain = merge_gain(e.w, a[i], a[e.k], total);
      finite = finite && (e.w == 0.0 || std::isfinite(e.gain));
    }
    rows.unite(i, j, merged);
    // Nothing in the loop below fails, so its checkpoints are all taken before it.
    KW_TRY(take_steps(context, step, merged.size()));
    for (const RowEntry& e : merged) {
      rewire(rows, e.k, i, j, e.w, e.gain);
      const std::span<const RowEntry> row = rows[e.k];
      const uint64_t was = bests.best_neighbour(e.k);
      if (row.empty()) {
        bests.clear(e.k);
      } else if (was == i || was == j) {
        // The pair's entry was the row's largest gain; a gain above it is still the largest,
        // and alone, with no need to read the row again.
        if (e.w != 0.0 && e.gain > bests.best_gain(e.k)) {
          bests.set_best(e.k, i, e.gain);
        } else {
          bests.set_best_of(e.k, row);
        }
      } else if (e.w != 0.0 && (e.gain > bests.best_gain(e.k) ||
                                (e.gain == bests.best_gain(e.k) && i < was))) {
        bests.set_best(e.k, i, e.gain);
      } else {
        bests.forget_lower(e.k);
      }
    }
    if (!finite) return std::unexpected(fastgreedy_gain_not_finite());
    pairs += rows.size(i);
    bests.clear(j);
    if (rows.empty(i)) {
      bests.clear(i);
    } else {
      bests.set_best_of(i, rows[i]);
    }
    // Past the limit the list is not read again until it is cleared.
    if (touched.size() <= kTouchedLimit && std::ranges::find(touched, i) == touched.end()) {
      touched.push_back(i);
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
  return emit_community_rows(n, node_uuids, labels, kClusterFastgreedy, context);
}

}  // namespace

}  // namespace kw::algorithms
