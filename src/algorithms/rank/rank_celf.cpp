/*
 * Ranks every node by greedy seed selection: a node's score is the extra spread it added when it
 * was picked. Spread is the mean size of simulated cascades whose coins are hashes, not draws from
 * a generator, so repeated runs agree. The execute method first measures each node alone, then in
 * each step re-measures only the candidates that reach the top with an outdated gain.
 */
#include "algorithms/rank/rank_celf.h"

#include <cmath>
#include <vector>

#include "algorithms/rank/rank_scores.h"
#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

namespace {

// Estimates are whole counts divided by this, so they move in steps of 0.01.
constexpr uint64_t kSimulations = 100;
// A coin at or below this activates: a probability of 0.1.
constexpr uint64_t kActivationThreshold = 0x1999999999999998ull;
// Gains come from subtracting a running sum of doubles, so a true zero may come out slightly
// negative; anything below this is an error.
constexpr double kNegativeGainTolerance = -1e-12;
// These constants feed every coin: changing one changes the cascades and with them the scores.
constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ull;
constexpr uint64_t kMix1 = 0xbf58476d1ce4e5b9ull;
constexpr uint64_t kMix2 = 0x94d049bb133111ebull;
constexpr uint64_t kSimulationSalt = 0x278dde6e5ull;

uint64_t finalise(uint64_t z) {
  z ^= z >> 30;
  z *= kMix1;
  z ^= z >> 27;
  z *= kMix2;
  return z ^ (z >> 31);
}

// Not interchangeable with finalise: the salt comes in here and there is no shift by 30, so
// swapping them would alter the coins.
uint64_t simulation_mix(uint64_t simulation) {
  uint64_t z = (simulation + kGolden) ^ kSimulationSalt;
  z *= kMix1;
  z ^= z >> 27;
  z *= kMix2;
  return z ^ (z >> 31);
}

// Shifting byte by byte gives the same word on any host: bytes 01 02 ... become 0x0102.... The
// caller must leave eight bytes from `offset` on.
uint64_t big_endian_word(const UuidBytes& bytes, size_t offset) {
  uint64_t word = 0;
  for (size_t i = 0; i < 8; ++i) word = (word << 8) | bytes[offset + i];
  return word;
}

AlgorithmError missing_uuid() {
  return AlgorithmError::execution_failed("selected node has no UUID identity");
}

// `gain` was measured in round `step`. If that round is past, the seed set has grown since and the
// gain is only an upper bound.
struct CelfCandidate {
  uint64_t index = 0;
  UuidBytes uuid{};
  double gain = 0.0;
  uint64_t step = 0;
  bool selected = false;
};

}  // namespace

// Depends on nothing but its arguments, so the order in which a cascade visits edges does not
// matter. A larger seed set meets the same coins and can only reach more nodes. Because `from` is
// hashed in, one edge has separate coins for its two directions.
uint64_t celf_edge_coin(uint64_t simulation, const UuidBytes& from, const UuidBytes& edge) {
  uint64_t h = simulation_mix(simulation);
  for (const uint64_t word : {big_endian_word(from, 0), big_endian_word(from, 8),
                              big_endian_word(edge, 0), big_endian_word(edge, 8)}) {
    h = finalise((h ^ word) + kGolden);
  }
  return h;
}

AlgoResult<double> estimate_celf_spread(const AlgorithmProjection& projection,
                                        std::span<const uint64_t> seeds,
                                        const AlgorithmExecutionContext& context) {
  KW_TRY(context.checkpoint());
  const uint64_t n = projection.nodes.size();
  std::vector<uint8_t> active(n, 0);
  // The nodes a simulation activated, so the next one resets only those.
  std::vector<uint64_t> activated;
  uint64_t total = 0;
  uint64_t examined = 0;
  for (uint64_t simulation = 0; simulation < kSimulations; ++simulation) {
    for (const uint64_t v : activated) active[v] = 0;
    activated.clear();
    for (const uint64_t seed : seeds) {
      // A seed listed twice is queued and counted once. Seeds index `active` unchecked, so they
      // must be below n.
      if (active[seed] == 0) activated.push_back(seed);
      active[seed] = 1;
    }
    // The activation list doubles as the first-in first-out queue.
    for (size_t head = 0; head < activated.size(); ++head) {
      const uint64_t u = activated[head];
      if (u >= projection.node_uuids.size()) return std::unexpected(missing_uuid());
      const UuidBytes& from = projection.node_uuids[u];
      for (const auto& entry : projection.neighbours_at(u)) {
        KW_TRY(checkpoint_after_every(context, examined++));
        KW_ASSIGN_OR_RETURN(const uint64_t r, selected_neighbour(projection, entry));
        if (active[r] != 0) continue;
        if (celf_edge_coin(simulation, from, entry.edge_uuid) <= kActivationThreshold) {
          active[r] = 1;
          activated.push_back(r);
        }
      }
    }
    const uint64_t count = activated.size();
    if (count >= kNarrowScoreCount) {
      return std::unexpected(score_range_failure("CELF activated-node count"));
    }
    total += count;
  }
  return static_cast<double>(total) / static_cast<double>(kSimulations);
}

AlgoResult<AlgorithmOutput> CelfRank::execute(const AlgorithmProjection& projection,
                                              const AlgorithmExecutionContext& context) const {
  const uint64_t n = projection.nodes.size();
  if (n == 0) return empty_output(capability().id);
  std::vector<CelfCandidate> candidates;
  candidates.reserve(n);
  for (uint64_t v = 0; v < n; ++v) {
    if (v >= projection.node_uuids.size()) return std::unexpected(missing_uuid());
    const uint64_t seed[] = {v};
    KW_ASSIGN_OR_RETURN(const double gain, estimate_celf_spread(projection, seed, context));
    candidates.push_back({v, projection.node_uuids[v], gain, 0, false});
  }
  std::vector<uint64_t> chosen;
  std::vector<double> scores(n, 0.0);
  double spread = 0.0;
  for (uint64_t step = 0; step < n; ++step) {
    // Stale gains are upper bounds, so a fresh one on top wins without measuring the rest. With
    // gains 3.0, 2.5 and 2.0, step 0 takes the first; if the second then drops to 1.8, the third
    // is measured next, and at 1.9 it is taken.
    while (true) {
      CelfCandidate* best = nullptr;
      for (auto& candidate : candidates) {
        if (candidate.selected) continue;
        if (best == nullptr) {
          best = &candidate;
          continue;
        }
        const auto order = compare_total_f64(candidate.gain, best->gain);
        // Equal gains go to the smaller UUID, which keeps the pick independent of candidate order.
        if (order > 0 || (order == 0 && compare_uuid(candidate.uuid, best->uuid) < 0)) {
          best = &candidate;
        }
      }
      if (best == nullptr) {
        return std::unexpected(
            AlgorithmError::execution_failed("CELF candidate queue became empty"));
      }
      if (best->step == step) {
        best->selected = true;
        scores[best->index] = best->gain;
        chosen.push_back(best->index);
        spread = spread + best->gain;
        break;
      }
      // Added only for the trial: `chosen` must hold just the accepted seeds, whose gains sum to
      // `spread`.
      chosen.push_back(best->index);
      auto estimate = estimate_celf_spread(projection, chosen, context);
      chosen.pop_back();
      if (!estimate) return std::unexpected(std::move(estimate).error());
      const double d = *estimate - spread;
      if (d < kNegativeGainTolerance || !std::isfinite(d)) {
        return std::unexpected(
            AlgorithmError::execution_failed("CELF marginal spread is negative or non-finite"));
      }
      best->gain = d < 0.0 ? 0.0 : d;
      best->step = step;
    }
  }
  return emit_score_rows(projection, scores, capability().id.index);
}

}  // namespace kw::algorithms
