/*
 * Trains layer weights on pairs taken from random walks, then turns the weights into one embedding
 * row per node. For each pair, training samples a computation tree for the center, the positive
 * partner and the negatives, runs them forward, and gathers all their gradients in one buffer
 * before Adam changes the weights. That order matters, because the center's cached forward values
 * hold only while the weights stay fixed. Weights, moments and decay powers carry over from pair
 * to pair and from epoch to epoch. Inference replaces the sampled trees with the full neighbor
 * lists. Failures, including exhausted budget and cancellation, return at once as a
 * GraphSageError.
 */
#include "algorithms/embeddings/graphsage_model.h"

#include <algorithm>
#include <cmath>

#include "algorithms/embeddings/embedding_substream.h"
#include "algorithms/embeddings/libm_wrapper.h"

namespace kw::algorithms {

namespace {

using GraphSageKind = GraphSageError::Kind;

// One tree's evaluation against fixed weights, with its optional forward cache.
class TreeEvaluation final {
 public:
  // The tree, graph and weights are borrowed, so they must outlive this object, and the weights
  // must not change while cached values are in use. The cache has one slot per tree node and
  // depth: with 2 layers, node 1 at depth 2 sits in slot 1 * 3 + 2 = 5.
  TreeEvaluation(const GraphSageTree& tree, const GraphSageGraph& graph,
                 const std::vector<GraphSageLayer>& weights, bool cache)
      : tree_(tree), graph_(graph), weights_(weights), cache_(cache) {
    if (cache_) memo_.resize(tree.size() * (weights.size() + 1));
  }

  // Returns h(x, d), recursing through compute and input down to the raw features at depth 0.
  GraphSageResult<std::vector<double>> forward(uint32_t x, uint64_t d) {
    if (d == 0) return graph_.nodes[tree_[x].node].features;
    if (cache_) {
      // The reference survives the recursion in compute because memo_ is never resized after
      // construction and deeper calls use smaller d. A failed value is not stored.
      auto& slot = memo_[x * (weights_.size() + 1) + d];
      if (slot) return *slot;
      auto value = compute(x, d);
      if (value) slot = *value;
      return value;
    }
    return compute(x, d);
  }

  // g is the loss gradient with respect to h(x, d). The method rebuilds the layer's input, carries
  // g back through normalization, ReLU and the weights, adds to gradients, then recurses into x
  // itself and its children at d - 1.
  GraphSageResult<void> backward(uint32_t x, uint64_t d, const std::vector<double>& g,
                                 std::vector<GraphSageLayer>& gradients) {
    // Depth 0 is the input features, which are not trained.
    if (d == 0) return {};
    const GraphSageLayer& layer = weights_[d - 1];
    auto z = input(x, d);
    if (!z) return std::unexpected(z.error());
    const uint64_t rows = layer.rows;
    const uint64_t cols = layer.cols;
    std::vector<double> pre(rows);
    for (uint64_t r = 0; r < rows; ++r) {
      // Starting from -0.0 lets the first addition return its term exactly, even when that term is
      // a negative zero.
      double sum = -0.0;
      for (uint64_t c = 0; c < cols; ++c) sum += layer.values[r * cols + c] * (*z)[c];
      pre[r] = sum;
    }
    std::vector<double> rel(rows);
    for (uint64_t r = 0; r < rows; ++r) rel[r] = pre[r] > 0.0 ? pre[r] : 0.0;
    auto y = normalize_graphsage_vector(rel);
    if (!y) return std::unexpected(y.error());
    double big_r = 0.0;
    for (double v : rel) big_r += v * v;
    std::vector<double> delta(rows, 0.0);
    // When ReLU zeroed the whole row vector there is no length to divide by, so delta stays zero
    // and nothing flows back.
    if (big_r > 0.0) {
      double dot = -0.0;
      const size_t shorter = std::min(y->size(), g.size());
      for (size_t i = 0; i < shorter; ++i) dot += (*y)[i] * g[i];
      const double root = libm::sqrt(big_r);
      for (uint64_t r = 0; r < rows; ++r) {
        // Derivative of v / |v|, masked by ReLU: the part of g along y is removed and the rest is
        // divided by the length. For rel = (3, 4) and g = (1, 0), y is (0.6, 0.8), dot is 0.6 and
        // delta is (0.128, -0.096).
        if (pre[r] > 0.0) delta[r] = (g[r] - (*y)[r] * dot) / root;
      }
    }
    std::vector<double> gz(cols, 0.0);
    auto& grad = gradients[d - 1].values;
    for (uint64_t r = 0; r < rows; ++r) {
      for (uint64_t c = 0; c < cols; ++c) {
        // Added rather than assigned, since the same layer is applied at many tree nodes and in
        // several trees of one pair.
        grad[r * cols + c] += (*z)[c] * delta[r];
        gz[c] += layer.values[r * cols + c] * delta[r];
      }
    }
    // The columns mirror the layout made by input: the first half belongs to x's own value, the
    // second to the mean of its children.
    const uint64_t half = cols / 2;
    if (auto ok = backward(x, d - 1, std::vector<double>(gz.begin(), gz.begin() + half),
                           gradients);
        !ok) {
      return ok;
    }
    const auto& children = tree_[x].children;
    if (!children.empty()) {
      // A mean over n children passes 1 / n of its gradient to each. Without children the mean was
      // a constant zero, so that half is dropped.
      const double inverse = 1.0 / static_cast<double>(children.size());
      std::vector<double> gm(gz.begin() + half, gz.end());
      for (double& v : gm) v *= inverse;
      for (uint32_t child : children) {
        if (auto ok = backward(child, d - 1, gm, gradients); !ok) return ok;
      }
    }
    return {};
  }

 private:
  // z = h(x, d - 1) followed by the mean of the children's h(c, d - 1).
  GraphSageResult<std::vector<double>> input(uint32_t x, uint64_t d) {
    auto s = forward(x, d - 1);
    if (!s) return s;
    // A node without children keeps this zero vector, so the joined input still has twice the
    // width the layer expects.
    std::vector<double> a(s->size(), 0.0);
    const auto& children = tree_[x].children;
    for (uint32_t child : children) {
      auto h = forward(child, d - 1);
      if (!h) return h;
      const size_t shorter = std::min(a.size(), h->size());
      for (size_t i = 0; i < shorter; ++i) a[i] += (*h)[i];
    }
    if (!children.empty() && !s->empty()) {
      for (double& v : a) v /= static_cast<double>(children.size());
    }
    std::vector<double> z = std::move(*s);
    z.insert(z.end(), a.begin(), a.end());
    // A width mismatch has to stop here, because the callers index z by the layer's column count.
    if (z.size() != weights_[d - 1].cols)
      return graphsage_failure(GraphSageKind::kInconsistentFeatureShape);
    return z;
  }

  // Applies layer d - 1 to the joined input, then ReLU and normalization; d must be at least 1.
  GraphSageResult<std::vector<double>> compute(uint32_t x, uint64_t d) {
    auto z = input(x, d);
    if (!z) return z;
    const GraphSageLayer& layer = weights_[d - 1];
    std::vector<double> y(layer.rows);
    for (uint64_t r = 0; r < layer.rows; ++r) {
      double sum = 0.0;
      for (uint64_t c = 0; c < layer.cols; ++c) {
        sum += layer.values[r * layer.cols + c] * (*z)[c];
        // Tested before ReLU, whose comparison would turn NaN or negative infinity into an
        // ordinary 0.0.
        if (!std::isfinite(sum)) return graphsage_failure(GraphSageKind::kNonFiniteValue);
      }
      y[r] = sum > 0.0 ? sum : 0.0;
    }
    return normalize_graphsage_vector(std::move(y));
  }

  const GraphSageTree& tree_;
  const GraphSageGraph& graph_;
  const std::vector<GraphSageLayer>& weights_;
  bool cache_;
  // An empty optional means not computed yet, which an empty vector could not express.
  std::vector<std::optional<std::vector<double>>> memo_;
};

// Copies the shapes but not the values; it supplies both the Adam moments and the fresh gradient
// buffer of each pair.
std::vector<GraphSageLayer> zero_layers(const std::vector<GraphSageLayer>& shape) {
  std::vector<GraphSageLayer> out;
  for (const auto& l : shape) {
    out.push_back({std::vector<double>(l.values.size(), 0.0), l.rows, l.cols});
  }
  return out;
}

// weights is a reference to the vector being trained, so a pair sees the updates of the pairs
// before it. pair restarts at 0 in each epoch and, together with epoch, keys the sampling.
struct PairContext {
  const GraphSageGraph& graph;
  const GraphSageOptions& options;
  const std::vector<GraphSageLayer>& weights;
  const EmbeddingBudget& budget;
  GraphSageSettings settings;
  uint64_t epoch = 0;
  uint64_t pair = 0;
};

// Scores one partner against the center embedding zc and adds the logistic loss gradients. The
// partner's tree is propagated back here, while the center's share is only collected in gc for one
// later pass.
GraphSageResult<void> score_pair(const PairContext& ctx, uint64_t partner,
                                 const std::string& key, bool positive,
                                 const std::vector<double>& zc, std::vector<double>& gc,
                                 std::vector<GraphSageLayer>& gradients) {
  auto tree = build_computation_tree(ctx.graph, partner, ctx.options, ctx.epoch, ctx.pair, key,
                                     ctx.budget);
  if (!tree) return std::unexpected(tree.error());
  TreeEvaluation eval(*tree, ctx.graph, ctx.weights, ctx.settings.forward_cache);
  auto zx = eval.forward(0, ctx.options.layers);
  if (!zx) return std::unexpected(zx.error());
  if (zx->size() != zc.size()) return graphsage_failure(GraphSageKind::kInconsistentFeatureShape);
  double t = 0.0;
  for (size_t i = 0; i < zc.size(); ++i) {
    t += zc[i] * (*zx)[i];
    if (!std::isfinite(t)) return graphsage_failure(GraphSageKind::kNonFiniteValue);
  }
  double sigma = 0.0;
  // Both forms equal the sigmoid; the sign test keeps the argument of exp at or below zero so it
  // cannot overflow. At t = 800 the second form would give infinity over infinity.
  if (t >= 0.0) {
    sigma = 1.0 / (libm::exp(-t) + 1.0);
  } else {
    const double e = libm::exp(t);
    sigma = e / (e + 1.0);
  }
  // Derivative of the loss by t: sigma - 1 for -log(sigma), sigma for -log(1 - sigma). At t = 0
  // this is -0.5 for a positive and 0.5 for a negative, pulling the first closer and pushing the
  // second away.
  const double coefficient = positive ? sigma - 1.0 : sigma;
  for (size_t i = 0; i < zc.size(); ++i) gc[i] += (*zx)[i] * coefficient;
  std::vector<double> upstream(zc.size());
  for (size_t i = 0; i < zc.size(); ++i) upstream[i] = zc[i] * coefficient;
  return eval.backward(0, ctx.options.layers, upstream, gradients);
}

// Work equal to the limit still passes; the gate fails once it has been exceeded.
GraphSageResult<void> pair_gate(const EmbeddingBudget& budget) {
  if (auto ok = budget.check_cancelled(); !ok) return graphsage_wrap(ok.error());
  if (budget.work_used() > budget.work_limit()) {
    return graphsage_wrap(
        EmbeddingError::work_limit_exceeded(budget.work_used(), budget.work_limit()));
  }
  return {};
}

}  // namespace

// Scales v to unit length, e.g. (3, 4) to (0.6, 0.8). A zero vector comes back unchanged, and a
// sum of squares that overflows is an error even if the entries themselves are finite.
GraphSageResult<std::vector<double>> normalize_graphsage_vector(std::vector<double> v) {
  double q = 0.0;
  for (double x : v) {
    q += x * x;
    if (!std::isfinite(q)) return graphsage_failure(GraphSageKind::kNonFiniteValue);
  }
  if (q != 0.0) {
    const double root = libm::sqrt(q);
    for (double& x : v) x /= root;
  }
  return v;
}

GraphSageResult<std::vector<EmbeddingRow>> run_graphsage(const GraphSageGraph& graph,
                                                         const GraphSageOptions& options,
                                                         const EmbeddingBudget& budget,
                                                         GraphSageSettings settings) {
  if (auto ok = check_graphsage_options(options); !ok) return std::unexpected(ok.error());
  const uint64_t n = graph.nodes.size();
  if (n == 0) return graphsage_failure(GraphSageKind::kNoPositivePair);
  uint64_t entries = 0;
  for (const auto& list : graph.neighbors) {
    if (__builtin_add_overflow(entries, static_cast<uint64_t>(list.size()), &entries)) {
      return graphsage_failure(GraphSageKind::kProjectionTooLarge);
    }
  }
  {
    // Checked before the weights are allocated, so an oversized run fails early.
    auto estimate = estimate_graphsage_run(n, entries, graph.feature_width, options, 0);
    if (!estimate) return std::unexpected(estimate.error());
    if (auto ok = budget.check(*estimate); !ok) return graphsage_wrap(ok.error());
  }
  const auto widths = graphsage_layer_widths(options);
  std::vector<GraphSageLayer> weights;
  for (uint64_t k = 0; k < options.layers; ++k) {
    // Input is a node's own value joined with the neighbor mean, hence twice the previous width: 3
    // features and 4 outputs give a 4 by 6 layer with 24 cells.
    const uint64_t in = k == 0 ? graph.feature_width : widths[k - 1];
    const uint64_t rows = widths[k];
    uint64_t cols = 0, sum = 0, cells = 0;
    if (in >= (uint64_t{1} << 63) || __builtin_mul_overflow(in, uint64_t{2}, &cols) ||
        __builtin_add_overflow(rows, cols, &sum) || __builtin_mul_overflow(rows, cols, &cells)) {
      return graphsage_failure(GraphSageKind::kProjectionTooLarge);
    }
    GraphSageLayer layer{std::vector<double>(cells), rows, cols};
    // Xavier uniform bound from inputs plus outputs: for 4 rows and 6 columns, sqrt(6 / 10), about
    // 0.775.
    const double limit = libm::sqrt(6.0 / static_cast<double>(sum));
    for (uint64_t r = 0; r < rows; ++r) {
      for (uint64_t c = 0; c < cols; ++c) {
        // Each cell has a key of its own, so its starting value depends on seed and position, not
        // on the order of the loops.
        SubstreamKey key("graphsage", "graphsage-xavier", options.seed);
        key.unsigned_value(k).unsigned_value(r).unsigned_value(c);
        const double u = unit_f64(first_draw(key.seed()));
        layer.values[r * cols + c] = (2.0 * u - 1.0) * limit;
      }
    }
    weights.push_back(std::move(layer));
  }
  auto first_moments = zero_layers(weights);
  auto second_moments = zero_layers(weights);

  const SubstreamKey walk_prefix("graphsage", "positive-walk", options.seed);
  // The draw depends on start node, walk and step but not on the epoch, so the counting pass and
  // every epoch retrace the same walks. The prefix is copied because adding values changes the
  // key. cur must have neighbors; both callers test that first.
  const auto walk_step = [&](uint64_t v, uint64_t w, uint64_t s, uint64_t cur) {
    SubstreamKey key = walk_prefix;
    key.identifier(graph.nodes[v].uuid).unsigned_value(w).unsigned_value(s);
    EmbeddingSubstream stream(key.seed());
    return graph.neighbors[cur][stream.bounded_index(graph.neighbors[cur].size())].neighbor;
  };
  // A dry run over all walks, up to 50 * 5 = 250 pairs per start node, which charges the budget
  // and finds out whether there is anything to train on.
  uint64_t pairs = 0;
  for (uint64_t v = 0; v < n; ++v) {
    for (uint64_t w = 0; w < 50; ++w) {
      uint64_t cur = v;
      for (uint64_t s = 0; s < 5; ++s) {
        if (auto ok = budget.step(); !ok) return graphsage_wrap(ok.error());
        if (graph.neighbors[cur].empty()) break;
        cur = walk_step(v, w, s, cur);
        if (pairs == UINT64_MAX) return graphsage_failure(GraphSageKind::kProjectionTooLarge);
        ++pairs;
      }
    }
  }
  if (pairs == 0) return graphsage_failure(GraphSageKind::kNoPositivePair);

  // Negatives are drawn in proportion to neighbor count to the power 0.75, and isolated nodes are
  // left out. Counts of 1 and 16 give weights 1 and 8, so shares of 1/9 and 8/9.
  std::vector<std::pair<uint64_t, double>> distribution;
  double total = -0.0;
  for (uint64_t v = 0; v < n; ++v) {
    if (graph.neighbors[v].empty()) continue;
    distribution.emplace_back(v, libm::pow(static_cast<double>(graph.neighbors[v].size()), 0.75));
  }
  for (const auto& [node, weight] : distribution) total += weight;
  if (!std::isfinite(total) || !(total > 0.0))
    return graphsage_failure(GraphSageKind::kNoPositivePair);
  for (auto& [node, weight] : distribution) weight /= total;

  // Running powers of the Adam decay rates. They live outside the epoch loop because the moments
  // they correct do too.
  double p1 = 1.0;
  double p2 = 1.0;
  const std::string center_key = graphsage_role_key("center");
  const std::string positive_key = graphsage_role_key("positive");
  for (uint64_t e = 0; e < options.epochs; ++e) {
    if (auto ok = budget.context().checkpoint(); !ok) {
      return graphsage_wrap(EmbeddingError::algorithm(ok.error()));
    }
    PairContext ctx{graph, options, weights, budget, settings, e, 0};
    for (uint64_t v = 0; v < n; ++v) {
      for (uint64_t w = 0; w < 50; ++w) {
        uint64_t cur = v;
        for (uint64_t s = 0; s < 5; ++s) {
          if (graph.neighbors[cur].empty()) break;
          // The center stays at the walk's start v while x moves on, so one walk pairs v with up
          // to five visited nodes.
          const uint64_t x = walk_step(v, w, s, cur);
          cur = x;
          if (auto ok = pair_gate(budget); !ok) return std::unexpected(ok.error());
          auto center = build_computation_tree(graph, v, options, e, ctx.pair, center_key, budget);
          if (!center) return std::unexpected(center.error());
          // Lives until the center's backward pass below, which can then reuse the cached forward
          // values.
          TreeEvaluation center_eval(*center, graph, weights, settings.forward_cache);
          auto zc = center_eval.forward(0, options.layers);
          if (!zc) return std::unexpected(zc.error());
          std::vector<double> gc(options.dimensions, 0.0);
          auto gradients = zero_layers(weights);
          if (auto ok = score_pair(ctx, x, positive_key, true, *zc, gc, gradients); !ok) {
            return std::unexpected(ok.error());
          }
          SubstreamKey negative_prefix("graphsage", "graphsage-negative", options.seed);
          negative_prefix.unsigned_value(e).unsigned_value(ctx.pair);
          for (uint64_t j = 0; j < options.negative_samples; ++j) {
            SubstreamKey key = negative_prefix;
            key.unsigned_value(j);
            const double u = unit_f64(first_draw(key.seed()));
            // Picks the first node whose cumulative share exceeds u: with shares 1/9 and 8/9, u =
            // 0.5 selects the second. The last node is the fallback if rounding leaves the final
            // sum at or below u.
            uint64_t negative = distribution.back().first;
            double running = 0.0;
            for (const auto& [node, weight] : distribution) {
              running += weight;
              if (running > u) {
                negative = node;
                break;
              }
            }
            if (auto ok = score_pair(ctx, negative, graphsage_negative_key(j), false, *zc, gc,
                                     gradients);
                !ok) {
              return std::unexpected(ok.error());
            }
          }
          // One pass is enough for the center, because gc already sums the contributions of the
          // positive and all negatives.
          if (auto ok = center_eval.backward(0, options.layers, gc, gradients); !ok) {
            return std::unexpected(ok.error());
          }
          // Tested again after the tree work, before any weight is touched.
          if (auto ok = pair_gate(budget); !ok) return std::unexpected(ok.error());
          p1 = p1 * 0.9;
          p2 = p2 * 0.999;
          // Bias correction for moments that start at zero. On the first pair c1 is about 0.1 and
          // m1 about 0.1 times the gradient, so their quotient is the gradient itself.
          const double c1 = 1.0 - p1;
          const double c2 = 1.0 - p2;
          for (uint64_t k = 0; k < options.layers; ++k) {
            auto& wt = weights[k].values;
            auto& m1 = first_moments[k].values;
            auto& m2 = second_moments[k].values;
            const auto& gr = gradients[k].values;
            for (size_t i = 0; i < wt.size(); ++i) {
              if (auto ok = budget.step(); !ok) return graphsage_wrap(ok.error());
              if (!std::isfinite(gr[i])) return graphsage_failure(GraphSageKind::kNonFiniteValue);
              m1[i] = gr[i] * 0.09999999999999998 + m1[i] * 0.9;
              m2[i] = m2[i] * 0.999 + (gr[i] * 0.0010000000000000009) * gr[i];
              // The 1e-8 keeps the divisor above zero when a weight has had no gradient so far;
              // its step is then 0.
              const double updated =
                  wt[i] - (m1[i] / c1) * options.learning_rate / (libm::sqrt(m2[i] / c2) + 1e-8);
              if (!std::isfinite(updated)) return graphsage_failure(GraphSageKind::kNonFiniteValue);
              wt[i] = updated;
            }
          }
          if (ctx.pair == UINT64_MAX) return graphsage_failure(GraphSageKind::kProjectionTooLarge);
          ++ctx.pair;
        }
      }
    }
  }
  return infer_graphsage_embeddings(graph, weights, budget);
}

// Computes one layer for all nodes before starting the next, averaging complete neighbor lists, so
// no sampling is involved. Rows come out in the order of graph.nodes.
GraphSageResult<std::vector<EmbeddingRow>> infer_graphsage_embeddings(
    const GraphSageGraph& graph, const std::vector<GraphSageLayer>& weights,
    const EmbeddingBudget& budget) {
  const uint64_t n = graph.nodes.size();
  std::vector<std::vector<double>> h(n);
  for (uint64_t x = 0; x < n; ++x) h[x] = graph.nodes[x].features;
  for (const auto& layer : weights) {
    // Results go to a separate vector so that neighbors are read at the previous layer's values,
    // whatever the node order.
    std::vector<std::vector<double>> next(n);
    for (uint64_t x = 0; x < n; ++x) {
      // Neighbor values are indexed up to this node's width, so all nodes must have features of
      // equal length.
      const size_t width = h[x].size();
      std::vector<double> a(width, 0.0);
      const auto& list = graph.neighbors[x];
      for (const auto& entry : list) {
        for (size_t i = 0; i < width; ++i) {
          if (auto ok = budget.step(); !ok) return graphsage_wrap(ok.error());
          a[i] += h[entry.neighbor][i];
        }
      }
      // An isolated node keeps a zero mean, as a childless tree node does in training.
      if (!list.empty()) {
        for (double& v : a) v /= static_cast<double>(list.size());
      }
      std::vector<double> z = h[x];
      z.insert(z.end(), a.begin(), a.end());
      std::vector<double> y(layer.rows, 0.0);
      const size_t shorter = std::min<size_t>(z.size(), layer.cols);
      for (uint64_t r = 0; r < layer.rows; ++r) {
        for (size_t i = 0; i < shorter; ++i) {
          if (auto ok = budget.step(); !ok) return graphsage_wrap(ok.error());
          y[r] += layer.values[r * layer.cols + i] * z[i];
        }
        // The negated comparison maps NaN to 0.0 along with zero and negative sums.
        if (!(y[r] > 0.0)) y[r] = 0.0;
      }
      auto normal = normalize_graphsage_vector(std::move(y));
      if (!normal) return std::unexpected(normal.error());
      if (auto ok = budget.check_cancelled(); !ok) return graphsage_wrap(ok.error());
      if (auto ok = budget.charge(layer.rows); !ok) return graphsage_wrap(ok.error());
      next[x] = std::move(*normal);
    }
    h = std::move(next);
  }
  if (auto ok = budget.check_cancelled(); !ok) return graphsage_wrap(ok.error());
  std::vector<EmbeddingRow> rows;
  rows.reserve(n);
  for (uint64_t x = 0; x < n; ++x) {
    EmbeddingRow row{graph.nodes[x].uuid, std::vector<float>(h[x].size())};
    for (size_t i = 0; i < h[x].size(); ++i) {
      // Narrowing can turn a finite double into an infinite float, so finiteness is tested after
      // the cast. With an empty weight list these values are the raw, unnormalized features.
      const auto f = static_cast<float>(h[x][i]);
      if (!std::isfinite(f)) return graphsage_failure(GraphSageKind::kNonFiniteValue);
      row.vector[i] = f;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace kw::algorithms
