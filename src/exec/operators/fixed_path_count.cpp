#include "exec/operators/fixed_path_count.h"

#include <algorithm>
#include <string>
#include <utility>

#include "exec/operators/cancellation_point.h"
#include "relational/parallel.h"

namespace kw::exec {
namespace {

namespace rel = relational;

// Nodes a task handles.
constexpr size_t kNodeChunk = 1024;

// Nodes with the number of paths standing on each, ascending by node.
using Counts = std::vector<std::pair<uint64_t, uint64_t>>;

// The adjacency of the chain with the admissions of its positions.
class Chain {
 public:
  Chain(const AdjacencyLists& lists, uint8_t direction,
        const std::array<const NodeAdmits*, kCountedHops>& admits)
      : lists_(lists), both_(direction == kDirBoth), admits_(admits),
        // Without self-loops no list holds one twice.
        loops_(lists.csr() == nullptr || lists.csr()->self_loops) {}

  // Position 0 is the sources, already chosen; positions past the chain admit everything.
  Result<bool> admits(size_t position, uint64_t node) const {
    if (position == 0 || position > kCountedHops || admits_[position - 1] == nullptr) return true;
    return (*admits_[position - 1])(node);
  }
  bool admits_all(size_t position) const {
    return position == 0 || position > kCountedHops || admits_[position - 1] == nullptr;
  }

  // Each step from `node` as (edge, neighbour): in both directions a self-loop sits in the list
  // twice and is one step.
  template <typename Visit>
  Status each_step(uint64_t node, Visit&& visit) const {
    KW_TRY(cancellation_point());
    const auto list = lists_.list_of(node);
    for (size_t k = 0; k < list.size(); ++k) {
      const auto [edge, neighbour] = list[k];
      if (both_ && loops_ && neighbour == node &&
          std::any_of(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(k),
                      [edge](const AdjacencyEntry& e) { return e.first == edge; })) {
        continue;
      }
      KW_TRY(visit(edge, neighbour));
    }
    return {};
  }

  // Steps from `node` to a node admitted at `position`.
  Result<uint64_t> degree(uint64_t node, size_t position) const {
    const auto list = lists_.list_of(node);
    if (admits_all(position) && (!both_ || !loops_)) return static_cast<uint64_t>(list.size());
    uint64_t n = 0;
    KW_TRY(each_step(node, [&](uint64_t, uint64_t v) -> Status {
      KW_ASSIGN_OR_RETURN(const bool ok, admits(position, v));
      n += ok ? 1 : 0;
      return {};
    }));
    return n;
  }

  // Steps from `from` to `to`.
  Result<uint64_t> steps_between(uint64_t from, uint64_t to) const {
    uint64_t n = 0;
    if (from == to && !loops_) return n;
    KW_TRY(each_step(from, [&](uint64_t, uint64_t v) -> Status {
      n += v == to ? 1 : 0;
      return {};
    }));
    return n;
  }

  // A step from u to v by edge e can be taken again straight back: e is in v's list and leads
  // to u. In one direction only a self-loop is; in both, every relationship.
  bool retakes(uint64_t u, uint64_t v) const { return both_ || u == v; }
  bool both() const { return both_; }

 private:
  const AdjacencyLists& lists_;
  const bool both_;
  const std::array<const NodeAdmits*, kCountedHops>& admits_;
  const bool loops_;
};

Counts collapse(std::vector<std::pair<uint64_t, uint64_t>> pairs) {
  std::sort(pairs.begin(), pairs.end());
  Counts out;
  for (const auto& [node, n] : pairs) {
    if (!out.empty() && out.back().first == node) {
      out.back().second += n;
    } else {
      out.emplace_back(node, n);
    }
  }
  return out;
}

// Runs `task(begin, end, slot)` over chunks of [0, n); each slot holds one chunk's result.
template <typename T, typename Task>
Result<std::vector<T>> by_chunks(size_t n, size_t threads, Task&& task) {
  const size_t chunks = (n + kNodeChunk - 1) / kNodeChunk;
  std::vector<T> slots(chunks);
  auto st = rel::parallel_for(chunks, threads, [&](size_t c) -> rel::RelStatus {
    const size_t begin = c * kNodeChunk;
    Status done = cancellation_check();
    if (done) done = task(begin, std::min(n, begin + kNodeChunk), slots[c]);
    if (!done) return rel::rel_fail(engine_error(done.error()));
    return {};
  });
  if (!st) return fail(execution_error(st.error()));
  return slots;
}

template <typename Task>
Result<uint64_t> sum_over(const Counts& at, size_t threads, Task&& term) {
  KW_ASSIGN_OR_RETURN(auto sums, by_chunks<uint64_t>(
                                     at.size(), threads,
                                     [&](size_t begin, size_t end, uint64_t& sum) -> Status {
                                       for (size_t i = begin; i < end; ++i) {
                                         KW_ASSIGN_OR_RETURN(const uint64_t t,
                                                             term(at[i].first));
                                         sum += t * at[i].second;
                                       }
                                       return {};
                                     }));
  uint64_t total = 0;
  for (const uint64_t s : sums) total += s;
  return total;
}

// The paths standing on each node one step further, the step's end admitted at `position`.
Result<Counts> advance(const Chain& chain, const Counts& at, size_t position, size_t threads) {
  using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;
  KW_ASSIGN_OR_RETURN(auto parts,
                      by_chunks<Pairs>(at.size(), threads,
                                       [&](size_t begin, size_t end, Pairs& out) -> Status {
                                         for (size_t i = begin; i < end; ++i) {
                                           const uint64_t n = at[i].second;
                                           KW_TRY(chain.each_step(
                                               at[i].first,
                                               [&](uint64_t, uint64_t v) -> Status {
                                                 KW_ASSIGN_OR_RETURN(const bool ok,
                                                                     chain.admits(position, v));
                                                 if (ok) out.emplace_back(v, n);
                                                 return {};
                                               }));
                                         }
                                         return {};
                                       }));
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  Pairs all;
  all.reserve(total);
  for (auto& p : parts) {
    all.insert(all.end(), p.begin(), p.end());
    Pairs().swap(p);
  }
  return collapse(std::move(all));
}

// Walks from `s` whose first two steps take one relationship there and back (they end on s),
// weighed by what the rest of a `hops`-step walk adds.
Result<uint64_t> there_and_back(const Chain& chain, uint64_t s, size_t hops) {
  uint64_t n = 0;
  KW_TRY(chain.each_step(s, [&](uint64_t, uint64_t v) -> Status {
    if (!chain.retakes(s, v)) return {};
    KW_ASSIGN_OR_RETURN(const bool ok, chain.admits(1, v));
    n += ok ? 1 : 0;
    return {};
  }));
  if (n == 0) return n;
  KW_ASSIGN_OR_RETURN(const bool back, chain.admits(2, s));
  if (!back) return uint64_t{0};
  if (hops == 2) return n;
  KW_ASSIGN_OR_RETURN(const uint64_t d, chain.degree(s, 3));
  return n * d;
}

// Walks of three steps from `s` whose first and third steps take one relationship (the second
// is anything), and those whose three steps all take it.
struct Repeats {
  uint64_t first_third = 0;
  uint64_t all_three = 0;
};

Result<Repeats> first_and_third(const Chain& chain, uint64_t s) {
  Repeats r;
  KW_ASSIGN_OR_RETURN(const bool at_s2, chain.admits(2, s));
  KW_ASSIGN_OR_RETURN(const bool at_s3, chain.admits(3, s));
  KW_TRY(chain.each_step(s, [&](uint64_t, uint64_t v) -> Status {
    KW_ASSIGN_OR_RETURN(const bool at_v1, chain.admits(1, v));
    if (!at_v1) return {};
    KW_ASSIGN_OR_RETURN(const bool at_v3, chain.admits(3, v));
    // Back on s after the second step, the relationship leads to v again.
    if (at_s2 && at_v3) {
      KW_ASSIGN_OR_RETURN(const uint64_t back, chain.steps_between(v, s));
      r.first_third += back;
      if (chain.retakes(s, v)) ++r.all_three;
    }
    // In both directions, a self-loop at v for the second step, then the relationship back to s.
    if (chain.both() && v != s && at_s3) {
      KW_ASSIGN_OR_RETURN(const bool at_v2, chain.admits(2, v));
      if (at_v2) {
        KW_ASSIGN_OR_RETURN(const uint64_t loops, chain.steps_between(v, v));
        r.first_third += loops;
      }
    }
    return {};
  }));
  return r;
}

}  // namespace

Result<uint64_t> count_fixed_paths(const AdjacencyLists& lists, uint8_t direction, size_t hops,
                                   const std::vector<uint64_t>& sources,
                                   const std::array<const NodeAdmits*, kCountedHops>& admits,
                                   bool trails, size_t threads) {
  if (hops > kCountedHops) {
    return fail(KwError::execution("a counted chain holds at most " +
                                  std::to_string(kCountedHops) + " steps"));
  }
  const Chain chain(lists, direction, admits);
  std::vector<std::pair<uint64_t, uint64_t>> listed;
  listed.reserve(sources.size());
  for (const uint64_t s : sources) listed.emplace_back(s, 1);
  const Counts c0 = collapse(std::move(listed));
  if (hops == 0) return static_cast<uint64_t>(sources.size());
  if (hops == 1) {
    return sum_over(c0, threads, [&](uint64_t s) { return chain.degree(s, 1); });
  }
  KW_ASSIGN_OR_RETURN(const Counts c1, advance(chain, c0, 1, threads));
  if (hops == 2) {
    KW_ASSIGN_OR_RETURN(uint64_t walks,
                        sum_over(c1, threads, [&](uint64_t u) { return chain.degree(u, 2); }));
    if (!trails) return walks;
    KW_ASSIGN_OR_RETURN(const uint64_t repeated, sum_over(c0, threads, [&](uint64_t s) {
                          return there_and_back(chain, s, 2);
                        }));
    return walks - repeated;
  }
  KW_ASSIGN_OR_RETURN(const Counts c2, advance(chain, c1, 2, threads));
  KW_ASSIGN_OR_RETURN(const uint64_t walks,
                      sum_over(c2, threads, [&](uint64_t u) { return chain.degree(u, 3); }));
  if (!trails) return walks;
  // Inclusion-exclusion over the pairs of positions taking one relationship: a walk repeating
  // the first and second, the second and third, or the first and third; one taking a single
  // relationship three times is in all three sets.
  KW_ASSIGN_OR_RETURN(const uint64_t first_second, sum_over(c0, threads, [&](uint64_t s) {
                        return there_and_back(chain, s, 3);
                      }));
  // The second and third steps there and back from the node the first reached.
  KW_ASSIGN_OR_RETURN(const uint64_t second_third,
                      sum_over(c1, threads, [&](uint64_t u) -> Result<uint64_t> {
                        KW_ASSIGN_OR_RETURN(const bool ends, chain.admits(3, u));
                        if (!ends) return uint64_t{0};
                        uint64_t n = 0;
                        KW_TRY(chain.each_step(u, [&](uint64_t, uint64_t v) -> Status {
                          if (!chain.retakes(u, v)) return {};
                          KW_ASSIGN_OR_RETURN(const bool ok, chain.admits(2, v));
                          n += ok ? 1 : 0;
                          return {};
                        }));
                        return n;
                      }));
  KW_ASSIGN_OR_RETURN(auto repeats, by_chunks<Repeats>(
                                        c0.size(), threads,
                                        [&](size_t begin, size_t end, Repeats& sum) -> Status {
                                          for (size_t i = begin; i < end; ++i) {
                                            KW_ASSIGN_OR_RETURN(const Repeats r,
                                                                first_and_third(chain, c0[i].first));
                                            sum.first_third += r.first_third * c0[i].second;
                                            sum.all_three += r.all_three * c0[i].second;
                                          }
                                          return {};
                                        }));
  uint64_t first_third = 0;
  uint64_t all_three = 0;
  for (const auto& r : repeats) {
    first_third += r.first_third;
    all_three += r.all_three;
  }
  return walks - first_second - second_third - first_third + 2 * all_three;
}

}  // namespace kw::exec
