/*
 * Scores pairs of nodes by the Jaccard similarity of their neighbour sets and keeps the best k per
 * source. jaccard_top_k checks its arguments and picks one of two paths: all_pairs reaches
 * candidates through an index from neighbour to holders, while filtered walks the caller's list
 * for each source. Both skip sources with empty sets, share one CandidateCounter for the budget,
 * score through jaccard_score and leave ranking and cutting to emit_top_k. The sets must be
 * ascending and free of duplicates.
 */
#include "algorithms/similar/jaccard_top_k.h"

#include <algorithm>

namespace kw::algorithms {

namespace {

constexpr uint64_t kScoreRange = uint64_t{1} << 32;

AlgorithmError out_of_range(std::string_view what) {
  return AlgorithmError::execution_failed(std::string(what) + " exceeds supported score range");
}

// The examined-candidate counter of a run: a budget checkpoint before every 16,384th
// candidate, the first one included.
class CandidateCounter {
 public:
  explicit CandidateCounter(const AlgorithmExecutionContext& context) : context_(context) {}

  AlgoStatus examine_one() {
    if (count_ % kSimilarCheckpointStride == 0) {
      if (auto st = context_.checkpoint(); !st) return st;
    }
    ++count_;
    return {};
  }

  // The checkpoints `many` single examinations would take, without walking them.
  AlgoStatus examine_many(uint64_t many) {
    // With nothing examined yet, a zero would wrap `last` and make the loop below run almost
    // without end.
    if (many == 0) return {};
    const uint64_t first = count_;
    const uint64_t last = count_ + many - 1;
    // Rounds up to the first multiple of the stride at or after `first`. With 10,000 counted and
    // 10,000 more to come, positions 10,000 to 19,999 contain only 16,384, so from = to = 1 and
    // one checkpoint is taken; if no multiple falls inside, from exceeds to.
    const uint64_t from = (first + kSimilarCheckpointStride - 1) / kSimilarCheckpointStride;
    const uint64_t to = last / kSimilarCheckpointStride;
    for (uint64_t m = from; m <= to; ++m) {
      if (auto st = context_.checkpoint(); !st) return st;
    }
    count_ += many;
    return {};
  }

 private:
  const AlgorithmExecutionContext& context_;
  uint64_t count_ = 0;
};

AlgoResult<double> jaccard_score(uint64_t intersection, uint64_t source_size,
                                 uint64_t candidate_size) {
  if (intersection >= kScoreRange) return std::unexpected(out_of_range("neighbor intersection"));
  // Shared neighbours sit in both sizes and are taken off once: sizes 3 and 4 with 2 shared give a
  // union of 5 and a score of 0.4. Callers pass non-empty sets, so the divisor is not zero.
  const uint64_t union_size = source_size + candidate_size - intersection;
  if (union_size >= kScoreRange) return std::unexpected(out_of_range("neighbor union"));
  return static_cast<double>(intersection) / static_cast<double>(union_size);
}

// Every selected node a candidate: only nodes sharing a neighbour with the source can score,
// so they are reached through the reverse index instead of walking all n.
AlgoStatus all_pairs(const std::vector<std::vector<uint64_t>>& sets, uint64_t k,
                     const AlgorithmExecutionContext& context, CandidateCounter& counter,
                     std::vector<SimilarityTriple>& result) {
  const uint64_t n = sets.size();
  uint64_t keys = n;
  for (const auto& set : sets) {
    // The last element is the largest of an ascending set; neighbour ids may reach beyond n, and
    // the index must cover them.
    if (!set.empty()) keys = std::max(keys, set.back() + 1);
  }
  std::vector<uint64_t> holder_offsets(keys + 1, 0);
  for (const auto& set : sets) {
    // Counting one slot ahead lets the running sum turn counts into start offsets. Sets {1, 2} and
    // {2} give 0, 0, 1, 3: key 1 has its holder at 0, key 2 has its holders at 1 and 2.
    for (uint64_t w : set) ++holder_offsets[w + 1];
  }
  for (uint64_t w = 0; w < keys; ++w) holder_offsets[w + 1] += holder_offsets[w];
  std::vector<uint64_t> holders(holder_offsets[keys]);
  {
    // A separate write cursor per key, so that holder_offsets keeps the starts the scan below
    // reads.
    std::vector<uint64_t> fill(holder_offsets.begin(), holder_offsets.end() - 1);
    for (uint64_t c = 0; c < n; ++c) {
      for (uint64_t w : sets[c]) holders[fill[w]++] = c;
    }
  }
  std::vector<uint32_t> shared(n, 0);
  std::vector<uint64_t> touched;
  std::vector<ScoredTarget> scored;
  for (uint64_t s = 0; s < n; ++s) {
    if (sets[s].empty()) continue;
    // Charges all n candidates although only those sharing a neighbour are visited, so the budget
    // doesn't depend on the shortcut.
    KW_TRY(counter.examine_many(n));
    touched.clear();
    for (uint64_t w : sets[s]) {
      for (uint64_t i = holder_offsets[w]; i < holder_offsets[w + 1]; ++i) {
        const uint64_t c = holders[i];
        // Each shared neighbour adds one, so the final count is the intersection size; the first
        // hit alone records the candidate.
        if (shared[c]++ == 0) touched.push_back(c);
      }
    }
    scored.clear();
    for (uint64_t c : touched) {
      const uint64_t intersection = shared[c];
      // Reset before the self test: the source always meets itself here, and a count left behind
      // would spoil later sources. Only touched entries are cleared, not all n.
      shared[c] = 0;
      if (c == s) continue;
      auto score = jaccard_score(intersection, sets[s].size(), sets[c].size());
      if (!score) return std::unexpected(std::move(score).error());
      scored.push_back({c, *score});
    }
    KW_TRY(emit_top_k(result, s, scored, k, context));
  }
  return {};
}

uint64_t intersection_size(const std::vector<uint64_t>& source,
                           const std::vector<uint8_t>& source_marks,
                           const std::vector<uint64_t>& candidate) {
  uint64_t count = 0;
  // Does the work on the smaller side: a candidate no larger than the source takes one mark lookup
  // per element, a larger one a binary search per source element. For 3 against 1,000 that is 3
  // searches instead of 1,000 lookups.
  if (candidate.size() <= source.size()) {
    for (uint64_t w : candidate) count += w < source_marks.size() && source_marks[w] != 0;
  } else {
    for (uint64_t w : source) count += std::binary_search(candidate.begin(), candidate.end(), w);
  }
  return count;
}

AlgoStatus filtered(const std::vector<std::vector<uint64_t>>& sets, const CandidateLists& lists,
                    uint64_t k, const AlgorithmExecutionContext& context,
                    CandidateCounter& counter, std::vector<SimilarityTriple>& result) {
  const uint64_t n = sets.size();
  uint64_t keys = n;
  for (const auto& set : sets) {
    if (!set.empty()) keys = std::max(keys, set.back() + 1);
  }
  // One seen-marker for the whole run; each source clears only the entries it touched.
  std::vector<uint8_t> seen(n, 0);
  // Indexed by neighbour id and so sized by keys, while `seen` is indexed by candidate position
  // and sized by n.
  std::vector<uint8_t> source_marks(keys, 0);
  std::vector<uint64_t> touched;
  std::vector<ScoredTarget> scored;
  for (uint64_t s = 0; s < n; ++s) {
    const auto& source = sets[s];
    if (source.empty()) continue;
    for (uint64_t w : source) source_marks[w] = 1;
    touched.clear();
    scored.clear();
    const auto clear_marks = [&] {
      for (uint64_t c : touched) seen[c] = 0;
      for (uint64_t w : source) source_marks[w] = 0;
    };
    for (uint64_t c : lists[s]) {
      // Every listed entry counts towards the budget, repeats and the source itself included.
      if (auto st = counter.examine_one(); !st) return st;
      // Must come before seen[c] and sets[c] are indexed; one bad entry fails the whole run.
      if (c >= n) {
        return std::unexpected(
            AlgorithmError::execution_failed("candidate is outside node selection"));
      }
      if (c == s || seen[c] != 0) continue;
      seen[c] = 1;
      touched.push_back(c);
      if (sets[c].empty()) continue;
      const uint64_t intersection = intersection_size(source, source_marks, sets[c]);
      if (intersection == 0) continue;
      auto score = jaccard_score(intersection, source.size(), sets[c].size());
      if (!score) return std::unexpected(std::move(score).error());
      scored.push_back({c, *score});
    }
    // Without this the next source would skip candidates already seen and count neighbours it
    // doesn't have. The early returns above can leave the marks, since they are local to this
    // call.
    clear_marks();
    KW_TRY(emit_top_k(result, s, scored, k, context));
  }
  return {};
}

}  // namespace

AlgoResult<std::vector<SimilarityTriple>> jaccard_top_k(
    const std::vector<std::vector<uint64_t>>& sets, const CandidateLists* candidates, uint64_t k,
    const AlgorithmExecutionContext& context) {
  if (k == 0) {
    return std::unexpected(AlgorithmError::execution_failed("node similarity k must be positive"));
  }
  // Lists are matched to sources by position, and `filtered` indexes them without a check of its
  // own.
  if (candidates != nullptr && candidates->size() != sets.size()) {
    return std::unexpected(
        AlgorithmError::execution_failed("candidate sets must match neighborhood count"));
  }
  CandidateCounter counter(context);
  std::vector<SimilarityTriple> result;
  AlgoStatus status = candidates == nullptr
                          ? all_pairs(sets, k, context, counter, result)
                          : filtered(sets, *candidates, k, context, counter, result);
  if (!status) return std::unexpected(std::move(status).error());
  return result;
}

}  // namespace kw::algorithms
