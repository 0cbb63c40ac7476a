// Label propagation and its speaker-listener variant, both with fixed-seed draws.
#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <numeric>
#include <vector>

#include "algorithms/cluster/cluster_family.h"
#include "algorithms/cluster/cluster_members.h"
#include "algorithms/cluster/cluster_partition.h"
#include "algorithms/cluster/cluster_random.h"

namespace kw::algorithms {

namespace {

constexpr uint64_t kLabelSeed = 0x4C4142454CULL;
constexpr uint64_t kSpeakerListenerSeed = 0x534C504101ULL;
constexpr uint64_t kSpeakerListenerIterations = 100;
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Label counts over one neighbourhood at a time in a flat array indexed by label, cleared after
// each use through the labels it touched.
class LabelCounts final {
 public:
  // Labels index this array directly, so each must be below n. Label propagation meets this by
  // starting with vertex indices and only ever copying labels between vertices.
  explicit LabelCounts(uint64_t n) : counts_(n, 0) {}

  // Every label that occurs most often among v's neighbours, ascending.
  AlgoResult<const std::vector<uint64_t>*> most_frequent(const CommunityCsr& graph,
                                                         const std::vector<uint64_t>& labels,
                                                         uint64_t v,
                                                         const AlgorithmExecutionContext& context,
                                                         uint64_t& step) {
    touched_.clear();
    for (uint64_t k = graph.offsets[v]; k < graph.offsets[v + 1]; ++k) {
      KW_TRY(cluster_step(context, step++));
      const uint64_t label = labels[graph.targets[k]];
      uint64_t& count = counts_[label];
      if (count == kU64Max) {
        return std::unexpected(failed("label frequency exceeds platform range"));
      }
      // Must be tested before the increment: a zero count means first sight, which puts each label
      // in touched_ exactly once.
      if (count == 0) touched_.push_back(label);
      ++count;
    }
    uint64_t best = 0;
    for (const uint64_t label : touched_) best = std::max(best, counts_[label]);
    best_.clear();
    for (const uint64_t label : touched_) {
      if (counts_[label] == best) best_.push_back(label);
      // Zeroing only touched labels keeps the cost in line with the neighbourhood rather than n.
      // It has to wait until the count has been compared with best.
      counts_[label] = 0;
    }
    // touched_ follows neighbour order. Sorting makes a drawn index mean the same label however
    // neighbours are stored, and the binary search in the stability check relies on it.
    std::sort(best_.begin(), best_.end());
    return &best_;
  }

 private:
  std::vector<uint64_t> counts_;
  std::vector<uint64_t> touched_;
  std::vector<uint64_t> best_;
};

}  // namespace

// Each vertex starts with its own index as label. A pass shuffles the vertices, relabels them one
// by one, then checks the outcome. There is no pass limit here: the loop ends on a stable pass or
// an error return.
AlgoResult<AlgorithmOutput> run_label_propagation(const AlgorithmProjection& projection,
                                                  const AlgorithmExecutionContext& context) {
  KW_ASSIGN_OR_RETURN(const CommunityCsr graph, build_community_csr(projection, context));
  const uint64_t n = graph.vertex_count();
  std::vector<uint64_t> labels(n);
  std::iota(labels.begin(), labels.end(), uint64_t{0});
  std::vector<uint64_t> order = labels;
  LabelCounts counts(n);
  SplitMix64 generator(kLabelSeed);
  uint64_t step = 0;
  while (true) {
    KW_TRY(context.checkpoint());
    // Fisher-Yates shuffle from the back: with s = 4, slot 3 is swapped with one of slots 0 to 3.
    // The order carries over from pass to pass, and fewer than two vertices need no swap.
    for (uint64_t s = n; s >= 2; --s) {
      KW_TRY(cluster_step(context, step++));
      std::swap(order[s - 1], order[generator.below(s)]);
    }
    for (const uint64_t v : order) {
      KW_TRY(cluster_step(context, step++));
      KW_ASSIGN_OR_RETURN(const auto* best, counts.most_frequent(graph, labels, v, context, step));
      // Labels change in place, so vertices later in the same pass already see the new value. The
      // draw is made even for a single candidate; skipping it could shift the later draws and
      // change the result.
      if (!best->empty()) labels[v] = (*best)[generator.below(best->size())];
    }
    bool stable = true;
    // This scan draws nothing and changes no label. With neighbour labels 2, 2, 5, 5, a vertex
    // labelled 5 is stable and one labelled 7 is not. Having no neighbours counts as stable.
    for (uint64_t i = 0; i < n && stable; ++i) {
      KW_TRY(cluster_step(context, step++));
      KW_ASSIGN_OR_RETURN(const auto* best, counts.most_frequent(graph, labels, i, context, step));
      if (!best->empty() && !std::binary_search(best->begin(), best->end(), labels[i])) {
        stable = false;
      }
    }
    if (stable) break;
  }
  KW_TRY(renumber_communities(labels, context));
  return emit_community_rows(projection, labels, kClusterLabelPropagation, context);
}

AlgoResult<AlgorithmOutput> run_speaker_listener(const AlgorithmProjection& projection,
                                                 const AlgorithmExecutionContext& context) {
  KW_ASSIGN_OR_RETURN(const CommunityCsr graph, build_community_csr(projection, context));
  const uint64_t n = graph.vertex_count();
  // For each vertex, maps a label to the times it was kept. The ordered map fixes which label a
  // given draw selects.
  std::vector<std::map<uint64_t, uint64_t>> memory(n);
  // What v hears, counted by label in a flat array and cleared through the labels heard.
  std::vector<uint64_t> received(n, 0);
  std::vector<uint64_t> heard_labels;
  std::vector<uint64_t> candidates;
  // totals[v] must equal the sum of counts in memory[v], because speakers draw below it. Both
  // start at 1, for the vertex's own label.
  std::vector<uint64_t> totals(n, 1);
  for (uint64_t v = 0; v < n; ++v) memory[v][v] = 1;
  std::vector<uint64_t> order(n);
  std::iota(order.begin(), order.end(), uint64_t{0});
  SplitMix64 generator(kSpeakerListenerSeed);
  uint64_t step = 0;
  for (uint64_t iteration = 0; iteration < kSpeakerListenerIterations; ++iteration) {
    KW_TRY(context.checkpoint());
    // Guards n - 1, which would wrap around for an empty graph.
    if (n > 1) {
      for (uint64_t i = n - 1; i >= 1; --i) {
        KW_TRY(cluster_step(context, step++));
        std::swap(order[i], order[generator.below(i + 1)]);
      }
    }
    for (const uint64_t v : order) {
      KW_TRY(cluster_step(context, step++));
      heard_labels.clear();
      for (uint64_t k = graph.offsets[v]; k < graph.offsets[v + 1]; ++k) {
        const uint64_t u = graph.targets[k];
        KW_TRY(cluster_step(context, step++));
        // Picks a label with probability proportional to its count by walking the map and
        // subtracting. For counts {2: 3, 5: 1} the total is 4: draws 0 to 2 speak label 2, and
        // draw 3 leaves 0, which speaks label 5.
        uint64_t x = generator.below(totals[u]);
        std::optional<uint64_t> spoken;
        for (const auto& [label, count] : memory[u]) {
          if (x < count) {
            spoken = label;
            break;
          }
          x -= count;
        }
        if (!spoken) {
          return std::unexpected(failed("speaker-listener memory length is inconsistent"));
        }
        uint64_t& heard = received[*spoken];
        if (heard == kU64Max) {
          return std::unexpected(failed("speaker label count exceeds platform range"));
        }
        if (heard == 0) heard_labels.push_back(*spoken);
        ++heard;
      }
      // A vertex without neighbours hears nothing, so its memory stays at its own label and it
      // ends up alone.
      if (heard_labels.empty()) continue;
      uint64_t best = 0;
      for (const uint64_t label : heard_labels) best = std::max(best, received[label]);
      candidates.clear();
      for (const uint64_t label : heard_labels) {
        if (received[label] == best) candidates.push_back(label);
        received[label] = 0;
      }
      std::sort(candidates.begin(), candidates.end());
      const uint64_t chosen = candidates[generator.below(candidates.size())];
      // Indexing the map creates a zero count for a label v has not kept before. Speakers later in
      // this iteration can already draw the new entry.
      uint64_t& kept = memory[v][chosen];
      if (kept == kU64Max || totals[v] == kU64Max) {
        return std::unexpected(failed("listener memory exceeds platform range"));
      }
      ++kept;
      ++totals[v];
    }
  }
  std::vector<uint64_t> labels(n);
  for (uint64_t v = 0; v < n; ++v) {
    KW_TRY(cluster_step(context, step++));
    if (memory[v].empty()) return std::unexpected(failed("speaker-listener memory is empty"));
    std::optional<std::pair<uint64_t, uint64_t>> qualified;  // (label, count)
    std::pair<uint64_t, uint64_t> overall{0, 0};
    bool have_overall = false;
    for (const auto& [label, count] : memory[v]) {
      // Qualifies labels with at least one twentieth of the memory, in integers. A vertex with
      // neighbours ends with total 101, so a count of 6 passes (120 >= 101) and 5 does not (100).
      // The first test keeps the product from overflowing.
      const bool share = count <= kU64Max / 20 && count * 20 >= totals[v];
      // Labels come in ascending order and the comparison is strict, so the smallest label wins a
      // tie.
      if (share && (!qualified || count > qualified->second)) qualified = {label, count};
      if (!have_overall || count > overall.second) {
        overall = {label, count};
        have_overall = true;
      }
    }
    // Memory spread thinly over many labels may have none that qualifies; the most frequent label
    // is used then.
    labels[v] = qualified ? qualified->first : overall.first;
  }
  KW_TRY(renumber_communities(labels, context));
  return emit_community_rows(projection, labels, kClusterSpeakerListener, context);
}

}  // namespace kw::algorithms
