#include "algorithms/structure/coloring_chromatic.h"

#include <map>
#include <set>
#include <tuple>

#include "algorithms/analyze/analyze_catalogue.h"

namespace kw::algorithms {

namespace {

constexpr std::string_view kChromaticMember = "chromatic_number";
constexpr uint64_t kUncolored = UINT64_MAX;

// Colour slots, each node's neighbour colour counts, and the uncoloured nodes ordered by
// saturation (descending), degree (descending), index: the first element is the node the
// DSatur rule selects, found without walking the graph.
class DsaturState final {
 public:
  explicit DsaturState(const NeighbourSets& sets)
      : sets_(sets), color_(sets.size(), kUncolored), counts_(sets.size()) {
    for (uint32_t v = 0; v < sets.size(); ++v) queue_.insert(key(v));
  }

  bool all_colored() const { return queue_.empty(); }
  AlgoResult<uint32_t> select() const {
    if (queue_.empty()) {
      return std::unexpected(
          AlgorithmError::execution_failed("chromatic_number search lost an uncolored node"));
    }
    return std::get<2>(*queue_.begin());
  }

  // The colours held by v's neighbours, ascending.
  std::vector<uint64_t> neighbour_colors(uint32_t v) const {
    std::vector<uint64_t> out;
    out.reserve(counts_[v].size());
    for (const auto& [c, n] : counts_[v]) out.push_back(c);
    return out;
  }

  void assign(uint32_t v, uint64_t c) {
    queue_.erase(key(v));
    color_[v] = c;
    for (const uint32_t w : sets_.of(v)) {
      const bool queued = color_[w] == kUncolored;
      if (queued) queue_.erase(key(w));
      ++counts_[w][c];
      if (queued) queue_.insert(key(w));
    }
  }

  void clear(uint32_t v) {
    const uint64_t c = color_[v];
    for (const uint32_t w : sets_.of(v)) {
      const bool queued = color_[w] == kUncolored;
      if (queued) queue_.erase(key(w));
      const auto it = counts_[w].find(c);
      if (--it->second == 0) counts_[w].erase(it);
      if (queued) queue_.insert(key(w));
    }
    color_[v] = kUncolored;
    queue_.insert(key(v));
  }

 private:
  using Key = std::tuple<uint64_t, uint64_t, uint32_t>;
  Key key(uint32_t v) const {
    return {UINT64_MAX - counts_[v].size(), UINT64_MAX - sets_.of(v).size(), v};
  }

  const NeighbourSets& sets_;
  std::vector<uint64_t> color_;
  std::vector<std::map<uint64_t, uint64_t>> counts_;
  std::set<Key> queue_;
};

uint64_t smallest_missing(const std::vector<uint64_t>& taken) {
  uint64_t c = 0;
  for (const uint64_t t : taken) {
    if (t != c) break;
    ++c;
  }
  return c;
}

// Recursion depth is bounded by the search calls the iteration limit allows.
AlgoStatus chromatic_number_search(DsaturState& state, uint64_t k, uint64_t& best,
                                   const AlgorithmExecutionContext& context) {
  if (auto st = context.checkpoint(); !st) return st;
  if (state.all_colored()) {
    best = std::min(best, k);
    return {};
  }
  if (k >= best) return {};
  const auto selected = state.select();
  if (!selected) return std::unexpected(selected.error());
  const uint32_t u = *selected;
  const auto taken = state.neighbour_colors(u);
  for (uint64_t c = 0; c <= k; ++c) {
    if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
    if (c >= best || std::ranges::binary_search(taken, c)) continue;
    state.assign(u, c);
    auto st = chromatic_number_search(state, c == k ? k + 1 : k, best, context);
    state.clear(u);
    if (!st) return st;
  }
  return {};
}

}  // namespace

AlgoResult<uint64_t> compute_chromatic_number(std::span<const UuidBytes> nodes,
                                              std::span<const UuidTriple> edges,
                                              const AlgorithmExecutionContext& context) {
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  if (auto st = check_fixed_rows(context, 1); !st) return std::unexpected(std::move(st).error());
  SteppedCheckpoint steps(context, kStride4096);
  auto index = UuidIndex::build(nodes, kChromaticMember, steps);
  if (!index) return std::unexpected(std::move(index).error());
  auto indexed = index_edges(*index, edges, true, kChromaticMember, steps);
  if (!indexed) return std::unexpected(std::move(indexed).error());
  for (const auto& e : *indexed) {
    if (e.source == e.target) {
      return std::unexpected(
          member_failure(kChromaticMember, "is undefined for a graph containing a self-loop"));
    }
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
  }
  const uint32_t n = static_cast<uint32_t>(index->size());
  if (n == 0) return 0;
  const auto sets = NeighbourSets::build(n, *indexed, true);
  indexed->clear();
  DsaturState state(sets);
  uint64_t used = 0;
  std::vector<uint32_t> order;
  order.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
    const auto selected = state.select();
    if (!selected) return std::unexpected(selected.error());
    const uint32_t v = *selected;
    const auto taken = state.neighbour_colors(v);
    const uint64_t c = smallest_missing(taken);
    for (uint64_t skipped = 0; skipped < c; ++skipped) {
      if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
    }
    if (c == used) {
      if (used == UINT64_MAX)
        return std::unexpected(member_failure(kChromaticMember, "exceeds supported range"));
      ++used;
    }
    state.assign(v, c);
    order.push_back(v);
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) state.clear(*it);
  uint64_t best = used;
  if (auto st = chromatic_number_search(state, 0, best, context); !st) {
    return std::unexpected(std::move(st).error());
  }
  return best;
}

AlgorithmCapability ChromaticNumberObject::capability() const {
  return analyze_capability(analyze_index::kChromaticNumber);
}

AlgoResult<AlgorithmOutput> ChromaticNumberObject::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  auto graph = collect_uuid_graph(projection, context, kChromaticMember);
  if (!graph) return std::unexpected(std::move(graph).error());
  auto number = compute_chromatic_number(graph->nodes, graph->edges, context);
  if (!number) return std::unexpected(std::move(number).error());
  AlgorithmOutput output = empty_output(capability().id);
  output.rows.push_back({AlgorithmValue(*number)});
  return output;
}

}  // namespace kw::algorithms
