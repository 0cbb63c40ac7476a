/*
 * Trains node2vec vectors from random walks and returns the input vectors as rows. Two matrices
 * with one row per vocabulary index are kept: input, which starts with small keyed random values,
 * and context, which starts at zero. For each pair of centre and context inside the window,
 * sgns_update runs once with label 1 and then with label 0 for each drawn negative. run_node2vec
 * builds the vocabulary and walks first, since training indexes its matrices by the walk tokens.
 */
#include "algorithms/embeddings/node2vec_training.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>

#include "algorithms/embeddings/embedding_kernels.h"
#include "algorithms/embeddings/embedding_substream.h"
#include "algorithms/embeddings/libm_wrapper.h"

namespace kw::algorithms {

namespace {

using Node2vecKind = Node2vecError::Kind;

}  // namespace

void sgns_update(std::span<const float> h, std::span<float> c, std::span<float> g, float label,
                 float rate) {
  float dot = 0.0f;
  for (size_t i = 0; i < h.size(); ++i) dot += h[i] * c[i];
  // The lower clamp keeps expf's argument at 15 or below; above 15 a fixed constant replaces the
  // computed sigmoid.
  const float y = dot < -15.0f ? -15.0f : dot;
  const float sigma = y > 15.0f ? std::bit_cast<float>(0x3F7FFFFAu)
                                : 1.0f / (libm::expf(-y) + 1.0f);
  const float coef = rate * (label - sigma);
  for (size_t i = 0; i < h.size(); ++i) {
    // g must take the old c[i] before the next line changes it. With h = 1, c = 0, label 1 and
    // rate 0.5, sigma is 0.5 and coef 0.25, so g gains 0 while c becomes 0.25.
    g[i] = g[i] + coef * c[i];
    c[i] = c[i] + coef * h[i];
  }
}

Node2vecResult<std::vector<EmbeddingRow>> train_node2vec(const AlgorithmProjection& projection,
                                                         const Node2vecVocabulary& vocabulary,
                                                         const Node2vecWalks& walks,
                                                         const Node2VecOptions& options,
                                                         const EmbeddingBudget& budget) {
  const uint64_t v = vocabulary.positions.size();
  const uint64_t d = options.dimensions;
  std::vector<float> input;
  std::vector<float> context;
  std::vector<double> powers;
  try {
    input.resize(v * d);
    context.assign(v * d, 0.0f);
    powers.resize(v);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Node2vecError::plain(Node2vecKind::kWalkAllocationFailed));
  }
  // Scales the start values by dimension: with d = 128 and x = 0.75 the component is 0.5 * 0.5 /
  // 128 = 0.001953125.
  const double scale = 0.5 / static_cast<double>(d);
  const SubstreamKey init_prefix("node2vec", "node2vec-init-input", options.seed);
  for (uint64_t i = 0; i < v; ++i) {
    SubstreamKey node_key = init_prefix;
    node_key.identifier(projection.node_uuids[vocabulary.positions[i]]);
    for (uint64_t c = 0; c < d; ++c) {
      SubstreamKey key = node_key;
      key.unsigned_value(c);
      const double x = unit_f64(first_draw(key.seed()));
      input[i * d + c] = static_cast<float>((2.0 * x - 1.0) * scale);
    }
  }
  for (uint64_t i = 0; i < v; ++i) {
    // The power 0.75 flattens the counts used as negative weights: 16 occurrences weigh 8, not 16
    // times a single one.
    powers[i] = libm::pow(static_cast<double>(walks.counts[i]), 0.75);
  }
  const auto rate = static_cast<float>(options.learning_rate);
  std::vector<float> h(d);
  std::vector<float> g(d);
  const SubstreamKey negative_prefix("node2vec", "negative", options.seed);
  const uint64_t window = options.window_size;
  for (uint64_t e = 0; e < options.epochs; ++e) {
    SubstreamKey epoch_key = negative_prefix;
    epoch_key.unsigned_value(e);
    for (uint64_t i = 0; i < walks.walk_count(); ++i) {
      const uint64_t begin = walks.offsets[i];
      const uint64_t m = walks.offsets[i + 1] - begin;
      const uint32_t* walk = walks.tokens.data() + begin;
      SubstreamKey walk_key = epoch_key;
      // Walks are stored in blocks of walks_per_node for each start node, so the remainder is the
      // walk's number within its block: with 10 per node, walk 23 is number 3 of the third node.
      // The first token is the start node, and each generated walk has one.
      walk_key.identifier(projection.node_uuids[vocabulary.positions[walk[0]]])
          .unsigned_value(i % options.walks_per_node);
      for (uint64_t l = 0; l < m; ++l) {
        // The test avoids unsigned wrap near the start of the walk. With window 2, m = 6 and l =
        // 1, k takes 0, 2 and 3.
        const uint64_t from = l > window ? l - window : 0;
        const uint64_t to = std::min(m, l + window + 1 < l ? m : l + window + 1);
        for (uint64_t k = from; k < to; ++k) {
          if (k == l) continue;
          if (auto ok = budget.step(); !ok) return node2vec_wrap(ok.error());
          const uint64_t centre = walk[l];
          const uint64_t ctx = walk[k];
          // h is a snapshot of the centre row. The positive and all negative updates of this pair
          // read it unchanged, and their changes gather in g until the end of the pair.
          std::copy_n(input.data() + centre * d, d, h.begin());
          std::fill(g.begin(), g.end(), 0.0f);
          sgns_update(h, {context.data() + ctx * d, d}, g, 1.0f, rate);
          if (auto ok = budget.step(); !ok) return node2vec_wrap(ok.error());
          // The negatives' weights depend only on the context node: one total per pair.
          double total = -0.0;
          // The context node gets weight 0 so that it cannot serve as its own negative. Terms are
          // added in the same order as in the search below.
          for (uint64_t u = 0; u < v; ++u) total += u == ctx ? 0.0 : powers[u];
          if (!std::isfinite(total)) {
            return std::unexpected(Node2vecError::plain(Node2vecKind::kNonFiniteMass));
          }
          SubstreamKey pair_key = walk_key;
          pair_key.unsigned_value(l).unsigned_value(k);
          // A zero total means that no other node has weight, as in a vocabulary of one node; the
          // pair then trains on its positive alone.
          for (uint64_t n = 0; n < options.negative_samples && total != 0.0; ++n) {
            SubstreamKey key = pair_key;
            key.unsigned_value(n);
            const double target = total * unit_f64(first_draw(key.seed()));
            double running = 0.0;
            std::optional<uint64_t> negative;
            for (uint64_t u = 0; u < v; ++u) {
              running += u == ctx ? 0.0 : powers[u];
              // Picks the first node whose running sum passes the target. The strict comparison
              // skips nodes of zero weight: with weights 1, 0, 3 and target 1, the third is
              // chosen.
              if (running > target) {
                negative = u;
                break;
              }
            }
            // If no sum passes the target, the remaining negatives of this pair are dropped, but g
            // is still applied.
            if (!negative) break;
            sgns_update(h, {context.data() + *negative * d, d}, g, 0.0f, rate);
            if (auto ok = budget.step(); !ok) return node2vec_wrap(ok.error());
          }
          float* target_row = input.data() + centre * d;
          for (uint64_t c = 0; c < d; ++c) target_row[c] = target_row[c] + g[c];
        }
      }
    }
  }
  if (auto ok = budget.check_cancelled(); !ok) return node2vec_wrap(ok.error());
  std::vector<UuidBytes> record_uuids;
  record_uuids.reserve(v);
  for (uint64_t i = 0; i < v; ++i) {
    // Row i of input belongs to vocabulary index i, so the UUIDs must be collected in that order.
    record_uuids.push_back(projection.node_uuids[vocabulary.positions[i]]);
  }
  return node2vec_embedding_rows(record_uuids, {input.data(), v * d}, d);
}

Node2vecResult<std::vector<EmbeddingRow>> run_node2vec(const AlgorithmProjection& projection,
                                                       const Node2VecOptions& options,
                                                       const EmbeddingBudget& budget) {
  const Node2vecVocabulary vocabulary = node2vec_vocabulary(projection);
  auto walks = generate_node2vec_walks(projection, vocabulary, options, budget);
  if (!walks) return std::unexpected(walks.error());
  return train_node2vec(projection, vocabulary, *walks, options, budget);
}

}  // namespace kw::algorithms
