// Ten-cluster k-means over the selected nodes' vectors with farthest-first seeds from the first
// node; no draws, so the rows depend only on the vectors and the node order.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "algorithms/cluster/cluster_family.h"
#include "algorithms/cluster/cluster_members.h"
#include "algorithms/cluster/cluster_partition.h"
#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

namespace {

constexpr uint64_t kClusters = 10;
// Passes t = 0 to 99 may run, and labels still changing after the last of them give a
// not_converged error, never a partial result.
constexpr uint64_t kMaxIterations = 100;
constexpr uint64_t kStepStride = 64;
constexpr uint64_t kUnassigned = std::numeric_limits<uint64_t>::max();

AlgorithmError not_finite() { return failed("K-means numeric state is NaN or infinite"); }

// Counts work across seeding, assignment and centroid updates with one shared counter, so a
// checkpoint comes every 64 steps whichever loop is running. It holds the context by reference, so
// the context must outlive it.
class KMeansSteps final {
 public:
  explicit KMeansSteps(const AlgorithmExecutionContext& context) : context_(context) {}
  AlgoStatus step() {
    ++count_;
    if (count_ % kStepStride == 0) return context_.checkpoint();
    return {};
  }

 private:
  const AlgorithmExecutionContext& context_;
  uint64_t count_ = 0;
};

// Reads c at each index of x, so c must be at least as long as x. The root is left out because
// callers only compare distances: (1,2) and (4,6) give 9 + 16 = 25. Finite inputs can still
// overflow here, for instance a difference of 1e200, and that returns an error.
AlgoResult<double> squared_distance(const std::vector<double>& x, const std::vector<double>& c,
                                    KMeansSteps& steps) {
  double sum = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    KW_TRY(steps.step());
    const double delta = x[i] - c[i];
    sum += delta * delta;
    if (!std::isfinite(sum)) return std::unexpected(not_finite());
  }
  return sum;
}

}  // namespace

// Returns one label per item, in item order. No items give an empty result, while one to nine
// items are an error.
AlgoResult<std::vector<int64_t>> k_means_labels(const std::vector<std::vector<double>>& items,
                                               const AlgorithmExecutionContext& context) {
  KW_TRY(context.checkpoint());
  const uint64_t n = items.size();
  if (n == 0) return std::vector<int64_t>{};
  if (n < kClusters) return std::unexpected(failed("K-means requires at least 10 selected nodes"));
  // The first vector sets the dimension for the rest. Later loops index vectors by d without
  // checking, so this validation has to come first.
  const uint64_t d = items[0].size();
  for (const auto& x : items) {
    bool valid = d != 0 && x.size() == d;
    for (const double v : x) valid = valid && std::isfinite(v);
    if (!valid) {
      return std::unexpected(
          failed("K-means vectors must be non-empty, finite, and same-dimensional"));
    }
  }
  KMeansSteps steps(context);
  // Marks seeded items so that none is picked twice. Without it, a duplicate vector at distance 0
  // could not be told from an item already used.
  std::vector<uint8_t> chosen(n, 0);
  std::vector<uint64_t> seeds = {0};
  chosen[0] = 1;
  while (seeds.size() < kClusters) {
    std::optional<std::pair<uint64_t, double>> farthest;
    for (uint64_t j = 0; j < n; ++j) {
      KW_TRY(steps.step());
      if (chosen[j]) continue;
      double nearest = std::numeric_limits<double>::infinity();
      // An item's score is its distance to the closest seed, and the highest score becomes the
      // next seed. With seeds at 0 and 10, point 4 scores min(16, 36) = 16 and point 7 scores
      // min(49, 9) = 9, so 4 is taken.
      for (const uint64_t s : seeds) {
        KW_ASSIGN_OR_RETURN(const double distance, squared_distance(items[j], items[s], steps));
        if (distance < nearest) nearest = distance;
      }
      // The strict comparison keeps the lower index when scores tie.
      if (!farthest || compare_total_f64(nearest, farthest->second) > 0) farthest = {j, nearest};
    }
    if (!farthest) {
      return std::unexpected(failed("K-means centroid initialization exhausted points"));
    }
    chosen[farthest->first] = 1;
    seeds.push_back(farthest->first);
  }
  std::vector<std::vector<double>> centroids;
  for (const uint64_t s : seeds) centroids.push_back(items[s]);
  // No real label equals this marker, so the first pass can't look converged and the centroids are
  // updated at least once.
  std::vector<uint64_t> previous(n, kUnassigned);
  std::vector<uint64_t> labels(n, 0);
  for (uint64_t t = 0;; ++t) {
    if (t == kMaxIterations) {
      return std::unexpected(AlgorithmError::not_converged("k_means", kMaxIterations));
    }
    KW_TRY(context.checkpoint());
    for (uint64_t j = 0; j < n; ++j) {
      std::optional<std::pair<uint64_t, double>> best;
      for (uint64_t c = 0; c < centroids.size(); ++c) {
        KW_ASSIGN_OR_RETURN(const double distance, squared_distance(items[j], centroids[c], steps));
        // Strictly less, so an item equally close to two centroids goes to the lower-numbered one.
        if (!best || compare_total_f64(distance, best->second) < 0) best = {c, distance};
      }
      if (!best) return std::unexpected(failed("K-means has no centroid"));
      labels[j] = best->first;
    }
    // Tested before the update: the centroids already are the means of these same labels, so
    // another round would change nothing.
    if (labels == previous) break;
    std::vector<uint64_t> counts(kClusters, 0);
    std::vector<std::vector<double>> sums(kClusters, std::vector<double>(d, 0.0));
    for (uint64_t j = 0; j < n; ++j) {
      const uint64_t c = labels[j];
      if (counts[c] == std::numeric_limits<uint32_t>::max()) {
        return std::unexpected(failed("K-means cluster size exceeds UInt32"));
      }
      ++counts[c];
      for (uint64_t i = 0; i < d; ++i) {
        KW_TRY(steps.step());
        sums[c][i] += items[j][i];
        if (!std::isfinite(sums[c][i])) return std::unexpected(not_finite());
      }
    }
    for (uint64_t c = 0; c < kClusters; ++c) {
      // An empty cluster keeps its last centroid, which avoids dividing by zero and lets it win
      // items back in a later pass.
      if (counts[c] == 0) continue;
      for (uint64_t i = 0; i < d; ++i) {
        const double mean = sums[c][i] / static_cast<double>(counts[c]);
        if (!std::isfinite(mean)) return std::unexpected(not_finite());
        centroids[c][i] = mean;
      }
    }
    previous = labels;
  }
  // Renumbers clusters by first appearance, so labels 7, 2, 7, 0 become 0, 1, 0, 2 and ids have no
  // gaps. For a label already present, try_emplace leaves the stored id alone.
  std::map<uint64_t, int64_t> ids;
  std::vector<int64_t> out(n);
  for (uint64_t j = 0; j < n; ++j) {
    const auto [it, inserted] = ids.try_emplace(labels[j], static_cast<int64_t>(ids.size()));
    out[j] = it->second;
  }
  return out;
}

AlgoResult<AlgorithmOutput> run_k_means(const AlgorithmProjection& projection,
                                        const AlgorithmExecutionContext& context) {
  std::vector<std::vector<double>> items;
  items.reserve(projection.nodes.size());
  for (uint64_t j = 0; j < projection.nodes.size(); ++j) {
    // Features are matched to nodes by position, so a feature list shorter than the node list
    // fails here before it is indexed.
    if (j >= projection.features.size()) {
      return std::unexpected(failed("selected node has no validated feature vector"));
    }
    items.push_back(projection.features[j]);
  }
  KW_ASSIGN_OR_RETURN(const auto labels, k_means_labels(items, context));
  return emit_vector_community_rows(projection, labels, kClusterKMeans, context);
}

}  // namespace kw::algorithms
