// Walktrap: agglomerate adjacent communities by the smallest increase of random-walk distance
// and keep the partition of highest modularity met on the way.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <set>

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

// A walk row as the merges read it: all n entries (`positions` null), or the entries at its
// ascending positions, which hold every nonzero one; the others are +0.
struct WalkRow {
  double* values = nullptr;
  uint32_t* positions = nullptr;
  uint64_t count = 0;

  bool dense() const { return positions == nullptr; }
};

struct WalktrapCommunity {
  uint64_t size = 0;
  WalkRow row;
  uint64_t representative = 0;  // smallest member
  double degree_sum = 0.0;
  bool alive = false;
};

// A candidate merge of the communities `key` (ids below 2n, so 32 bits). The heap orders by cost
// alone: every candidate within the tolerance of the cheapest is taken out before one is chosen
// by key and representatives, so the order of equal costs in the heap changes nothing. An entry
// whose communities are not both alive any more is left in the heap and skipped.
//
// A candidate may hold only a lower bound of its cost (`r2` negative): it is worked out when it
// reaches the top, so the many that go stale before are never summed over the rows.
struct Candidate {
  double cost = 0.0;
  double weight = 0.0;
  double r2 = 0.0;  // the distance sum, when exact
  std::pair<uint32_t, uint32_t> key;

  bool exact() const { return r2 >= 0.0; }
  bool operator>(const Candidate& other) const { return cost > other.cost; }
};

// An adjacent community, the number of edges between, and a lower bound of the true (unrounded)
// squared distance between the two stored rows.
struct Adjacent {
  uint64_t id = 0;
  double weight = 0.0;
  double low = 0.0;
};

// A community's adjacent communities, ascending by id.
using NeighbourRow = std::vector<Adjacent>;

// Bounds of a true squared distance D from its rounded sum r2. Each term is within 4 roundings
// of its true value and a sum of at most 4,096 nonnegative terms within 4,096 more, far inside
// the relative slack; the absolute one covers terms that underflow.
constexpr double kRelativeSlack = 1e-9;
constexpr double kAbsoluteSlack = 1e-290;
// A merged row is the mean of its two rows rounded per entry (3 roundings of nonnegative
// values); rows sum to about 1 and no weight 1 / max(d, 1) exceeds 1, so the rounded mean lies
// within this weighted distance of the true one.
constexpr double kMeanSlack = 1e-14;

double low_of_sum(double r2) {
  return std::max(0.0, r2 * (1.0 - kRelativeSlack) - kAbsoluteSlack);
}

double high_of_sum(double r2) { return r2 * (1.0 + kRelativeSlack) + kAbsoluteSlack; }

// The rounded sum a true squared distance of at least `low` can give is at least this.
double sum_of_low(double low) {
  return std::max(0.0, low * (1.0 - kRelativeSlack) - kAbsoluteSlack);
}

// A lower bound of D(C, K) for C the merge of A and B (sizes sa, sb), from lower bounds of
// D(A, K) and D(B, K) (negative where K is not adjacent) and an upper bound of D(A, B). With both:
// D(M, K) = (sa D(A, K) + sb D(B, K)) / sm - sa sb D(A, B) / sm^2 for M the true mean; with one,
// the triangle inequality through A (or B), which lies sb / sm (or sa / sm) of the way to the
// other. The rounded mean C lies within kMeanSlack of M.
double merged_low(double sa, double sb, double low_ak, double low_bk, double high_ab) {
  const double sm = sa + sb;
  double root = 0.0;
  if (low_ak >= 0.0 && low_bk >= 0.0) {
    const double x = (sa * low_ak + sb * low_bk) / sm;
    const double y = sa * sb * high_ab / (sm * sm);
    const double d = x - y - 1e-12 * (x + y);
    root = d > 0.0 ? std::sqrt(d) * (1.0 - 1e-12) : 0.0;
  } else {
    const bool via_a = low_ak >= 0.0;
    const double far = std::sqrt(via_a ? low_ak : low_bk);
    const double near = (via_a ? sb : sa) / sm * std::sqrt(high_ab);
    root = far - near - 1e-12 * (far + near);
  }
  root -= kMeanSlack;
  if (root <= 0.0) return 0.0;
  return root * root * (1.0 - 1e-12);
}

// The neighbour sets as flat ascending lists; positions fit 32 bits, as the rows are n by n.
struct NeighbourLists {
  std::vector<uint64_t> starts;
  std::vector<uint32_t> targets;
};

NeighbourLists neighbour_lists(const std::vector<std::set<uint64_t>>& neighbours) {
  const uint64_t n = neighbours.size();
  NeighbourLists lists;
  lists.starts.assign(n + 1, 0);
  for (uint64_t l = 0; l < n; ++l) lists.starts[l + 1] = lists.starts[l] + neighbours[l].size();
  lists.targets.reserve(lists.starts[n]);
  for (const auto& set : neighbours) {
    for (const uint64_t q : set) lists.targets.push_back(static_cast<uint32_t>(q));
  }
  return lists;
}

// The simple undirected graph of the selection as `dense_neighbour_sets` builds it, with its
// checkpoints and refusals, but as flat lists: no tree node per listing.
AlgoResult<NeighbourLists> selection_neighbour_lists(const AlgorithmProjection& projection,
                                                     const AlgorithmExecutionContext& context) {
  const uint64_t n = projection.nodes.size();
  // Both ends of every entry but a self-loop, repeats included, then each list sorted and its
  // repeats dropped.
  std::vector<uint64_t> at(n + 1, 0);
  KW_TRY(scan_selection_entries(projection, context, [&](uint64_t p, uint64_t q) {
    ++at[p + 1];
    ++at[q + 1];
  }));
  for (uint64_t p = 0; p < n; ++p) at[p + 1] += at[p];
  std::vector<uint32_t> listed = bucket_both_ends<uint32_t>(projection, at).first;
  NeighbourLists lists;
  lists.starts.assign(n + 1, 0);
  uint64_t kept = 0;
  for (uint64_t p = 0; p < n; ++p) {
    uint32_t* const first = listed.data() + at[p];
    uint32_t* const last = listed.data() + at[p + 1];
    std::sort(first, last);
    // Kept entries move down only, never past one still to be read.
    for (const uint32_t* e = first; e != last; ++e) {
      if (e == first || *e != e[-1]) listed[kept++] = *e;
    }
    lists.starts[p + 1] = kept;
  }
  listed.resize(kept);
  lists.targets = std::move(listed);
  return lists;
}

AlgorithmError rows_memory() {
  return failed("Walktrap transition rows exceed available memory");
}

// The 4-step walk from each node in turn. `keep(row, held, count)` receives each finished row
// (n entries) with its positions the last step reached, ascending: every nonzero entry among
// them. The row is scratch of the walk, cleared after `keep` returns.
template <typename Keep>
AlgoStatus walk_transition_rows(const NeighbourLists& lists, const std::vector<double>& degrees,
                                const AlgorithmExecutionContext& context, Keep&& keep) {
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  const std::vector<uint64_t>& starts = lists.starts;
  const std::vector<uint32_t>& flat = lists.targets;
  const uint64_t n = starts.size() - 1;
  // A step visits every node and every listing; its checkpoints are made as it starts, as many
  // as one visit at a time would make.
  uint64_t visits = 0;
  const auto visit = [&](uint64_t count) -> AlgoStatus {
    const uint64_t crossed = (visits + count) / kVisitStride - visits / kVisitStride;
    visits += count;
    for (uint64_t c = 0; c < crossed; ++c) KW_TRY(context.checkpoint());
    return {};
  };
  // Only the positions that hold mass are walked from, in ascending order as a walk over all
  // positions would add them: a zero share changes no value. Once the mass has spread, each
  // position instead pulls from its own ascending neighbours: it receives the same shares in the
  // same order, the extra ones being +0, and nothing needs tracking or sorting.
  struct Lane {
    std::vector<double> r;
    std::vector<double> s;
    std::vector<double> shares;
    std::vector<uint64_t> held;
    std::vector<uint64_t> reached;
    uint64_t held_count = 0;
  };
  std::array<Lane, 2> lanes;
  std::vector<uint64_t> touched(n / 64 + 1, 0);
  try {
    for (Lane& lane : lanes) {
      // Every step leaves the row it walked from at zero, so the last one serves the next walk,
      // and a finished row is cleared where it holds mass.
      lane.r.assign(n, 0.0);
      lane.s.assign(n, 0.0);
      lane.shares.assign(n, 0.0);
      lane.held.resize(n);
      lane.reached.resize(n);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(rows_memory());
  }
  const uint64_t* const start = starts.data();
  const uint32_t* const target = flat.data();
  const double* const degree_of = degrees.data();
  const auto pulls = [&](const Lane& lane) {
    uint64_t pushed = 0;
    for (uint64_t i = 0; i < lane.held_count; ++i) {
      pushed += start[lane.held[i] + 1] - start[lane.held[i]];
    }
    return 8 * pushed >= n + start[n];
  };
  const auto share_out = [&](Lane& lane) {
    for (uint64_t i = 0; i < lane.held_count; ++i) {
      const uint64_t l = lane.held[i];
      if (start[l + 1] != start[l]) lane.shares[l] = lane.r[l] / degree_of[l];
    }
  };
  const auto end_step = [&](Lane& lane, uint64_t count, bool pulled) {
    for (uint64_t i = 0; i < lane.held_count; ++i) {
      lane.r[lane.held[i]] = 0.0;
      if (pulled) lane.shares[lane.held[i]] = 0.0;
    }
    std::swap(lane.r, lane.s);
    std::swap(lane.held, lane.reached);
    lane.held_count = count;
  };
  const auto pull_one = [&](Lane& lane) {
    share_out(lane);
    const double* const from = lane.r.data();
    const double* const share = lane.shares.data();
    double* const to = lane.s.data();
    uint64_t* const out = lane.reached.data();
    uint64_t count = 0;
    for (uint64_t q = 0; q < n; ++q) {
      const uint64_t begin = start[q];
      const uint64_t end = start[q + 1];
      double sum = 0.0;
      if (begin == end) {
        sum = from[q];
      } else {
        for (uint64_t e = begin; e < end; ++e) sum += share[target[e]];
      }
      to[q] = sum;
      out[count] = q;
      count += sum != 0.0 ? 1 : 0;
    }
    end_step(lane, count, true);
  };
  // Two pulls in one pass over the neighbour lists, each sum in its own order.
  const auto pull_two = [&](Lane& x, Lane& y) {
    share_out(x);
    share_out(y);
    const double* const from_x = x.r.data();
    const double* const from_y = y.r.data();
    const double* const share_x = x.shares.data();
    const double* const share_y = y.shares.data();
    double* const to_x = x.s.data();
    double* const to_y = y.s.data();
    uint64_t* const out_x = x.reached.data();
    uint64_t* const out_y = y.reached.data();
    uint64_t count_x = 0;
    uint64_t count_y = 0;
    for (uint64_t q = 0; q < n; ++q) {
      const uint64_t begin = start[q];
      const uint64_t end = start[q + 1];
      double sum_x = 0.0;
      double sum_y = 0.0;
      if (begin == end) {
        sum_x = from_x[q];
        sum_y = from_y[q];
      } else {
        for (uint64_t e = begin; e < end; ++e) {
          sum_x += share_x[target[e]];
          sum_y += share_y[target[e]];
        }
      }
      to_x[q] = sum_x;
      to_y[q] = sum_y;
      out_x[count_x] = q;
      out_y[count_y] = q;
      count_x += sum_x != 0.0 ? 1 : 0;
      count_y += sum_y != 0.0 ? 1 : 0;
    }
    end_step(x, count_x, true);
    end_step(y, count_y, true);
  };
  const auto push_one = [&](Lane& lane) {
    const double* const from = lane.r.data();
    double* const to = lane.s.data();
    const uint64_t* const h = lane.held.data();
    uint64_t* const out = lane.reached.data();
    uint64_t* const seen = touched.data();
    uint64_t count = 0;
    for (uint64_t i = 0; i < lane.held_count; ++i) {
      const uint64_t l = h[i];
      const uint64_t begin = start[l];
      const uint64_t end = start[l + 1];
      const double mass = from[l];
      // Probabilities are never negative, so adding a zero share changes no value.
      if (mass == 0.0) continue;
      if (begin == end) {
        to[l] += mass;
        const uint64_t bit = uint64_t{1} << (l % 64);
        if ((seen[l / 64] & bit) == 0) {
          seen[l / 64] |= bit;
          out[count++] = l;
        }
        continue;
      }
      const double share = mass / degree_of[l];
      for (uint64_t e = begin; e < end; ++e) {
        const uint64_t q = target[e];
        to[q] += share;
        const uint64_t bit = uint64_t{1} << (q % 64);
        const uint64_t word = seen[q / 64];
        seen[q / 64] = word | bit;
        out[count] = q;
        count += (word & bit) == 0 ? 1 : 0;
      }
    }
    // Ascending order: from the bit words when many positions were reached.
    if (16 * count >= n) {
      count = 0;
      for (uint64_t w = 0; w < touched.size(); ++w) {
        for (uint64_t word = seen[w]; word != 0; word &= word - 1) {
          out[count++] = 64 * w + static_cast<uint64_t>(std::countr_zero(word));
        }
        seen[w] = 0;
      }
    } else {
      std::sort(out, out + count);
      for (uint64_t i = 0; i < count; ++i) seen[out[i] / 64] = 0;
    }
    end_step(lane, count, false);
  };
  // Two walks go side by side, so that where both pull one pass serves both.
  for (uint64_t first = 0; first < n; first += 2) {
    const uint64_t width = std::min<uint64_t>(2, n - first);
    for (uint64_t w = 0; w < width; ++w) {
      KW_TRY(context.checkpoint());
      Lane& lane = lanes[w];
      lane.r[first + w] = 1.0;
      lane.held[0] = first + w;
      lane.held_count = 1;
    }
    for (int step = 0; step < kWalkLength; ++step) {
      for (uint64_t w = 0; w < width; ++w) KW_TRY(visit(n + starts[n]));
      const bool pull_first = pulls(lanes[0]);
      if (width == 2 && pull_first && pulls(lanes[1])) {
        pull_two(lanes[0], lanes[1]);
        continue;
      }
      for (uint64_t w = 0; w < width; ++w) {
        if (w == 0 ? pull_first : pulls(lanes[w])) {
          pull_one(lanes[w]);
        } else {
          push_one(lanes[w]);
        }
      }
    }
    for (uint64_t w = 0; w < width; ++w) {
      Lane& lane = lanes[w];
      // Mass is only where the last step reached.
      for (uint64_t i = 0; i < lane.held_count; ++i) {
        if (!std::isfinite(lane.r[lane.held[i]])) {
          return std::unexpected(failed("Walktrap transition probability is not finite"));
        }
      }
      try {
        keep(static_cast<const double*>(lane.r.data()),
             static_cast<const uint64_t*>(lane.held.data()), lane.held_count);
      } catch (const std::bad_alloc&) {
        return std::unexpected(rows_memory());
      }
      for (uint64_t i = 0; i < lane.held_count; ++i) lane.r[lane.held[i]] = 0.0;
      if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
    }
  }
  return {};
}

}  // namespace

AlgoResult<std::vector<std::vector<double>>> walktrap_transition_rows(
    const std::vector<std::set<uint64_t>>& neighbours, const std::vector<double>& degrees,
    const AlgorithmExecutionContext& context, std::vector<std::vector<uint32_t>>* supports) {
  const uint64_t n = neighbours.size();
  std::vector<std::vector<double>> rows;
  try {
    rows.reserve(n);
  } catch (const std::bad_alloc&) {
    return std::unexpected(rows_memory());
  }
  const auto keep = [&](const double* row, const uint64_t* held, uint64_t count) {
    if (supports != nullptr) supports->emplace_back(held, held + count);
    rows.emplace_back(row, row + n);
  };
  KW_TRY(walk_transition_rows(neighbour_lists(neighbours), degrees, context, keep));
  return rows;
}

namespace {

AlgoResult<double> merge_cost_of_sizes(double r2, uint64_t a_size, uint64_t b_size, uint64_t n) {
  if (a_size >= kCountRange || b_size >= kCountRange || n >= kCountRange) {
    return std::unexpected(count_range());
  }
  const double sa = static_cast<double>(a_size);
  const double sb = static_cast<double>(b_size);
  const double cost = r2 * (sa * sb / (sa + sb)) / static_cast<double>(n);
  if (!std::isfinite(cost)) return std::unexpected(failed("Walktrap merge cost is not finite"));
  return cost;
}

AlgoResult<double> merge_cost_of_distance(double r2, const WalktrapCommunityView& a,
                                          const WalktrapCommunityView& b, uint64_t n) {
  return merge_cost_of_sizes(r2, a.size, b.size, n);
}

// The distance sum over every position, in position order. The terms of a block are formed apart
// from the sum, so they can be computed side by side while the sum still adds them one by one.
// Each term is correctly rounded at any vector width and no multiply-add is formed, so the wider
// clone gives the same bits.
[[gnu::target_clones("avx2", "default")]] double dense_distance(const double* pa,
                                                                const double* pb,
                                                                const double* divisors,
                                                                uint64_t n) {
  constexpr uint64_t kBlock = 64;
  double terms[kBlock];
  double r2 = 0.0;
  for (uint64_t k0 = 0; k0 < n; k0 += kBlock) {
    const uint64_t m = std::min(kBlock, n - k0);
    for (uint64_t i = 0; i < m; ++i) {
      const double delta = pa[k0 + i] - pb[k0 + i];
      terms[i] = delta * delta / divisors[k0 + i];
    }
    for (uint64_t i = 0; i < m; ++i) r2 += terms[i];
  }
  return r2;
}

// `dense_distance` from one row to four at once: the four sums are apart, each in position
// order, so they run side by side.
constexpr size_t kRowsAtOnce = 4;
[[gnu::target_clones("avx2", "default")]] std::array<double, kRowsAtOnce> dense_distances(
    const double* pa, const std::array<const double*, kRowsAtOnce>& pb, const double* divisors,
    uint64_t n) {
  constexpr uint64_t kBlock = 64;
  double terms[kRowsAtOnce][kBlock];
  std::array<double, kRowsAtOnce> r2{};
  for (uint64_t k0 = 0; k0 < n; k0 += kBlock) {
    const uint64_t m = std::min(kBlock, n - k0);
    for (size_t row = 0; row < kRowsAtOnce; ++row) {
      const double* other = pb[row];
      for (uint64_t i = 0; i < m; ++i) {
        const double delta = pa[k0 + i] - other[k0 + i];
        terms[row][i] = delta * delta / divisors[k0 + i];
      }
    }
    for (uint64_t i = 0; i < m; ++i) {
      for (size_t row = 0; row < kRowsAtOnce; ++row) r2[row] += terms[row][i];
    }
  }
  return r2;
}

// The divisor of each position's term: its degree, at least 1.
std::vector<double> distance_divisors(const std::vector<double>& degrees) {
  std::vector<double> divisors(degrees.size());
  for (uint64_t k = 0; k < degrees.size(); ++k) divisors[k] = std::max(degrees[k], 1.0);
  return divisors;
}

}  // namespace

AlgoResult<double> walktrap_merge_cost(const WalktrapCommunityView& a,
                                       const WalktrapCommunityView& b,
                                       const std::vector<double>& degrees, uint64_t n) {
  const std::vector<double> divisors = distance_divisors(degrees);
  const double r2 =
      dense_distance(a.probabilities->data(), b.probabilities->data(), divisors.data(), n);
  return merge_cost_of_distance(r2, a, b, n);
}

namespace {

// Pieces carved one after another from blocks that never move. A block stays below the size
// malloc maps on its own, so its pages are the heap's, kept from call to call.
template <typename T>
class Blocks {
 public:
  T* take(uint64_t count) {
    if (blocks_.empty() || used_ + count > size_) {
      size_ = std::max<uint64_t>(kBlockBytes / sizeof(T), count);
      blocks_.push_back(std::make_unique_for_overwrite<T[]>(size_));
      used_ = 0;
    }
    T* const at = blocks_.back().get() + used_;
    used_ += count;
    return at;
  }

 private:
  static constexpr uint64_t kBlockBytes = 64 * 1024;
  std::vector<std::unique_ptr<T[]>> blocks_;
  uint64_t size_ = 0;
  uint64_t used_ = 0;
};

// The rows of one call. Most rows of a sparse graph hold a few dozen positions, so a row only
// takes n entries once a quarter of them are in, where distances and means go over every
// position anyway; a dense row given back by a merge serves the next one.
class RowStore {
 public:
  explicit RowStore(uint64_t n) : n_(n) {}

  template <typename Position>
  WalkRow keep(const double* row, const Position* held, uint64_t count) {
    if (4 * count >= n_) {
      double* const values = dense_row();
      std::copy(row, row + n_, values);
      return {values, nullptr, n_};
    }
    WalkRow kept = sparse_row(count);
    for (uint64_t i = 0; i < count; ++i) {
      kept.positions[i] = static_cast<uint32_t>(held[i]);
      kept.values[i] = row[held[i]];
    }
    return kept;
  }

  WalkRow sparse_row(uint64_t count) {
    return {values_.take(count), positions_.take(count), count};
  }

  double* dense_row() {
    if (spare_.empty()) return values_.take(n_);
    double* const row = spare_.back();
    spare_.pop_back();
    return row;
  }

  void give_back(double* dense) { spare_.push_back(dense); }

 private:
  uint64_t n_;
  Blocks<double> values_;
  Blocks<uint32_t> positions_;
  std::vector<double*> spare_;
};

// All n entries of rows kept sparse, for the passes over every position; each lane is all +0
// between uses.
class DenseViews {
 public:
  // Lane 0 for the row itself, one for each row measured beside it.
  static constexpr size_t kLanes = 1 + kRowsAtOnce;

  explicit DenseViews(uint64_t n) : n_(n), lanes_(kLanes * n, 0.0), marks_(n / 64 + 1, 0) {}

  double* lane(size_t lane) { return lanes_.data() + lane * n_; }

  // One bit per position, all clear between uses.
  uint64_t* marks() { return marks_.data(); }

  const double* view(const WalkRow& row, size_t lane) {
    if (row.dense()) return row.values;
    double* const out = lanes_.data() + lane * n_;
    for (uint64_t i = 0; i < row.count; ++i) out[row.positions[i]] = row.values[i];
    return out;
  }

  void clear(const WalkRow& row, size_t lane) {
    if (row.dense()) return;
    double* const out = lanes_.data() + lane * n_;
    for (uint64_t i = 0; i < row.count; ++i) out[row.positions[i]] = 0.0;
  }

 private:
  uint64_t n_;
  std::vector<double> lanes_;
  std::vector<uint64_t> marks_;
};

// The distance sum of `walktrap_merge_cost` over the union of two sparse rows' positions.
// Where both rows are zero the term is +0, and adding +0 to the sum (never negative) leaves it
// as it is, so the terms left out change no bit: the sum runs through the same values in the
// same order. Both rows are laid out over every position, +0 where they hold no entry, and the
// union is read off one bit per position in ascending order.
double sparse_distance(const WalkRow& a, const WalkRow& b, const double* d, DenseViews& views) {
  if (a.count == 0 && b.count == 0) return 0.0;
  double* const la = views.lane(0);
  double* const lb = views.lane(1);
  uint64_t* const marks = views.marks();
  for (uint64_t i = 0; i < a.count; ++i) {
    const uint32_t k = a.positions[i];
    la[k] = a.values[i];
    marks[k / 64] |= uint64_t{1} << (k % 64);
  }
  for (uint64_t i = 0; i < b.count; ++i) {
    const uint32_t k = b.positions[i];
    lb[k] = b.values[i];
    marks[k / 64] |= uint64_t{1} << (k % 64);
  }
  const uint64_t first = std::min(a.count != 0 ? a.positions[0] : UINT32_MAX,
                                  b.count != 0 ? b.positions[0] : UINT32_MAX) / 64;
  const uint64_t last = std::max(a.count != 0 ? a.positions[a.count - 1] : 0,
                                 b.count != 0 ? b.positions[b.count - 1] : 0) / 64;
  double r2 = 0.0;
  for (uint64_t w = first; w <= last; ++w) {
    for (uint64_t word = marks[w]; word != 0; word &= word - 1) {
      const uint64_t k = 64 * w + static_cast<uint64_t>(std::countr_zero(word));
      const double delta = la[k] - lb[k];
      r2 += delta * delta / d[k];
    }
    marks[w] = 0;
  }
  for (uint64_t i = 0; i < a.count; ++i) la[a.positions[i]] = 0.0;
  for (uint64_t i = 0; i < b.count; ++i) lb[b.positions[i]] = 0.0;
  return r2;
}

// Two sparse rows hold under n / 2 positions together, so their walk is about as long as a pass
// over every position.
double row_distance(const WalkRow& a, const WalkRow& b, const double* d, uint64_t n,
                    DenseViews& views) {
  if (!a.dense() && !b.dense()) return sparse_distance(a, b, d, views);
  const double r2 = dense_distance(views.view(a, 0), views.view(b, 1), d, n);
  views.clear(a, 0);
  views.clear(b, 1);
  return r2;
}

// The size-weighted mean of two rows into the first, entry by entry. Off both rows' positions it
// is (0 * sa + 0 * sb) / sm = +0, so a dense pass gives the same row.
[[gnu::target_clones("avx2", "default")]] void mean_rows(double* pa, const double* pb,
                                                          double sa, double sb, double sm,
                                                          uint64_t n) {
  for (uint64_t k = 0; k < n; ++k) pa[k] = (pa[k] * sa + pb[k] * sb) / sm;
}

// The merge of rows `a` and `b` (of sizes sa, sb), in the storage of a dense one where there is
// one. Sums are commutative, so the mean into b's row is the same bits as into a's. Each entry
// is (va * sa + vb * sb) / sm with +0 for an entry a row does not hold, as a pass over dense rows
// computes it; off both rows' positions that is +0.
WalkRow merged_row(const WalkRow& a, const WalkRow& b, double sa, double sb, uint64_t n,
                   RowStore& store, DenseViews& views, std::vector<uint32_t>& joined,
                   std::vector<double>& joined_values) {
  const double sm = sa + sb;
  if (a.dense()) {
    mean_rows(a.values, views.view(b, 1), sa, sb, sm, n);
    views.clear(b, 1);
    if (b.dense()) store.give_back(b.values);
    return a;
  }
  if (b.dense()) {
    mean_rows(b.values, views.view(a, 0), sb, sa, sm, n);
    views.clear(a, 0);
    return b;
  }
  const uint32_t* const ap = a.positions;
  const uint32_t* const bp = b.positions;
  const double* const av = a.values;
  const double* const bv = b.values;
  uint32_t* const out = joined.data();
  double* const out_values = joined_values.data();
  uint64_t x = 0;
  uint64_t y = 0;
  uint64_t count = 0;
  while (x != a.count && y != b.count) {
    const uint32_t ka = ap[x];
    const uint32_t kb = bp[y];
    const bool in_a = ka <= kb;
    const bool in_b = kb <= ka;
    out[count] = in_a ? ka : kb;
    out_values[count++] = ((in_a ? av[x] : 0.0) * sa + (in_b ? bv[y] : 0.0) * sb) / sm;
    x += in_a ? 1 : 0;
    y += in_b ? 1 : 0;
  }
  for (; x != a.count; ++x) {
    out[count] = ap[x];
    out_values[count++] = (av[x] * sa + 0.0 * sb) / sm;
  }
  for (; y != b.count; ++y) {
    out[count] = bp[y];
    out_values[count++] = (0.0 * sa + bv[y] * sb) / sm;
  }
  if (4 * count >= n) {
    double* const row = store.dense_row();
    std::fill(row, row + n, 0.0);
    for (uint64_t u = 0; u < count; ++u) row[out[u]] = out_values[u];
    return {row, nullptr, n};
  }
  WalkRow merged = store.sparse_row(count);
  std::copy(out, out + count, merged.positions);
  std::copy(out_values, out_values + count, merged.values);
  return merged;
}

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

// The first candidates' distance sums, as `walktrap_neighbour_distances` gives them.
std::vector<double> first_distances(const NeighbourLists& lists,
                                    const std::vector<double>& divisors,
                                    const std::vector<WalkRow>& rows, DenseViews& views) {
  const uint64_t n = rows.size();
  std::vector<double> sums;
  // The dense sums of a node run four rows at a time.
  std::vector<size_t> dense_at;
  std::vector<uint64_t> dense_of;
  for (uint64_t i = 0; i < n; ++i) {
    dense_at.clear();
    dense_of.clear();
    const uint32_t* const end = lists.targets.data() + lists.starts[i + 1];
    const uint32_t* it = std::upper_bound(lists.targets.data() + lists.starts[i], end, i);
    for (; it != end; ++it) {
      if (rows[i].dense() || rows[*it].dense()) {
        dense_at.push_back(sums.size());
        dense_of.push_back(*it);
        sums.push_back(0.0);
      } else {
        sums.push_back(sparse_distance(rows[i], rows[*it], divisors.data(), views));
      }
    }
    if (dense_at.empty()) continue;
    const double* own = views.view(rows[i], 0);
    for (size_t g = 0; g < dense_at.size(); g += kRowsAtOnce) {
      std::array<const double*, kRowsAtOnce> pb;
      for (size_t row = 0; row < kRowsAtOnce; ++row) {
        pb[row] = g + row < dense_at.size() ? views.view(rows[dense_of[g + row]], 1 + row) : own;
      }
      const auto four = dense_distances(own, pb, divisors.data(), n);
      for (size_t row = 0; row < kRowsAtOnce && g + row < dense_at.size(); ++row) {
        sums[dense_at[g + row]] = four[row];
        views.clear(rows[dense_of[g + row]], 1 + row);
      }
    }
    views.clear(rows[i], 0);
  }
  return sums;
}

}  // namespace

std::vector<double> walktrap_neighbour_distances(
    const std::vector<std::set<uint64_t>>& neighbours, const std::vector<double>& degrees,
    const std::vector<std::vector<double>>& rows,
    const std::vector<std::vector<uint32_t>>& supports) {
  const uint64_t n = neighbours.size();
  RowStore store(n);
  std::vector<WalkRow> kept;
  for (uint64_t i = 0; i < n; ++i) {
    kept.push_back(store.keep(rows[i].data(), supports[i].data(), supports[i].size()));
  }
  DenseViews views(n);
  return first_distances(neighbour_lists(neighbours), distance_divisors(degrees), kept, views);
}

AlgoResult<std::vector<uint64_t>> walktrap_communities(const AlgorithmProjection& projection,
                                                       const AlgorithmExecutionContext& context) {
  KW_TRY(context.checkpoint());
  const uint64_t n = projection.nodes.size();
  if (n > kMaxDenseClusterNodes) {
    return std::unexpected(AlgorithmError::node_limit_exceeded(n, kMaxDenseClusterNodes));
  }
  if (n == 0) return std::vector<uint64_t>{};
  KW_ASSIGN_OR_RETURN(const NeighbourLists lists, selection_neighbour_lists(projection, context));
  std::vector<double> degrees;
  for (uint64_t p = 0; p < n; ++p) {
    const uint64_t degree = lists.starts[p + 1] - lists.starts[p];
    if (degree >= kCountRange) return std::unexpected(count_range());
    degrees.push_back(static_cast<double>(degree));
  }
  // Positions fit 32 bits: the selection is at most the dense members' limit.
  RowStore store(n);
  std::vector<WalkRow> rows;
  rows.reserve(n);
  KW_TRY(walk_transition_rows(lists, degrees, context,
                              [&](const double* row, const uint64_t* held, uint64_t count) {
                                rows.push_back(store.keep(row, held, count));
                              }));
  DenseViews views(n);
  const std::vector<double> divisors = distance_divisors(degrees);
  double total = 0.0;
  for (const double d : degrees) total += d;
  double q = 0.0;
  if (total != 0.0) {
    for (const double d : degrees) q -= (d / total) * (d / total);
  }
  const std::vector<double> first_r2 = first_distances(lists, divisors, rows, views);
  // Ids 0..n-1 are the nodes, each merge adds the next id.
  std::vector<WalktrapCommunity> communities(2 * n);
  for (uint64_t i = 0; i < n; ++i) {
    communities[i] = WalktrapCommunity{1, rows[i], i, degrees[i], true};
  }
  std::vector<Candidate> heap;
  const auto push = [&](Candidate c) {
    heap.push_back(c);
    std::ranges::push_heap(heap, std::greater<>());
  };
  const auto pop = [&] {
    std::ranges::pop_heap(heap, std::greater<>());
    const Candidate top = heap.back();
    heap.pop_back();
    return top;
  };
  const auto live = [&](const Candidate& c) {
    return communities[c.key.first].alive && communities[c.key.second].alive;
  };
  const auto drop_stale = [&] {
    while (!heap.empty() && !live(heap.front())) pop();
  };
  std::vector<NeighbourRow> adjacent(2 * n);
  // The bound at the top is replaced by its cost; the rows keep the tighter bound it gives.
  const auto resolve_top = [&]() -> AlgoStatus {
    Candidate c = pop();
    const uint64_t x = c.key.first;
    const uint64_t y = c.key.second;
    c.r2 = row_distance(communities[x].row, communities[y].row, divisors.data(), n, views);
    KW_ASSIGN_OR_RETURN(c.cost,
                        merge_cost_of_sizes(c.r2, communities[x].size, communities[y].size, n));
    for (const auto& [row, other] : {std::pair{x, y}, std::pair{y, x}}) {
      NeighbourRow& entries = adjacent[row];
      const auto at = std::ranges::lower_bound(entries, other, {}, &Adjacent::id);
      if (at != entries.end() && at->id == other) at->low = low_of_sum(c.r2);
    }
    push(c);
    return {};
  };
  const auto representatives = [&](const Candidate& c) {
    const uint64_t a = communities[c.key.first].representative;
    const uint64_t b = communities[c.key.second].representative;
    return std::pair{std::min(a, b), std::max(a, b)};
  };
  // The smaller id first, as every key is.
  const auto pair_of = [](uint64_t a, uint64_t b) {
    return std::pair{static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
  };
  uint64_t visits = 0;
  size_t at = 0;
  for (uint64_t i = 0; i < n; ++i) {
    adjacent[i].reserve(lists.starts[i + 1] - lists.starts[i]);
  }
  heap.reserve(2 * first_r2.size() + 64);
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t e = lists.starts[i]; e < lists.starts[i + 1]; ++e) {
      const uint64_t j = lists.targets[e];
      if (++visits % kVisitStride == 0) KW_TRY(context.checkpoint());
      if (j <= i) continue;
      const double r2 = first_r2[at++];
      KW_ASSIGN_OR_RETURN(const double cost, merge_cost_of_sizes(r2, 1, 1, n));
      push(Candidate{cost, 1.0, r2, pair_of(i, j)});
      adjacent[i].push_back({j, 1.0, low_of_sum(r2)});
      adjacent[j].push_back({i, 1.0, low_of_sum(r2)});
    }
  }
  std::vector<std::array<uint64_t, 3>> merges;
  merges.reserve(n);
  uint64_t best_count = 0;
  double best_q = q;
  uint64_t next_id = n;
  std::vector<Candidate> near;
  NeighbourRow united;
  std::vector<std::pair<double, double>> united_lows;
  // The union of two sparse rows, before it is known whether it stays sparse.
  std::vector<uint32_t> joined(n);
  std::vector<double> joined_values(n);
  // Each adjacent pair has one entry; once most entries are stale, dropping them all at once
  // is cheaper than one by one at the top.
  uint64_t live_pairs = heap.size();
  while (true) {
    if (heap.size() >= 2 * live_pairs + 64) {
      std::erase_if(heap, [&](const Candidate& c) { return !live(c); });
      std::ranges::make_heap(heap, std::greater<>());
    }
    drop_stale();
    if (heap.empty()) break;
    if (!heap.front().exact()) {
      KW_TRY(resolve_top());
      continue;
    }
    // A pass over all candidates in key order takes a later one only when it is cheaper by more
    // than the tolerance, or as cheap within it and of smaller representatives. Candidates
    // costlier than every cost of the chain of near ties rising from the cheapest never survive
    // such a pass, so the pass over that chain alone chooses the same; mostly the chain is the
    // cheapest candidate alone.
    near.clear();
    near.push_back(pop());
    // A bound at the top within the tolerance is worked out first; one beyond it leaves every
    // cost beyond it too.
    while (true) {
      drop_stale();
      if (heap.empty() || heap.front().cost - near.back().cost > 1e-12) break;
      if (!heap.front().exact()) {
        KW_TRY(resolve_top());
        continue;
      }
      near.push_back(pop());
    }
    size_t chosen_at = 0;
    if (near.size() > 1) {
      std::ranges::sort(near, {}, &Candidate::key);
      for (size_t k = 1; k < near.size(); ++k) {
        const double diff = near[k].cost - near[chosen_at].cost;
        if (diff < -1e-12 || (std::fabs(diff) <= 1e-12 &&
                              representatives(near[k]) < representatives(near[chosen_at]))) {
          chosen_at = k;
        }
      }
    }
    const Candidate chosen = near[chosen_at];
    KW_TRY(context.checkpoint());
    const uint64_t a_id = chosen.key.first;
    const uint64_t b_id = chosen.key.second;
    if (!communities[a_id].alive || !communities[b_id].alive) {
      return std::unexpected(failed("Walktrap merge references a missing community"));
    }
    for (size_t k = 0; k < near.size(); ++k) {
      const auto& key = near[k].key;
      if (k == chosen_at || key.first == a_id || key.first == b_id || key.second == a_id ||
          key.second == b_id) {
        continue;
      }
      push(near[k]);
    }
    const double w = chosen.weight;
    // The communities next to A or B with their summed weights, ascending; at most two weights
    // meet per neighbour, so their sum does not depend on the order.
    united.clear();
    // For each, the bounds of its distances to A and to B, -1 where not adjacent.
    united_lows.clear();
    {
      const NeighbourRow& ra = adjacent[a_id];
      const NeighbourRow& rb = adjacent[b_id];
      auto x = ra.begin();
      auto y = rb.begin();
      while (x != ra.end() || y != rb.end()) {
        Adjacent next;
        std::pair<double, double> lows{-1.0, -1.0};
        if (y == rb.end() || (x != ra.end() && x->id < y->id)) {
          lows.first = x->low;
          next = *x++;
        } else if (x == ra.end() || y->id < x->id) {
          lows.second = y->low;
          next = *y++;
        } else {
          lows = {x->low, y->low};
          next = {x->id, x->weight + y->weight, 0.0};
          ++x;
          ++y;
        }
        if (next.id != a_id && next.id != b_id) {
          united.push_back(next);
          united_lows.push_back(lows);
        }
      }
    }
    WalktrapCommunity& a = communities[a_id];
    WalktrapCommunity& b = communities[b_id];
    if (a.size >= kCountRange || b.size >= kCountRange) return std::unexpected(count_range());
    WalktrapCommunity merged;
    merged.size = a.size + b.size;
    const double sa = static_cast<double>(a.size);
    const double sb = static_cast<double>(b.size);
    merged.row = merged_row(a.row, b.row, sa, sb, n, store, views, joined, joined_values);
    merged.representative = std::min(a.representative, b.representative);
    merged.degree_sum = a.degree_sum + b.degree_sum;
    merged.alive = true;
    if (total > 0.0) q += 2.0 * w / total - 2.0 * a.degree_sum * b.degree_sum / (total * total);
    a = WalktrapCommunity{};
    b = WalktrapCommunity{};
    const uint64_t c_id = next_id++;
    merges.push_back({a_id, b_id, c_id});
    communities[c_id] = std::move(merged);
    // The pair of A and B, those of A or B with a third, and those of C.
    live_pairs = live_pairs + united.size() + 1 - adjacent[a_id].size() - adjacent[b_id].size();
    // The larger of the two rows serves the next merge's union.
    NeighbourRow spare = std::move(
        adjacent[a_id].capacity() >= adjacent[b_id].capacity() ? adjacent[a_id] : adjacent[b_id]);
    adjacent[a_id] = NeighbourRow{};
    adjacent[b_id] = NeighbourRow{};
    const double high_ab = high_of_sum(chosen.r2);
    const uint64_t c_size = communities[c_id].size;
    for (size_t u = 0; u < united.size(); ++u) {
      Adjacent& entry = united[u];
      const uint64_t k_id = entry.id;
      entry.low = merged_low(sa, sb, united_lows[u].first, united_lows[u].second, high_ab);
      // The new id is the largest yet, so it goes at the end of the neighbour's row.
      NeighbourRow& row = adjacent[k_id];
      std::erase_if(row, [&](const Adjacent& e) { return e.id == a_id || e.id == b_id; });
      row.push_back({c_id, entry.weight, entry.low});
      KW_ASSIGN_OR_RETURN(const double bound, merge_cost_of_sizes(sum_of_low(entry.low), c_size,
                                                                  communities[k_id].size, n));
      push(Candidate{bound, entry.weight, -1.0, pair_of(k_id, c_id)});
    }
    adjacent[c_id] = std::move(united);
    united = std::move(spare);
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
