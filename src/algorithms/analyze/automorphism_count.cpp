/*
 * Counts the vertex permutations that leave a graph's matrix of edge multiplicities unchanged. The
 * matrix is built first, then vertices are coloured and the colours refined until they are stable,
 * and a recursive search matches pairs of such partitions cell by cell. Colours only narrow the
 * candidates; is_automorphism compares the whole matrix before a map is counted. One StateBudget
 * is shared by reference through the whole recursion, so the search as a whole is bounded, not
 * each branch. Cells are paired by position, so both partitions of a pair must get their colour
 * numbers by the same steps.
 */
#include "algorithms/analyze/automorphism_count.h"

#include <algorithm>
#include <new>

#include "algorithms/analyze/analyze_catalogue.h"
#include "algorithms/framework/checked_arithmetic.h"
#include "algorithms/framework/labelled_allocation.h"
#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

namespace {

// Reached at 4000 vertices, since 4000 × 4000 is exactly 16,000,000.
constexpr uint64_t kMatrixCellLimit = 16'000'000;
// This binds long before the matrix limit: the opening estimate in count_graph_automorphisms is
// 15,796,248 for 197 vertices and 16,035,426 for 198, so 198 vertices are already refused.
constexpr uint64_t kStateLimit = 16'000'000;
constexpr uint64_t kDepthLimit = 1024;

AlgorithmError automorphism_out_of_range(std::string_view part) {
  return failed("automorphism " + std::string(part) + " exceeds supported range");
}

// "automorphism {part} allocation failed" when the buffer cannot be had.
template <typename T>
AlgoResult<std::vector<T>> automorphism_buffer(uint64_t count, const T& value,
                                               std::string_view part) {
  return filled_buffer<T>(count, value, "automorphism " + std::string(part));
}

// Orders vertices by (signature, index) and numbers equal signatures alike.
template <typename Less, typename Equal>
AlgoResult<std::vector<uint64_t>> canonical_colors(uint64_t n, Less less, Equal equal) {
  // less must be a strict weak order and equal must agree with it; otherwise vertices with the
  // same signature could lie apart in the order and get different colours.
  KW_ASSIGN_OR_RETURN(auto order,
                      automorphism_buffer<uint64_t>(n, 0, "canonical signature order"));
  for (uint64_t v = 0; v < n; ++v) order[v] = v;
  // The index breaks ties, so the order is fully determined even though the sort is not stable.
  std::ranges::sort(order, [&](uint64_t a, uint64_t b) { return less(a, b) || (!less(b, a) && a < b); });
  KW_ASSIGN_OR_RETURN(auto colors, automorphism_buffer<uint64_t>(n, 0, "canonical colors"));
  uint64_t color = 0;
  // The first vertex in the order keeps colour 0 from the fill. Signatures 5, 3, 5 give the order
  // 1, 0, 2 and the colours 1, 0, 1.
  for (uint64_t i = 1; i < n; ++i) {
    if (!equal(order[i - 1], order[i])) ++color;
    colors[order[i]] = color;
  }
  return colors;
}

// Returns the largest colour plus one, or 0 for no vertices. The greatest 64-bit value is refused
// because adding one would wrap to 0.
AlgoResult<uint64_t> color_count(const std::vector<uint64_t>& colors) {
  uint64_t k = 0;
  for (const uint64_t c : colors) {
    if (c == UINT64_MAX) return std::unexpected(automorphism_out_of_range("canonical color count"));
    k = std::max(k, c + 1);
  }
  return k;
}

AlgoResult<ColorPartition> partition_cells(std::vector<uint64_t> colors) {
  ColorPartition p;
  KW_ASSIGN_OR_RETURN(const uint64_t k, color_count(colors));
  KW_ASSIGN_OR_RETURN(p.cells,
                      automorphism_buffer(k, std::vector<uint64_t>{}, "partition cells"));
  // Vertices are visited in rising order, so each cell lists its members ascending; colours 1, 0,
  // 1 give the cells {1} and {0, 2}. The colours are moved away only after this loop has read
  // them.
  for (uint64_t v = 0; v < colors.size(); ++v) {
    KW_TRY(push_labelled(p.cells[colors[v]], v, "automorphism partition cell members"));
  }
  p.colors = std::move(colors);
  return p;
}

// Splits colour classes until every vertex of a class has the same number of edges to each class.
// On the path a-b-c with colours 0, 1, 0, both ends have the row 0, 1 and the middle has 2, 0, so
// nothing splits and the partition is returned.
AlgoResult<ColorPartition> refine_coloring(const AutomorphismGraph& g, std::vector<uint64_t> colors,
                                           const AlgorithmExecutionContext& context,
                                           SteppedCheckpoint& steps) {
  const uint64_t n = g.n;
  while (true) {
    if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
    KW_ASSIGN_OR_RETURN(const uint64_t k, color_count(colors));
    // In a directed graph the first k columns count outgoing edges by the neighbour's colour and
    // the next k count incoming ones. An undirected matrix is symmetric, so a second half would
    // repeat the first.
    const uint64_t width = g.directed ? 2 * k : k;
    KW_ASSIGN_OR_RETURN(auto histogram,
                        automorphism_buffer<uint64_t>(n * width, 0, "refinement signatures"));
    for (uint64_t v = 0; v < n; ++v) {
      if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
      uint64_t* row = histogram.data() + v * width;
      for (uint64_t w = 0; w < n; ++w) {
        if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
        const auto out = checked_add(row[colors[w]], g.matrix[v * n + w]);
        if (!out) return std::unexpected(automorphism_out_of_range("adjacency multiplicity"));
        row[colors[w]] = *out;
        if (g.directed) {
          const auto in = checked_add(row[k + colors[w]], g.matrix[w * n + v]);
          if (!in) return std::unexpected(automorphism_out_of_range("adjacency multiplicity"));
          row[k + colors[w]] = *in;
        }
      }
    }
    const auto less = [&](uint64_t a, uint64_t b) {
      // The old colour is compared first, so classes can split but not merge or change places.
      // That is what makes the loop end: the number of classes can only grow, up to one per
      // vertex.
      if (colors[a] != colors[b]) return colors[a] < colors[b];
      return std::lexicographical_compare(histogram.begin() + a * width,
                                          histogram.begin() + (a + 1) * width,
                                          histogram.begin() + b * width,
                                          histogram.begin() + (b + 1) * width);
    };
    const auto equal = [&](uint64_t a, uint64_t b) {
      return colors[a] == colors[b] &&
             std::equal(histogram.begin() + a * width, histogram.begin() + (a + 1) * width,
                        histogram.begin() + b * width);
    };
    KW_ASSIGN_OR_RETURN(auto next, canonical_colors(n, less, equal));
    if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
    // Equal colour vectors mean that this pass split nothing. The comparison works because an
    // unsplit, gapless colouring gets the same numbers again.
    if (next == colors) return partition_cells(std::move(colors));
    colors = std::move(next);
  }
}

// The search-state budget: charges only grow.
class StateBudget final {
 public:
  explicit StateBudget(uint64_t used) : used_(used) {}
  // A total equal to the limit is accepted. A refused charge leaves used_ as it was, and a sum
  // beyond 64 bits is reported as the greatest value.
  AlgoStatus charge(uint64_t entries) {
    const auto sum = checked_add(used_, entries);
    if (!sum) {
      return std::unexpected(AlgorithmError::automorphism_state_limit_exceeded(UINT64_MAX, kStateLimit));
    }
    if (*sum > kStateLimit) {
      return std::unexpected(AlgorithmError::automorphism_state_limit_exceeded(*sum, kStateLimit));
    }
    used_ = *sum;
    return {};
  }

 private:
  uint64_t used_;
};

// (2m² + 13m) · max(m, 1) + extra · m, or nullopt on overflow.
std::optional<uint64_t> state_estimate(uint64_t m, uint64_t extra) {
  // For m = 10 and extra = 1 this is (200 + 130) · 10 + 10 = 3310, and for m = 0 it is 0. An
  // overflow in any part leaves its optional empty and carries through to the result.
  const auto squared = checked_mul(m, m);
  if (!squared || *squared >= (uint64_t{1} << 63)) return std::nullopt;
  const auto a = checked_mul(*squared, 2);
  const auto b = checked_mul(m, 13);
  const auto ab = a && b ? checked_add(*a, *b) : std::nullopt;
  const auto scaled = ab ? checked_mul(*ab, std::max<uint64_t>(m, 1)) : std::nullopt;
  const auto tail = checked_mul(m, extra);
  return scaled && tail ? checked_add(*scaled, *tail) : std::nullopt;
}

AlgoStatus unit(const AlgorithmExecutionContext& context) { return context.checkpoint(); }

// Holds references only, so the graph, the context and the budget must outlive it.
class Search final {
 public:
  Search(const AutomorphismGraph& g, const AlgorithmExecutionContext& context, StateBudget& budget)
      : g_(g), context_(context), budget_(budget) {}

  // Maps the k-th member of each cell in p to the k-th member of the same cell in q. Cells {0, 2},
  // {1} against {1, 2}, {0} give the map 1, 0, 2. Differing cell counts or sizes yield nullopt,
  // meaning that no map exists; a malformed partition is an error instead.
  AlgoResult<std::optional<std::vector<uint64_t>>> pair_permutation(const ColorPartition& p,
                                                                    const ColorPartition& q) {
    if (auto st = unit(context_); !st) return std::unexpected(std::move(st).error());
    if (p.cells.size() != q.cells.size()) return std::nullopt;
    uint64_t s = 0;
    for (size_t j = 0; j < p.cells.size(); ++j) {
      if (p.cells[j].size() != q.cells[j].size()) return std::nullopt;
      s += p.cells[j].size();
    }
    auto map = reserve(s, "leaf permutation");
    if (!map) return std::unexpected(std::move(map).error());
    // The greatest value marks a vertex with no image yet, which lets the loop notice a vertex
    // that is listed twice.
    map->assign(s, UINT64_MAX);
    for (size_t j = 0; j < p.cells.size(); ++j) {
      for (size_t k = 0; k < p.cells[j].size(); ++k) {
        const uint64_t a = p.cells[j][k];
        const uint64_t b = q.cells[j][k];
        if (a >= s) return std::unexpected(failed("automorphism count partition member is out of range"));
        if (b >= s || (*map)[a] != UINT64_MAX) {
          return std::unexpected(failed("automorphism count partition is not a node permutation"));
        }
        (*map)[a] = b;
      }
    }
    if (std::ranges::find(*map, UINT64_MAX) != map->end()) {
      return std::unexpected(failed("automorphism count partition does not cover every node"));
    }
    return std::optional(std::move(*map));
  }

  // Counts the automorphisms that carry every cell of p onto the cell of q at the same position.
  // On a 4-cycle all vertices share one cell and not every swap is an automorphism, so vertex 0 is
  // fixed and its four possible images are tried. Each image leaves one interchangeable pair and
  // contributes 2, which makes 8.
  AlgoResult<uint64_t> between(const ColorPartition& p, const ColorPartition& q, uint64_t depth) {
    if (auto st = unit(context_); !st) return std::unexpected(std::move(st).error());
    // The first call has depth 0, so depth 1024 is still searched and 1025 fails.
    if (depth > kDepthLimit) {
      return std::unexpected(failed("automorphism count search depth limit exceeded: observed " +
                                    std::to_string(depth) + ", limit " + std::to_string(kDepthLimit)));
    }
    auto pi = pair_permutation(p, q);
    if (!pi) return std::unexpected(std::move(pi).error());
    if (!*pi) return 0;
    const auto& map = **pi;
    if (auto st = unit(context_); !st) return std::unexpected(std::move(st).error());
    if (auto st = budget_.charge(map.size()); !st) return std::unexpected(std::move(st).error());
    auto accepted = is_automorphism(g_, map, context_);
    if (!accepted) return std::unexpected(std::move(accepted).error());
    if (*accepted) {
      // When one map is accepted and the members of each cell can be freely exchanged, all
      // cell-preserving maps count, and the product of factorials replaces the branching.
      auto symmetric = cells_symmetric(p, q, map);
      if (!symmetric) return std::unexpected(std::move(symmetric).error());
      if (*symmetric) return factorial_product(p);
    }
    const auto cell = std::ranges::find_if(p.cells, [](const auto& c) { return c.size() >= 2; });
    // With single-member cells only one map is possible, so the answer is 0 or 1.
    if (cell == p.cells.end()) return leaf(p, q);
    const size_t i = static_cast<size_t>(cell - p.cells.begin());
    if (auto st = charge_branch(p); !st) return std::unexpected(std::move(st).error());
    // Each automorphism sends the fixed vertex to exactly one w, so the branches do not overlap
    // and their counts can be added. The fixed partition of p is computed once and reused for
    // every w.
    auto fixed = individualize_vertex(g_, p, cell->front(), context_);
    if (!fixed) return std::unexpected(std::move(fixed).error());
    uint64_t total = 0;
    // Cell i of q has the same size as cell i of p, because pair_permutation has already compared
    // them.
    for (const uint64_t w : q.cells[i]) {
      if (auto st = unit(context_); !st) return std::unexpected(std::move(st).error());
      if (auto st = charge_branch(q); !st) return std::unexpected(std::move(st).error());
      auto tried = individualize_vertex(g_, q, w, context_);
      if (!tried) return std::unexpected(std::move(tried).error());
      // Both partitions gave the chosen vertex the next free colour, so the two new cells stand at
      // matching positions when the refinements agree.
      auto count = between(*fixed, *tried, depth + 1);
      if (!count) return count;
      const auto sum = checked_add(total, *count);
      if (!sum) return std::unexpected(AlgorithmError::automorphism_count_overflow());
      total = *sum;
    }
    return total;
  }

 private:
  AlgoResult<std::vector<uint64_t>> reserve(uint64_t length, std::string_view label) {
    if (auto st = unit(context_); !st) return std::unexpected(std::move(st).error());
    if (auto st = unit(context_); !st) return std::unexpected(std::move(st).error());
    // The charge comes before the allocation, so a buffer over budget is not requested. The buffer
    // returns with no elements, and callers assign its contents. Charges stay when the buffer is
    // freed.
    if (auto st = budget_.charge(length); !st) return std::unexpected(std::move(st).error());
    std::vector<uint64_t> buffer;
    try {
      buffer.reserve(length);
    } catch (const std::bad_alloc&) {
      return std::unexpected(failed("automorphism count " + std::string(label) + " allocation failed"));
    }
    return buffer;
  }

  // Expects map to pair the cells member by member and to be an accepted automorphism already;
  // only then does accepting an altered map prove that the exchange itself preserves the graph.
  AlgoResult<bool> cells_symmetric(const ColorPartition& p, const ColorPartition& q,
                                   const std::vector<uint64_t>& map) {
    for (size_t j = 0; j < p.cells.size(); ++j) {
      const auto& pc = p.cells[j];
      const auto& qc = q.cells[j];
      // Exchanging the first member with each other one is enough, since those swaps generate
      // every reordering of a cell. A cell of four needs three tests, not 24, and a single-member
      // cell needs none.
      for (size_t k = 1; k < pc.size(); ++k) {
        if (auto st = unit(context_); !st) return std::unexpected(std::move(st).error());
        if (auto st = unit(context_); !st) return std::unexpected(std::move(st).error());
        auto sigma = reserve(map.size(), "symmetry permutation");
        if (!sigma) return std::unexpected(std::move(sigma).error());
        sigma->assign(map.begin(), map.end());
        (*sigma)[pc[0]] = qc[k];
        (*sigma)[pc[k]] = qc[0];
        if (auto st = unit(context_); !st) return std::unexpected(std::move(st).error());
        if (auto st = budget_.charge(sigma->size()); !st) return std::unexpected(std::move(st).error());
        auto accepted = is_automorphism(g_, *sigma, context_);
        if (!accepted) return std::unexpected(std::move(accepted).error());
        // One refused swap settles the answer. It does not make the count zero; between goes on to
        // branch.
        if (!*accepted) return false;
      }
    }
    return true;
  }

  // Cells of 4 and 2 members give 24 · 2 = 48. A cell of 20 still fits in 64 bits, while 21 fails
  // with the overflow error, so 21 isolated vertices cannot be counted.
  AlgoResult<uint64_t> factorial_product(const ColorPartition& p) {
    uint64_t product = 1;
    if (context_.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
    for (const auto& cell : p.cells) {
      if (auto st = unit(context_); !st) return std::unexpected(std::move(st).error());
      for (uint64_t f = 2; f <= cell.size(); ++f) {
        if (context_.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
        const auto next = checked_mul(product, f);
        if (!next) return std::unexpected(AlgorithmError::automorphism_count_overflow());
        product = *next;
      }
      if (context_.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
    }
    return product;
  }

  AlgoResult<uint64_t> leaf(const ColorPartition& p, const ColorPartition& q) {
    auto pi = pair_permutation(p, q);
    if (!pi) return std::unexpected(std::move(pi).error());
    if (!*pi) return 0;
    if (auto st = unit(context_); !st) return std::unexpected(std::move(st).error());
    if (auto st = budget_.charge((*pi)->size()); !st) return std::unexpected(std::move(st).error());
    auto accepted = is_automorphism(g_, **pi, context_);
    if (!accepted) return std::unexpected(std::move(accepted).error());
    return *accepted ? 1 : 0;
  }

  // Charged before every individualization, once for p and once for each vertex tried in q. With 4
  // vertices a charge is (32 + 52) · 4 + 4 = 340, so a branch over a cell of four costs 1700
  // before its recursive calls.
  AlgoStatus charge_branch(const ColorPartition& p) {
    uint64_t m = 0;
    for (const auto& cell : p.cells) m += cell.size();
    const auto estimate = state_estimate(m, 1);
    if (auto st = unit(context_); !st) return st;
    if (!estimate) {
      return std::unexpected(AlgorithmError::automorphism_state_limit_exceeded(UINT64_MAX, kStateLimit));
    }
    return budget_.charge(*estimate);
  }

  const AutomorphismGraph& g_;
  const AlgorithmExecutionContext& context_;
  StateBudget& budget_;
};

}  // namespace

// Cell (r, c) holds the number of distinct edges from r to c. Weights are compared when entries
// are merged but do not reach the matrix, so edges that differ only in weight look alike to the
// count.
AlgoResult<AutomorphismGraph> build_automorphism_graph(std::span<const UuidBytes> nodes,
                                                       std::span<const UuidTriple> edges,
                                                       bool directed,
                                                       const AlgorithmExecutionContext& context) {
  const auto& limits = context.limits();
  if (nodes.size() > limits.max_nodes) {
    return std::unexpected(AlgorithmError::node_limit_exceeded(nodes.size(), limits.max_nodes));
  }
  // This counts entries before they are merged, so an undirected edge listed at both ends uses two
  // of the allowance.
  if (edges.size() > limits.max_edges) {
    return std::unexpected(AlgorithmError::edge_limit_exceeded(edges.size(), limits.max_edges));
  }
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  SteppedCheckpoint steps(context, kStride4096);
  auto index = UuidIndex::build(nodes, "automorphism", steps);
  if (!index) return std::unexpected(std::move(index).error());
  const uint64_t n = index->size();
  // The size is checked before the allocation: 4000 vertices pass, and 4001 would need 16,008,001
  // cells and fail.
  const auto cells = checked_mul(n, n);
  if (!cells) return std::unexpected(automorphism_out_of_range("adjacency matrix size"));
  if (*cells > kMatrixCellLimit) {
    return std::unexpected(failed("automorphism adjacency matrix allocation limit exceeded: observed " +
                                  std::to_string(*cells) + ", limit " + std::to_string(kMatrixCellLimit)));
  }
  auto indexed = index_edges(*index, edges, !directed, "automorphism", steps);
  if (!indexed) return std::unexpected(std::move(indexed).error());
  AutomorphismGraph graph;
  graph.n = n;
  graph.directed = directed;
  KW_ASSIGN_OR_RETURN(graph.matrix, automorphism_buffer<uint64_t>(*cells, 0, "adjacency matrix"));
  const auto increment = [&](uint64_t r, uint64_t c) -> AlgoStatus {
    uint64_t& cell = graph.matrix[r * n + c];
    if (cell == UINT64_MAX)
      return std::unexpected(automorphism_out_of_range("adjacency multiplicity"));
    ++cell;
    return {};
  };
  for (const auto& e : *indexed) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
    if (auto st = increment(e.source, e.target); !st) return std::unexpected(std::move(st).error());
    // An undirected edge is entered in both directions to keep the matrix symmetric, which
    // refine_coloring relies on. A loop has only its diagonal cell and must be counted there once.
    if (!directed && e.source != e.target) {
      if (auto st = increment(e.target, e.source); !st) return std::unexpected(std::move(st).error());
    }
  }
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  return graph;
}

// Gives each vertex a signature of loops, outgoing and incoming multiplicity, numbers equal
// signatures alike and refines from there. An automorphism preserves all three values, so
// separating vertices by them loses no valid map.
AlgoResult<ColorPartition> initial_coloring(const AutomorphismGraph& g,
                                            const AlgorithmExecutionContext& context) {
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  SteppedCheckpoint steps(context, kStride4096);
  const uint64_t n = g.n;
  using Signature = std::array<uint64_t, 3>;
  KW_ASSIGN_OR_RETURN(auto signature,
                      automorphism_buffer<Signature>(n, Signature{}, "initial signatures"));
  for (uint64_t v = 0; v < n; ++v) {
    uint64_t out = 0;
    uint64_t in = 0;
    for (uint64_t w = 0; w < n; ++w) {
      if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
      // A sum too large for 64 bits stays at the greatest value instead of failing. That can only
      // put more vertices in one class, not separate vertices that belong together.
      out = saturating_add(out, g.matrix[v * n + w]);
      in = saturating_add(in, g.matrix[w * n + v]);
    }
    const uint64_t loop = g.matrix[v * n + v];
    // A loop stands once on the diagonal but has two ends at its vertex, so it is added again: one
    // loop and one ordinary edge give 2 + 1 = 3. Both directions get the same total.
    if (!g.directed) out = in = saturating_add(out, loop);
    signature[v] = {loop, out, in};
  }
  auto colors = canonical_colors(
      n, [&](uint64_t a, uint64_t b) { return signature[a] < signature[b]; },
      [&](uint64_t a, uint64_t b) { return signature[a] == signature[b]; });
  if (!colors) return std::unexpected(std::move(colors).error());
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  return refine_coloring(g, std::move(*colors), context, steps);
}

// Gives one vertex a colour of its own and refines again, so the choice spreads to its neighbours.
// The given partition is left untouched because the search reuses it for the next candidate.
AlgoResult<ColorPartition> individualize_vertex(const AutomorphismGraph& g,
                                                const ColorPartition& partition, uint64_t vertex,
                                                const AlgorithmExecutionContext& context) {
  // Requiring a vertex below n also rejects an empty graph, so max_element has at least one colour
  // to look at.
  if (partition.colors.size() != g.n || vertex >= g.n) {
    return std::unexpected(failed("automorphism individualization does not match graph"));
  }
  KW_ASSIGN_OR_RETURN(auto colors,
                      copied_buffer(partition.colors, "automorphism individualized colors"));
  const uint64_t largest = *std::ranges::max_element(colors);
  if (largest == UINT64_MAX)
    return std::unexpected(automorphism_out_of_range("individualized color"));
  colors[vertex] = largest + 1;
  SteppedCheckpoint steps(context, kStride4096);
  return refine_coloring(g, std::move(colors), context, steps);
}

// A map of the wrong length, with a value out of range or with a repeated value gives false, not
// an error. The empty map of an empty graph is accepted, which is why that graph has a count of 1.
AlgoResult<bool> is_automorphism(const AutomorphismGraph& g, std::span<const uint64_t> map,
                                 const AlgorithmExecutionContext& context) {
  const uint64_t n = g.n;
  if (map.size() != n) return false;
  if (n == 0) return true;
  SteppedCheckpoint steps(context, kStride4096);
  KW_ASSIGN_OR_RETURN(auto seen, automorphism_buffer<uint8_t>(n, 0, "permutation membership"));
  for (uint64_t i = 0; i < n; ++i) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
    // This must finish before the matrix is compared, because the mapped values are used there as
    // row and column numbers.
    if (map[i] >= n || seen[map[i]]) return false;
    seen[map[i]] = 1;
  }
  // Compares every ordered pair, the diagonal included, so loops and both edge directions have to
  // match.
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t j = 0; j < n; ++j) {
      if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
      if (g.matrix[i * n + j] != g.matrix[map[i] * n + map[j]]) return false;
    }
  }
  return true;
}

// Pairs the starting partition with itself. Every automorphism keeps those colours, so the maps
// found this way are all of them.
AlgoResult<uint64_t> count_graph_automorphisms(const AutomorphismGraph& g,
                                               const AlgorithmExecutionContext& context) {
  const auto estimate = state_estimate(g.n, 5);
  if (auto st = unit(context); !st) return std::unexpected(std::move(st).error());
  if (!estimate) {
    return std::unexpected(AlgorithmError::automorphism_state_limit_exceeded(UINT64_MAX, kStateLimit));
  }
  if (*estimate > kStateLimit) {
    return std::unexpected(AlgorithmError::automorphism_state_limit_exceeded(*estimate, kStateLimit));
  }
  // The estimate counts as spent from the start: 100 vertices use 2,130,500 and leave 13,869,500
  // for the search.
  StateBudget budget(*estimate);
  auto start = initial_coloring(g, context);
  if (!start) return std::unexpected(std::move(start).error());
  Search search(g, context, budget);
  return search.between(*start, *start, 0);
}

AlgorithmCapability CountAutomorphismsObject::capability() const {
  return analyze_capability(analyze_index::kCountAutomorphisms);
}

AlgoResult<AlgorithmOutput> CountAutomorphismsObject::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  // The single output row is checked against the limit first, so a refused result costs no
  // collection or search.
  if (auto st = check_fixed_rows(context, 1); !st) return std::unexpected(std::move(st).error());
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  auto graph = collect_uuid_graph(projection, context, "automorphism");
  if (!graph) return std::unexpected(std::move(graph).error());
  auto built = build_automorphism_graph(graph->nodes, graph->edges, directed_, context);
  if (!built) return std::unexpected(std::move(built).error());
  auto count = count_graph_automorphisms(*built, context);
  if (!count) return std::unexpected(std::move(count).error());
  AlgorithmOutput output = empty_output(capability().id);
  output.rows.push_back({AlgorithmValue(*count)});
  return output;
}

}  // namespace kw::algorithms
