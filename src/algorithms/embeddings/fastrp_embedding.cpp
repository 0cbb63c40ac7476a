/*
 * Computes a vector for each node from random starting vectors, optional projected features and
 * repeated averaging over weighted out-edges. The nodes are first renumbered in UUID order, and
 * the inputs, edge lists and matrix rows then use that numbering. Each round replaces the matrix x
 * with the averages of the previous round, while an accumulator collects the normalised rows,
 * scaled by the weight of the round. Weights and features are validated before they are used in
 * arithmetic, and the budget is consulted throughout so that a run can stop early with an error.
 */
#include "algorithms/embeddings/fastrp_embedding.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "algorithms/embeddings/embedding_kernels.h"
#include "algorithms/embeddings/embedding_substream.h"
#include "algorithms/embeddings/libm_wrapper.h"
#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

namespace {

using FastRpKind = FastRpError::Kind;

// Endpoints by node-list index: node UUIDs are distinct, so index order is their UUID order.
struct EdgeRecord {
  // Orders the edges of one source and identifies repeated listings of a self-loop.
  UuidBytes edge{};
  uint64_t source = 0;
  uint64_t target = 0;
  double weight = 0.0;
};

std::unexpected<FastRpError> fastrp_wrap(EmbeddingError e) {
  return std::unexpected(FastRpError::embedding(std::move(e)));
}
std::unexpected<FastRpError> fastrp_failure(FastRpKind kind) {
  return std::unexpected(FastRpError::plain(kind));
}

// Sum of squares from -0.0 in component order; unless zero, divide by its root.
void l2_normalise(std::span<double> row) {
  double sum = -0.0;
  for (double v : row) sum += v * v;
  // Negative zero compares equal to 0.0, so an empty or all-zero row returns here unchanged and no
  // division by zero occurs.
  if (sum == 0.0) return;
  // The row (3, 4) has the sum 25 and the norm 5, and becomes (0.6, 0.8).
  const double norm = libm::sqrt(sum);
  for (double& v : row) v /= norm;
}

}  // namespace

FastRpError FastRpError::embedding(EmbeddingError error) {
  FastRpError e(Kind::kEmbedding);
  e.inner_ = std::move(error);
  return e;
}

std::string FastRpError::fmt() const {
  switch (kind_) {
    case Kind::kEmbedding:
      return inner_->fmt();
    case Kind::kInvalidEdgeWeight:
      return "fastrp edge weight must be finite and non-negative";
    case Kind::kUndefinedIsolateNormalization:
      return "fastrp normalization is undefined for an isolate when beta is negative";
    case Kind::kZeroTotalStrength:
      return "fastrp total outgoing strength must be positive when beta is nonzero";
    case Kind::kInvalidFeatures:
      return "fastrp feature values must be finite and match the ordered feature properties";
    case Kind::kNonFiniteEmbedding:
      return "fastrp produced a non-finite embedding";
  }
  return {};
}

// With scale 4 the tail is 0.125: units below 0.125 give 2, units from 0.875 give -2, and the
// three quarters between give 0. With scale 1 the tail is 0.5 and no unit gives 0.
double fastrp_sparse_sign(double unit, double scale) {
  const double tail = 1.0 / (scale + scale);
  if (unit < tail) return libm::sqrt(scale);
  if (unit >= 1.0 - tail) return -libm::sqrt(scale);
  return 0.0;
}

std::expected<std::vector<EmbeddingRow>, FastRpError> run_fastrp(
    const AlgorithmProjection& projection, const FastRpOptions& options,
    const EmbeddingBudget& budget) {
  const uint64_t d = options.dimensions;
  const uint64_t n = projection.nodes.size();
  const bool undirected = !projection.directed;

  // Node list by UUID; `index_of[p]` is the index of projection position p.
  std::vector<uint64_t> order(n);
  // `order` maps index to projection position and `index_of` is its inverse. If the positions sort
  // as 2, 0, 1, then order is {2, 0, 1} and index_of is {1, 2, 0}.
  for (uint64_t p = 0; p < n; ++p) order[p] = p;
  std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
    return compare_uuid(projection.node_uuids[a], projection.node_uuids[b]) < 0;
  });
  const std::vector<FastRpNodeInput> inputs = collect_fastrp_node_inputs(projection, order);
  std::vector<uint64_t> index_of(n);
  for (uint64_t i = 0; i < n; ++i) index_of[order[i]] = i;

  // Edge list, one record per undirected self-loop however often it is listed.
  std::vector<EdgeRecord> edges;
  edges.reserve(projection.entries.size());
  {
    std::set<UuidBytes> loops;
    for (uint64_t p = 0; p < n; ++p) {
      for (const auto& entry : projection.neighbours_at(p)) {
        // A loop can be listed twice at its own node when edges are undirected, and keeping both
        // would double its weight. Other edges keep their listing at each endpoint, so they act in
        // both directions.
        if (undirected && entry.target == p && !loops.insert(entry.edge_uuid).second) continue;
        edges.push_back({entry.edge_uuid, index_of[p], index_of[entry.target], entry.weight});
      }
    }
  }
  // Floating-point sums depend on the order of their terms. Sorting fixes that order by UUID
  // instead of by the order in which the projection lists its entries.
  std::sort(edges.begin(), edges.end(), [](const EdgeRecord& a, const EdgeRecord& b) {
    if (a.source != b.source) return a.source < b.source;
    if (auto c = compare_uuid(a.edge, b.edge); c != 0) return c < 0;
    return a.target < b.target;
  });

  std::vector<std::vector<std::pair<uint64_t, double>>> out_lists(n);
  {
    std::set<UuidBytes> placed_loops;
    for (const auto& e : edges) {
      // The finiteness test catches NaN, which the comparison with 0.0 would let through. A weight
      // of zero is accepted.
      if (!std::isfinite(e.weight) || e.weight < 0.0)
        return fastrp_failure(FastRpKind::kInvalidEdgeWeight);
      if (undirected && e.source == e.target && !placed_loops.insert(e.edge).second) continue;
      out_lists[e.source].emplace_back(e.target, e.weight);
    }
  }
  // Strength is the sum of a node's outgoing weights. Starting from negative zero adds nothing to
  // the sum and still compares equal to 0.0 for a node without out-edges.
  std::vector<double> strength(n, -0.0);
  double total = -0.0;
  for (uint64_t i = 0; i < n; ++i) {
    for (const auto& [target, weight] : out_lists[i]) strength[i] += weight;
    // Finite weights can still add up to infinity, so the sums need their own test.
    if (!std::isfinite(strength[i])) return fastrp_failure(FastRpKind::kInvalidEdgeWeight);
  }
  for (uint64_t i = 0; i < n; ++i) total += strength[i];
  if (!std::isfinite(total)) return fastrp_failure(FastRpKind::kInvalidEdgeWeight);

  const double beta = options.normalization_strength;
  if (beta < 0.0) {
    for (double s : strength) {
      // This also catches a node whose out-edges all weigh 0, not just one without edges.
      if (s == 0.0) return fastrp_failure(FastRpKind::kUndefinedIsolateNormalization);
    }
  }
  // A graph without any positive weight is still accepted when beta is 0.
  if (total == 0.0 && beta != 0.0) return fastrp_failure(FastRpKind::kZeroTotalStrength);

  // Matrices are row-major: the vector of node i occupies the d values from i * d.
  std::vector<double> x(n * d, 0.0);
  // The root is at least 1 for any non-empty graph, so the lower limit matters only when n is 0.
  const double node_scale = std::max(libm::sqrt(static_cast<double>(n)), 1.0);
  const FastRpInitialContext initial{d, beta, options.seed, strength, total, node_scale, d, &budget};
  for (uint64_t i = 0; i < n; ++i) {
    if (auto ok = fastrp_initial_vector(i, inputs[i], initial, {x.data() + i * d, d}); !ok) {
      return fastrp_wrap(ok.error());
    }
  }

  const uint64_t m = options.feature_properties.size();
  if (m > 0) {
    for (const FastRpNodeInput& input : inputs) {
      // The projection below indexes features[r] for r up to m - 1, so a shorter list must be
      // refused first.
      if (input.features.size() != m) return fastrp_failure(FastRpKind::kInvalidFeatures);
      for (double v : input.features) {
        if (!std::isfinite(v)) return fastrp_failure(FastRpKind::kInvalidFeatures);
      }
    }
    const double feature_scale = std::max(libm::sqrt(static_cast<double>(m)), 1.0);
    std::vector<double> projection_matrix(m * d, 0.0);
    // The common prefix is folded once and copied per feature and per column. An entry therefore
    // depends on the seed, the property name, r and c, but not on entries drawn earlier.
    const SubstreamKey feature_prefix("fastrp", "feature-projection", options.seed);
    for (uint64_t r = 0; r < m; ++r) {
      if (auto ok = budget.check_cancelled(); !ok) return fastrp_wrap(ok.error());
      if (auto ok = budget.charge(d); !ok) return fastrp_wrap(ok.error());
      SubstreamKey feature_key = feature_prefix;
      feature_key.text(options.feature_properties[r]).unsigned_value(r);
      for (uint64_t c = 0; c < d; ++c) {
        SubstreamKey key = feature_key;
        key.unsigned_value(c);
        projection_matrix[r * d + c] =
            fastrp_sparse_sign(unit_f64(first_draw(key.seed())), feature_scale);
      }
    }
    std::vector<double> term(d);
    for (uint64_t i = 0; i < n; ++i) {
      std::fill(term.begin(), term.end(), 0.0);
      for (uint64_t r = 0; r < m; ++r) {
        const double value = inputs[i].features[r];
        for (uint64_t c = 0; c < d; ++c) term[c] += projection_matrix[r * d + c] * value;
      }
      // Normalising before scaling means feature_weight sets the length of the added term; the raw
      // feature values decide only its direction.
      l2_normalise(term);
      for (uint64_t c = 0; c < d; ++c) x[i * d + c] += options.feature_weight * term[c];
    }
  }

  std::vector<double> accumulator(n * d, 0.0);
  std::vector<double> copy(d);
  // Normalises a copy of each row, so the matrix itself goes into the next round unnormalised.
  const auto accumulate = [&](const std::vector<double>& matrix,
                              double weight) -> std::expected<void, FastRpError> {
    for (uint64_t i = 0; i < n; ++i) {
      if (auto ok = budget.check_cancelled(); !ok) return fastrp_wrap(ok.error());
      if (auto ok = budget.charge(d); !ok) return fastrp_wrap(ok.error());
      std::copy_n(matrix.data() + i * d, d, copy.begin());
      l2_normalise(copy);
      for (uint64_t k = 0; k < d; ++k) accumulator[i * d + k] += weight * copy[k];
    }
    return {};
  };
  // The first weight applies to the starting matrix, before any averaging. Reading it requires a
  // non-empty weight list.
  if (auto ok = accumulate(x, options.iteration_weights[0]); !ok) {
    return std::unexpected(ok.error());
  }
  for (size_t t = 1; t < options.iteration_weights.size(); ++t) {
    // A separate matrix lets each node read its neighbours' values from the previous round,
    // whatever order the nodes are visited in.
    std::vector<double> y(n * d, 0.0);
    for (uint64_t j = 0; j < n; ++j) {
      uint64_t units = 0;
      // The charge is one unit per edge and dimension, made before the work: 50 out-edges at d =
      // 128 cost 6400.
      if (__builtin_mul_overflow(static_cast<uint64_t>(out_lists[j].size()), d, &units)) {
        return fastrp_wrap(EmbeddingError::resource_accounting_overflow());
      }
      if (auto ok = budget.check_cancelled(); !ok) return fastrp_wrap(ok.error());
      if (auto ok = budget.charge(units); !ok) return fastrp_wrap(ok.error());
      // Avoids dividing by zero. The row stays zero, and later normalisation leaves it so.
      if (strength[j] == 0.0 || out_lists[j].empty()) continue;
      for (const auto& [target, weight] : out_lists[j]) {
        // Weights 1 and 3 give shares of 0.25 and 0.75, so the new row is a weighted mean.
        const double share = weight / strength[j];
        for (uint64_t k = 0; k < d; ++k) y[j * d + k] += share * x[target * d + k];
      }
    }
    x.swap(y);
    if (auto ok = accumulate(x, options.iteration_weights[t]); !ok) {
      return std::unexpected(ok.error());
    }
  }

  if (auto ok = budget.check_cancelled(); !ok) return fastrp_wrap(ok.error());
  std::vector<EmbeddingRow> rows;
  rows.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    if (auto ok = budget.check_cancelled(); !ok) return fastrp_wrap(ok.error());
    // Index order is UUID order, so the rows come out with ascending UUIDs.
    EmbeddingRow row{inputs[i].uuid, std::vector<float>(d)};
    for (uint64_t k = 0; k < d; ++k) {
      const double v = accumulator[i * d + k];
      const auto f = static_cast<float>(v);
      // A finite double such as 1e39 turns infinite as a float, hence the second test. NaN is
      // caught by the first.
      if (!std::isfinite(v) || std::isinf(f))
        return fastrp_failure(FastRpKind::kNonFiniteEmbedding);
      row.vector[k] = f;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace kw::algorithms
