/*
 * Computes a binary code of d bits per node and turns the final codes into embedding rows.
 * run_hashgnn checks budget, options and type labels first, then gives each node an initial code
 * with k active bits, where k comes from hashgnn_active_bits. Each iteration rebuilds the codes by
 * min-hash selection among a node's own bits and those of its neighbours, reading one buffer and
 * writing another. Random draws come from keys built from the seed, UUIDs and counters. Nodes are
 * visited and returned in UUID order, while codes are stored by projection position.
 */
#include "algorithms/embeddings/hashgnn_embedding.h"

#include <algorithm>
#include <cmath>

#include "algorithms/embeddings/embedding_kernels.h"
#include "algorithms/embeddings/embedding_substream.h"
#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

namespace {

// Takes the place of the edge UUID in a self candidate, both in its key and in its tie-break
// fields.
constexpr UuidBytes kNilUuid{};

// The values matter: on equal hashes candidate_less puts an edge candidate before a self
// candidate.
enum class CandidateKind : uint8_t { kEdge = 0, kSelf = 1 };

struct Candidate {
  uint64_t hash = 0;
  CandidateKind kind = CandidateKind::kSelf;
  UuidBytes first{};
  UuidBytes second{};
  uint64_t bit = 0;
};

// Compares the hash first and then the identifying fields, so the winner of a hash tie does not
// depend on the order in which candidates are offered.
bool candidate_less(const Candidate& a, const Candidate& b) {
  if (a.hash != b.hash) return a.hash < b.hash;
  if (a.kind != b.kind) return a.kind < b.kind;
  if (auto c = compare_uuid(a.first, b.first); c != 0) return c < 0;
  if (auto c = compare_uuid(a.second, b.second); c != 0) return c < 0;
  return a.bit < b.bit;
}

std::unexpected<HashGnnError> hashgnn_wrap(EmbeddingError e) {
  return std::unexpected(HashGnnError::embedding(std::move(e)));
}

// Null means either no label maps at all or no entry for this UUID. Otherwise the pointer refers
// into the map, so it must not outlive the labels.
const std::string* label_of(const HashGnnTypeLabels* labels, bool nodes, const UuidBytes& uuid) {
  if (labels == nullptr) return nullptr;
  const auto& map = nodes ? labels->nodes : labels->relationships;
  const auto it = map.find(uuid);
  return it == map.end() ? nullptr : &it->second;
}

template <typename F>
void for_each_active_bit(std::span<const uint64_t> code, F&& f) {
  for (size_t w = 0; w < code.size(); ++w) {
    uint64_t word = code[w];
    while (word != 0) {
      // The count of trailing zeros is undefined for 0, which the loop condition rules out.
      // Clearing the lowest set bit afterwards gives one call per active bit, in ascending order:
      // a first word of binary 10100 yields 2, then 4.
      const int low = __builtin_ctzll(word);
      f(static_cast<uint64_t>(w) * 64 + static_cast<uint64_t>(low));
      word &= word - 1;
    }
  }
}

}  // namespace

uint64_t hashgnn_active_bits(double density, uint64_t dimensions) {
  const double product = std::ceil(density * static_cast<double>(dimensions));
  // Written as a negated test so that NaN also gives 1. A density of 0.1 with 128 dimensions gives
  // 12.8, which ceil raises to 13.
  if (!(product >= 1.0)) return 1;
  // The bound is 2^64; converting a double that large to uint64_t would be undefined.
  if (product >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(product);
}

std::expected<uint64_t, EmbeddingError> hashgnn_type_label_bytes(const HashGnnTypeLabels& labels) {
  uint64_t total = 0;
  for (const auto* map : {&labels.nodes, &labels.relationships}) {
    for (const auto& [uuid, text] : *map) {
      // Labels of 6 and 5 bytes, one in each map, add up to (6 + 16) + (5 + 16) = 43. Either
      // addition may overflow, so both are checked.
      if (__builtin_add_overflow(total, static_cast<uint64_t>(text.size()), &total) ||
          __builtin_add_overflow(total, uint64_t{16}, &total)) {
        return std::unexpected(EmbeddingError::resource_accounting_overflow());
      }
    }
  }
  return total;
}

std::expected<std::vector<EmbeddingRow>, HashGnnError> run_hashgnn(
    const AlgorithmProjection& projection, const HashGnnOptions& options,
    const EmbeddingBudget& budget, const HashGnnTypeLabels* type_labels) {
  using Kind = HashGnnError::Kind;
  const uint64_t d = options.dimensions;
  const uint64_t n = projection.nodes.size();
  const uint64_t m = projection.entries.size();
  uint64_t label_bytes = 0;
  if (type_labels != nullptr) {
    auto bytes = hashgnn_type_label_bytes(*type_labels);
    if (!bytes) return hashgnn_wrap(bytes.error());
    label_bytes = *bytes;
  }
  // Runs before the density is validated, which works because NaN and negative densities also give
  // a count. The resource estimate needs k, so a request over budget is reported ahead of an
  // invalid option.
  const uint64_t k = hashgnn_active_bits(options.embedding_density, d);
  {
    ResourceShape shape{n, m, 16, 32, label_bytes};
    auto estimate = estimate_hashgnn_resources(shape, d, options.iterations, k);
    if (!estimate) return hashgnn_wrap(estimate.error());
    if (auto ok = budget.check(*estimate); !ok) return hashgnn_wrap(ok.error());
  }
  if (d == 0) return std::unexpected(HashGnnError::plain(Kind::kZeroDimensions));
  if (options.iterations == 0) return std::unexpected(HashGnnError::plain(Kind::kZeroIterations));
  if (!std::isfinite(options.embedding_density) || !(options.embedding_density > 0.0) ||
      options.embedding_density > 1.0) {
    return std::unexpected(HashGnnError::plain(Kind::kInvalidEmbeddingDensity));
  }
  // Even with a density of at most 1, k can pass d when d is rounded up on conversion to double.
  // The partial sort below needs k to lie within the d ranked entries.
  if (k > d) return std::unexpected(HashGnnError::plain(Kind::kActiveBitsExceedDimensions));

  if (options.heterogeneous) {
    if (n > 0) {
      for (uint64_t p = 0; p < n; ++p) {
        if (label_of(type_labels, true, projection.node_uuids[p]) == nullptr) {
          return std::unexpected(HashGnnError::missing_node_type(projection.node_uuids[p]));
        }
      }
      for (uint64_t p = 0; p < n; ++p) {
        for (const auto& edge : projection.neighbours_at(p)) {
          if (label_of(type_labels, false, edge.edge_uuid) == nullptr) {
            return std::unexpected(HashGnnError::missing_relationship_type(edge.edge_uuid));
          }
        }
      }
    }
  } else if (type_labels != nullptr &&
             (!type_labels->nodes.empty() || !type_labels->relationships.empty())) {
    return std::unexpected(HashGnnError::plain(Kind::kUnexpectedTypeTokens));
  }

  // Node order: UUID ascending, ties by surrogate; `rank_of` maps a position to its rank.
  if (projection.node_uuids.size() != n) {
    return std::unexpected(HashGnnError::plain(Kind::kNodeWithoutUuid));
  }
  std::vector<uint64_t> order(n);
  for (uint64_t p = 0; p < n; ++p) order[p] = p;
  std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
    if (auto c = compare_uuid(projection.node_uuids[a], projection.node_uuids[b]); c != 0) {
      return c < 0;
    }
    return projection.nodes[a] < projection.nodes[b];
  });

  // Rounds up to whole 64-bit words: 100 dimensions take 2 words, and bit 70 is bit 6 of word 1.
  const uint64_t words = (d + 63) / 64;
  const auto node_type = [&](uint64_t position) -> const std::string* {
    return options.heterogeneous ? label_of(type_labels, true, projection.node_uuids[position])
                                 : nullptr;
  };
  // Codes indexed by projection position: a neighbour is looked up by its position directly.
  std::vector<uint64_t> initial(n * words, 0);
  const SubstreamKey initial_prefix("hashgnn", "initial-code", options.seed);
  std::vector<std::pair<uint64_t, uint64_t>> ranked(d);
  for (uint64_t p : order) {
    if (auto ok = budget.step(); !ok) return hashgnn_wrap(ok.error());
    SubstreamKey node_key = initial_prefix;
    node_key.identifier(projection.node_uuids[p]);
    if (const std::string* type = node_type(p)) node_key.text(*type);
    for (uint64_t i = 0; i < d; ++i) {
      // Copying the node's key lets each bit extend the same prefix; appending to node_key itself
      // would make every draw depend on the bits before it.
      SubstreamKey bit_key = node_key;
      bit_key.unsigned_value(i);
      ranked[i] = {first_draw(bit_key.seed()), i};
    }
    // Only the k smallest draws are needed. Pairs compare by draw and then by bit number, so equal
    // draws favour the lower bit, and since the bit numbers differ exactly k bits get set.
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<int64_t>(k), ranked.end());
    for (uint64_t r = 0; r < k; ++r) {
      const uint64_t bit = ranked[r].second;
      initial[p * words + bit / 64] |= uint64_t{1} << (bit % 64);
    }
  }

  std::vector<uint64_t> current = initial;
  std::vector<uint64_t> next(n * words, 0);
  const SubstreamKey select_prefix("hashgnn", "minhash-select", options.seed);
  const auto& context = budget.context();
  for (uint64_t t = 0; t < options.iterations; ++t) {
    if (auto ok = context.checkpoint(); !ok)
      return hashgnn_wrap(EmbeddingError::algorithm(ok.error()));
    for (uint64_t p : order) {
      if (auto ok = budget.step(); !ok) return hashgnn_wrap(ok.error());
      const auto edges = projection.neighbours_at(p);
      uint64_t* out = next.data() + p * words;
      if (edges.empty()) {
        // Without neighbours the node keeps its initial code in every iteration.
        std::copy_n(initial.data() + p * words, words, out);
        continue;
      }
      // After a swap this row still holds an older code, and the bits below are only ORed in, so
      // it must be cleared.
      std::fill_n(out, words, 0);
      const std::span<const uint64_t> own(current.data() + p * words, words);
      // Each round adds the bit of its winning candidate. Two rounds may pick the same bit, so a
      // new code has at most k active bits and can have fewer.
      for (uint64_t j = 0; j < k; ++j) {
        if (auto ok = budget.step(); !ok) return hashgnn_wrap(ok.error());
        SubstreamKey round_key = select_prefix;
        round_key.unsigned_value(t).unsigned_value(j);
        std::optional<Candidate> best;
        const auto offer = [&](const Candidate& c) {
          if (!best || candidate_less(c, *best)) best = c;
        };
        {
          SubstreamKey self_key = round_key;
          // The SELF and EDGE tags are part of the key, which keeps a node's own bit apart from
          // the same bit offered by a neighbour.
          self_key.text("SELF").identifier(projection.node_uuids[p]).identifier(kNilUuid);
          if (const std::string* type = node_type(p)) self_key.text(*type);
          for_each_active_bit(own, [&](uint64_t b) {
            SubstreamKey key = self_key;
            key.unsigned_value(b);
            offer({first_draw(key.seed()), CandidateKind::kSelf, projection.node_uuids[p],
                   kNilUuid, b});
          });
        }
        for (const auto& edge : edges) {
          if (auto ok = budget.step(); !ok) return hashgnn_wrap(ok.error());
          // Must come before the target indexes the UUIDs and the code buffer.
          if (edge.target >= n) return std::unexpected(HashGnnError::plain(Kind::kNodeWithoutUuid));
          const UuidBytes& target = projection.node_uuids[edge.target];
          SubstreamKey edge_key = round_key;
          edge_key.text("EDGE").identifier(target).identifier(edge.edge_uuid);
          if (const std::string* type = node_type(edge.target)) edge_key.text(*type);
          if (options.heterogeneous) {
            if (const std::string* rel = label_of(type_labels, false, edge.edge_uuid)) {
              edge_key.text(*rel);
            }
          }
          const std::span<const uint64_t> theirs(current.data() + edge.target * words, words);
          for_each_active_bit(theirs, [&](uint64_t b) {
            SubstreamKey key = edge_key;
            key.unsigned_value(b);
            offer({first_draw(key.seed()), CandidateKind::kEdge, target, edge.edge_uuid, b});
          });
        }
        if (best) out[best->bit / 64] |= uint64_t{1} << (best->bit % 64);
      }
    }
    // Swapping only after all nodes are done means that each one read its neighbours' codes from
    // the preceding iteration, whatever the visiting order.
    current.swap(next);
  }

  std::vector<EmbeddingRow> rows;
  rows.reserve(n);
  for (uint64_t p : order) {
    if (auto ok = budget.step(); !ok) return hashgnn_wrap(ok.error());
    rows.push_back({projection.node_uuids[p],
                    hashgnn_signature_to_features({current.data() + p * words, words}, d)});
  }
  return rows;
}

}  // namespace kw::algorithms
