/*
 * Prepares the vocabulary and the biased random walks that node2vec trains on. node2vec_vocabulary
 * numbers the nodes by UUID, and the walks store these numbers as tokens while moving over
 * projection positions. generate_node2vec_walks first checks sizes, then sorts each node's
 * neighbours, and then draws every step in proportion to edge weight times a bias that depends on
 * the previous node. Draws are keyed by seed, start UUID, walk number and step. Failures travel
 * back as Node2vecError.
 */
#include "algorithms/embeddings/node2vec_walks.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "algorithms/embeddings/embedding_kernels.h"
#include "algorithms/embeddings/embedding_substream.h"
#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

namespace {

using Node2vecKind = Node2vecError::Kind;

std::unexpected<Node2vecError> node2vec_failure(Node2vecKind kind) {
  return std::unexpected(Node2vecError::plain(kind));
}

// Linear scan that needs no sorted copy; node2vec_transition_mass uses it, while walk generation
// uses NeighbourSets.
bool has_neighbour(const AlgorithmProjection& projection, uint64_t node, uint64_t neighbour) {
  for (const auto& e : projection.neighbours_at(node)) {
    if (e.target == neighbour) return true;
  }
  return false;
}

// Each node's neighbour positions, sorted: the one-hop test of a step in logarithmic time.
struct NeighbourSets {
  std::vector<uint64_t> targets;  // row p is targets[offsets[p] .. offsets[p + 1])
  // Binary search is valid only once the node's row has been sorted, which generate_node2vec_walks
  // does before its first step.
  bool contains(const AlgorithmProjection& projection, uint64_t node, uint64_t neighbour) const {
    const auto begin = targets.begin() + static_cast<int64_t>(projection.offsets[node]);
    const auto end = targets.begin() + static_cast<int64_t>(projection.offsets[node + 1]);
    return std::binary_search(begin, end, neighbour);
  }
};

// Returning to the previous node takes precedence over the one-hop test. With p = 2 and q = 0.5,
// going back weighs 0.5, a one-hop candidate 1 and any other 2.
double bias_factor(bool one_hop, bool returning, const Node2VecOptions& options) {
  if (returning) return 1.0 / options.p;
  return one_hop ? 1.0 : 1.0 / options.q;
}

Node2vecResult<double> mass_of(const ProjectedEdge& candidate, std::optional<uint64_t> previous,
                               bool one_hop, const Node2VecOptions& options) {
  const double weight = candidate.weight;
  // The finiteness test comes first because NaN would pass the comparison with 0. A weight of zero
  // is allowed and gives the edge no share.
  if (!std::isfinite(weight) || weight < 0.0)
    return node2vec_failure(Node2vecKind::kInvalidEdgeWeight);
  // The first step of a walk has no previous node, so the plain weight counts.
  const double factor =
      previous ? bias_factor(one_hop, candidate.target == *previous, options) : 1.0;
  const double mass = weight * factor;
  // Catches a product that overflows as well as an infinite factor, such as 1 / p with p = 0.
  if (!std::isfinite(mass)) return node2vec_failure(Node2vecKind::kNonFiniteMass);
  return mass;
}

}  // namespace

Node2vecError Node2vecError::embedding(EmbeddingError error) {
  Node2vecError e(Kind::kEmbedding);
  e.inner_ = std::move(error);
  return e;
}

std::unexpected<Node2vecError> node2vec_wrap(EmbeddingError error) {
  return std::unexpected(Node2vecError::embedding(std::move(error)));
}

std::string Node2vecError::fmt() const {
  switch (kind_) {
    case Kind::kEmbedding:
      // Relies on inner_, which embedding sets along with this kind.
      return inner_->fmt();
    case Kind::kInvalidEdgeWeight:
      return "node2vec edge weight must be finite and non-negative";
    case Kind::kNonFiniteMass:
      return "node2vec transition mass must be finite";
    case Kind::kTokenCountOverflow:
      return "node2vec token count exceeds UInt64 range";
    case Kind::kNonFiniteEmbedding:
      return "node2vec training produced a non-finite embedding";
    case Kind::kWalkAllocationFailed:
      return "node2vec walk list allocation failed";
  }
  return {};
}

Node2vecVocabulary node2vec_vocabulary(const AlgorithmProjection& projection) {
  Node2vecVocabulary v;
  const uint64_t n = projection.nodes.size();
  v.positions.resize(n);
  for (uint64_t p = 0; p < n; ++p) v.positions[p] = p;
  std::sort(v.positions.begin(), v.positions.end(), [&](uint64_t a, uint64_t b) {
    if (auto c = compare_uuid(projection.node_uuids[a], projection.node_uuids[b]); c != 0) {
      return c < 0;
    }
    // Nodes with equal UUIDs are ordered by their entry in nodes, so the result does not hang on
    // how std::sort treats ties.
    return projection.nodes[a] < projection.nodes[b];
  });
  v.index_of_position.resize(n);
  // Builds the inverse mapping: positions of 2, 0, 1 give position 2 index 0, position 0 index 1
  // and position 1 index 2.
  for (uint64_t i = 0; i < n; ++i) v.index_of_position[v.positions[i]] = static_cast<uint32_t>(i);
  return v;
}

// Adds up 4 bytes per token, 8 per offset and count, and 16 per adjacency entry for the two sorted
// lists. With 2 nodes, 3 walks each, length 4 and 5 entries: 30 tokens take 120, 7 offsets 56,
// counts 16 and lists 80, together 272. Any overflow gives nullopt.
std::optional<uint64_t> node2vec_walk_bytes(uint64_t nodes, uint64_t adjacency_entries,
                                            const Node2VecOptions& options) {
  uint64_t walks = 0, length = 0, tokens = 0, token_bytes = 0, offsets = 0, counts = 0,
           lists = 0, total = 0;
  if (__builtin_mul_overflow(nodes, options.walks_per_node, &walks) ||
      __builtin_add_overflow(options.walk_length, uint64_t{1}, &length) ||
      __builtin_mul_overflow(walks, length, &tokens) ||
      __builtin_mul_overflow(tokens, uint64_t{4}, &token_bytes) ||
      __builtin_add_overflow(walks, uint64_t{1}, &offsets) ||
      __builtin_mul_overflow(offsets, uint64_t{8}, &offsets) ||
      __builtin_mul_overflow(nodes, uint64_t{8}, &counts) ||
      __builtin_mul_overflow(adjacency_entries, uint64_t{16}, &lists) ||
      __builtin_add_overflow(token_bytes, offsets, &total) ||
      __builtin_add_overflow(total, counts, &total) ||
      __builtin_add_overflow(total, lists, &total)) {
    return std::nullopt;
  }
  return total;
}

Node2vecResult<double> node2vec_transition_mass(const AlgorithmProjection& projection,
                                                std::optional<uint64_t> previous,
                                                const ProjectedEdge& candidate,
                                                const Node2VecOptions& options) {
  // The test looks for the previous node among the candidate's neighbours, not the other way
  // round; on a directed projection the two can differ.
  const bool one_hop = previous && has_neighbour(projection, candidate.target, *previous);
  return mass_of(candidate, previous, one_hop, options);
}

Node2vecResult<Node2vecWalks> generate_node2vec_walks(const AlgorithmProjection& projection,
                                                      const Node2vecVocabulary& vocabulary,
                                                      const Node2VecOptions& options,
                                                      const EmbeddingBudget& budget) {
  const uint64_t n = vocabulary.positions.size();
  uint64_t walk_count = 0;
  if (__builtin_mul_overflow(n, options.walks_per_node, &walk_count)) {
    return node2vec_failure(Node2vecKind::kTokenCountOverflow);
  }
  // The byte count itself is not used here. Its success shows that the reserve sizes below cannot
  // wrap.
  const auto bytes = node2vec_walk_bytes(n, projection.entries.size(), options);
  if (!bytes) return node2vec_wrap(EmbeddingError::resource_accounting_overflow());

  Node2vecWalks walks;
  // Candidates of every node in scan order: neighbour UUID, then edge UUID.
  std::vector<uint64_t> order(projection.entries.size());
  NeighbourSets sets;
  try {
    sets.targets.reserve(projection.entries.size());
    for (const auto& entry : projection.entries) sets.targets.push_back(entry.target);
    // This is the upper limit, since a walk may stop early.
    walks.tokens.reserve(walk_count * (options.walk_length + 1));
    walks.offsets.reserve(walk_count + 1);
    walks.counts.assign(n, 0);
    for (uint64_t i = 0; i < order.size(); ++i) order[i] = i;
  } catch (const std::bad_alloc&) {
    return node2vec_failure(Node2vecKind::kWalkAllocationFailed);
  }
  for (uint64_t p = 0; p < projection.nodes.size(); ++p) {
    // Sorting stays within each node's row, so the projection's offsets remain valid for both
    // targets and order.
    std::sort(sets.targets.begin() + static_cast<int64_t>(projection.offsets[p]),
              sets.targets.begin() + static_cast<int64_t>(projection.offsets[p + 1]));
    const auto begin = order.begin() + static_cast<int64_t>(projection.offsets[p]);
    const auto end = order.begin() + static_cast<int64_t>(projection.offsets[p + 1]);
    sort_adjacency_by_neighbor_uuid({begin, end}, projection);
  }

  // With this leading 0 and one end pushed per walk, walk i covers the tokens from offsets[i] up
  // to offsets[i + 1].
  walks.offsets.push_back(0);
  std::vector<double> masses;
  const SubstreamKey walk_prefix("node2vec", "walk", options.seed);
  for (uint64_t s = 0; s < n; ++s) {
    const uint64_t start = vocabulary.positions[s];
    SubstreamKey node_key = walk_prefix;
    node_key.identifier(projection.node_uuids[start]);
    for (uint64_t w = 0; w < options.walks_per_node; ++w) {
      if (auto ok = budget.step(); !ok) return node2vec_wrap(ok.error());
      SubstreamKey walk_key = node_key;
      walk_key.unsigned_value(w);
      const uint64_t walk_begin = walks.tokens.size();
      walks.tokens.push_back(vocabulary.index_of_position[start]);
      std::optional<uint64_t> previous;
      uint64_t current = start;
      for (uint64_t t = 0; t < options.walk_length; ++t) {
        if (auto ok = budget.step(); !ok) return node2vec_wrap(ok.error());
        const uint64_t first = projection.offsets[current];
        const uint64_t last = projection.offsets[current + 1];
        // A node without outgoing entries ends the walk early; the tokens so far are kept.
        if (first == last) break;
        masses.clear();
        double total = 0.0;
        for (uint64_t i = first; i < last; ++i) {
          const ProjectedEdge& candidate = projection.entries[order[i]];
          const bool one_hop = previous && sets.contains(projection, candidate.target, *previous);
          auto mass = mass_of(candidate, previous, one_hop, options);
          if (!mass) return std::unexpected(mass.error());
          masses.push_back(*mass);
        }
        for (double mass : masses) {
          total += mass;
          if (!std::isfinite(total)) return node2vec_failure(Node2vecKind::kNonFiniteMass);
        }
        // Also ends the walk when all weights are zero. Otherwise no sum could pass the target,
        // and the fallback would take an edge of zero mass.
        if (total == 0.0) break;
        SubstreamKey step_key = walk_key;
        step_key.unsigned_value(t);
        const double target = total * unit_f64(first_draw(step_key.seed()));
        // The last candidate is the fallback if the running sum never passes the target.
        uint64_t chosen = last - 1;
        double running = 0.0;
        for (uint64_t i = first; i < last; ++i) {
          running += masses[i - first];
          // With masses 1, 2, 1 and a draw of 0.5 the target is 2; the sums run 1, 3, so the
          // second candidate is taken.
          if (running > target) {
            chosen = i;
            break;
          }
        }
        // Must precede the move, because the next step's bias needs the node being left.
        previous = current;
        current = projection.entries[order[chosen]].target;
        walks.tokens.push_back(vocabulary.index_of_position[current]);
      }
      // Counts cover the start token and repeated visits alike; training turns them into
      // negative-sampling weights.
      for (uint64_t i = walk_begin; i < walks.tokens.size(); ++i) {
        uint64_t& count = walks.counts[walks.tokens[i]];
        if (count == UINT64_MAX) return node2vec_failure(Node2vecKind::kTokenCountOverflow);
        ++count;
      }
      walks.offsets.push_back(walks.tokens.size());
    }
  }
  return walks;
}

}  // namespace kw::algorithms
