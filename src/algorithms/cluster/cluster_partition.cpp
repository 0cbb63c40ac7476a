#include "algorithms/cluster/cluster_partition.h"

#include <arrow/api.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "algorithms/cluster/cluster_ranges.h"
#include "relational/parallel.h"

namespace kw::algorithms {

namespace {

constexpr uint64_t kInt64Range = uint64_t{1} << 63;
// An unused slot in the local moving's per-community table.
constexpr uint32_t kNoSlot = UINT32_MAX;
// Vertices a thread sums or condenses at a time.
constexpr size_t kStrengthRange = size_t{1} << 14;
// Entries a thread condenses at least at a time.
constexpr uint64_t kCondenseEntries = uint64_t{1} << 15;

// The communities a vertex meets are few, most often a dozen or less: an insertion sort serves
// them without the general sort's set-up.
void sort_met(std::vector<uint64_t>& met) {
  if (met.size() > 32) {
    std::sort(met.begin(), met.end());
    return;
  }
  for (size_t i = 1; i < met.size(); ++i) {
    const uint64_t c = met[i];
    size_t j = i;
    for (; j > 0 && met[j - 1] > c; --j) met[j] = met[j - 1];
    met[j] = c;
  }
}

// The choice a vertex's link weights and the community totals make plain without dividing:
// each gain's quotient taken by the total's reciprocal lies within a few units in the last place
// of the divided one, so where the largest gain stands clear of the tolerance and of every other
// gain by more than those errors, the divided gains choose the same community. With weights
// finite and not negative, every link weight is at most the vertex's strength `s` and every
// quotient about `s` (a total is at most the sum of all), so 4 s bounds the terms whose units
// those errors are. Gives the chosen community, or kUnclear for the divided gains to decide.
constexpr uint32_t kUnclear = UINT32_MAX;
// Fewer communities than this are weighed faster by their few divisions than by the bounds.
constexpr uint32_t kScreenFrom = 3;
inline uint32_t clear_choice(const uint32_t* touched, const double* link_weight, uint32_t count,
                             uint32_t own, double s, const double* tot, double reciprocal,
                             double tolerance) {
  double top = -std::numeric_limits<double>::infinity();
  double second = top;
  uint32_t top_at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const double gain = link_weight[i] - (s * tot[touched[i]]) * reciprocal;
    second = std::max(second, std::min(top, gain));
    top_at = gain > top ? i : top_at;
    top = std::max(top, gain);
  }
  // Twice the error the reciprocal and the subtraction can make in any gain, plus room for the
  // tolerance's and the bounds' own rounding.
  const double margin = 4e-15 * s + 1e-27;
  // Every gain at or below the tolerance: the vertex stays.
  if (top + margin <= tolerance) return own;
  if (top - margin > tolerance && top - second > 3.0 * margin + tolerance * 1.000001) {
    return touched[top_at];
  }
  return kUnclear;
}

}  // namespace

AlgoResult<uint64_t> selected_target(const AlgorithmProjection& projection,
                                     const ProjectedEdge& entry) {
  if (entry.target >= projection.nodes.size()) {
    return std::unexpected(failed("adjacency references an unselected node"));
  }
  return entry.target;
}

AlgoResult<CommunityGraph> build_community_graph(const AlgorithmProjection& projection,
                                                 const AlgorithmExecutionContext& context) {
  const uint64_t n = projection.nodes.size();
  // Sorted and deduplicated: the same ascending pair order an ordered set gives.
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  pairs.reserve(projection.entries.size());
  KW_TRY(scan_simple_entries(projection, context, [&](uint64_t u, uint64_t v) {
    pairs.emplace_back(std::min(u, v), std::max(u, v));
  }));
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  CommunityGraph graph;
  graph.adjacency.resize(n);
  uint64_t step = 0;
  for (const auto& [a, b] : pairs) {
    KW_TRY(cluster_step(context, step++));
    // Pairs come in ascending order, so every insertion lands at the end of its map.
    graph.adjacency[a].emplace_hint(graph.adjacency[a].end(), b, 1.0);
    graph.adjacency[b].emplace_hint(graph.adjacency[b].end(), a, 1.0);
  }
  graph.members.resize(n);
  for (uint64_t i = 0; i < n; ++i) {
    KW_TRY(cluster_step(context, step++));
    graph.members[i] = {i};
  }
  return graph;
}

AlgoResult<std::vector<uint64_t>> run_local_moving(
    const CommunityAdjacency& adjacency, const std::optional<std::vector<uint64_t>>& start,
    std::string_view display_name, const AlgorithmExecutionContext& context) {
  return run_local_moving(community_csr(adjacency), start, display_name, context);
}

AlgoResult<std::vector<uint64_t>> run_local_moving(
    const CommunityCsr& graph, const std::optional<std::vector<uint64_t>>& start,
    std::string_view display_name, const AlgorithmExecutionContext& context) {
  const uint64_t n = graph.vertex_count();
  std::vector<uint64_t> label;
  if (start) {
    label = *start;
    if (label.size() != n) return std::unexpected(failed("invalid internal community partition"));
    for (const uint64_t l : label) {
      if (l >= n) return std::unexpected(failed("invalid internal community partition"));
    }
  } else {
    label.resize(n);
    for (uint64_t i = 0; i < n; ++i) label[i] = i;
  }
  const uint64_t* row_start = graph.offsets.data();
  const uint64_t* targets = graph.targets.data();
  const double* weights = graph.weights.data();
  // One step per entry, as one pass over them would take; each vertex's sum is its own, so the
  // rows are summed on every thread.
  KW_TRY(charge_steps(context, graph.offsets[n]));
  std::vector<double> strength(n, 0.0);
  in_ranges(context, n, kStrengthRange, [&](size_t begin, size_t end) {
    for (size_t v = begin; v < end; ++v) {
      double sum = 0.0;
      for (uint64_t e = row_start[v]; e < row_start[v + 1]; ++e) sum += weights[e];
      strength[v] = sum;
    }
  });
  double total = 0.0;
  for (uint64_t v = 0; v < n; ++v) total += strength[v];
  if (!std::isfinite(total)) {
    return std::unexpected(failed(std::string(display_name) + " total edge weight is not finite"));
  }
  if (total == 0.0) return label;
  std::vector<double> tot(n, 0.0);
  for (uint64_t v = 0; v < n; ++v) tot[label[v]] += strength[v];
  // Per-vertex link weights by community, gathered densely; `touched` lists the communities
  // met. The communities are weighed in ascending order, where the first to gain more than the
  // best so far by the tolerance wins; that order decides only when a second community comes
  // within the tolerance of the largest gain, so the list is sorted only then.
  constexpr double kTolerance = 1e-12;
  // The total's reciprocal, where it is a normal number that bounds every quotient's error and
  // every weight is finite and not negative; 0 leaves every choice to the divided gains.
  const bool plain_weights = std::all_of(graph.weights.begin(), graph.weights.end(),
                                         [](double w) { return w >= 0.0 && w < 1e300; });
  const double reciprocal =
      plain_weights && total > 1e-300 && total < 1e300 ? 1.0 / total : 0.0;
  // Labels and neighbours in 32 bits while the pass runs: half the bytes each entry reads.
  if (n > kNoSlot) return std::unexpected(failed("invalid internal community partition"));
  std::vector<uint32_t> community(label.begin(), label.end());
  std::vector<uint32_t, UnfilledAllocator<uint32_t>> neighbour;
  unfilled_room(neighbour, graph.offsets[n]);
  in_ranges(context, neighbour.size(), kStrengthRange * 16, [&](size_t begin, size_t end) {
    for (size_t e = begin; e < end; ++e) neighbour[e] = static_cast<uint32_t>(targets[e]);
  });
  // Each community met gets a slot in the vertex's short lists, in the order first met; the
  // link weights sum in entry order there.
  std::vector<uint32_t> slot(n, kNoSlot);
  // Each vertex's communities met and link weights, kept in the room of its row while none of
  // its neighbours moves: a vertex whose neighbours all stood still weighs the same link
  // weights against the totals as they are now, without reading its entries again.
  // Each list is written before it is read.
  std::vector<uint32_t, UnfilledAllocator<uint32_t>> met_community;
  std::vector<double, UnfilledAllocator<double>> met_weight;
  unfilled_room(met_community, graph.offsets[n]);
  unfilled_room(met_weight, graph.offsets[n]);
  std::vector<uint32_t> met_count(n, 0);
  std::vector<uint8_t> stale(n, 1);
  std::vector<double> gains;
  std::vector<size_t> order;
  bool moved = true;
  while (moved) {
    KW_TRY(context.checkpoint());
    moved = false;
    uint64_t pass_step = 0;
    for (uint64_t v = 0; v < n; ++v) {
      const uint32_t own = community[v];
      const double s = strength[v];
      tot[own] -= s;
      // The vertex's step and one per entry, taken before its entries are read.
      KW_TRY(take_steps(context, pass_step, row_start[v + 1] - row_start[v] + 1));
      uint32_t* const met_at = met_community.data() + row_start[v];
      double* const weight_at = met_weight.data() + row_start[v];
      if (stale[v]) {
        uint32_t count = 0;
        for (uint64_t e = row_start[v]; e < row_start[v + 1]; ++e) {
          const uint32_t u = neighbour[e];
          if (u == v) continue;
          const uint32_t c = community[u];
          uint32_t& at = slot[c];
          if (at == kNoSlot) {
            at = count;
            met_at[count] = c;
            weight_at[count] = weights[e];
            ++count;
          } else {
            weight_at[at] += weights[e];
          }
        }
        for (uint32_t i = 0; i < count; ++i) slot[met_at[i]] = kNoSlot;
        met_count[v] = count;
        stale[v] = 0;
      }
      const std::span<const uint32_t> touched(met_at, met_count[v]);
      const std::span<const double> link_weight(weight_at, met_count[v]);
      if (reciprocal != 0.0 && met_count[v] >= kScreenFrom) {
        const uint32_t clear = clear_choice(met_at, weight_at, met_count[v], own, s, tot.data(),
                                            reciprocal, kTolerance);
        if (clear != kUnclear) {
          KW_TRY(take_steps(context, pass_step, touched.size()));
          community[v] = clear;
          tot[clear] += s;
          if (clear != own) {
            moved = true;
            for (uint64_t e = row_start[v]; e < row_start[v + 1]; ++e) stale[neighbour[e]] = 1;
          }
          continue;
        }
      }
      gains.resize(touched.size());
      double largest = -std::numeric_limits<double>::infinity();
      bool finite = true;
      for (size_t i = 0; i < touched.size(); ++i) {
        const double gain = link_weight[i] - (s * tot[touched[i]]) / total;
        gains[i] = gain;
        finite = finite && std::isfinite(gain);
        largest = std::max(largest, gain);
      }
      uint32_t best = own;
      if (finite && !(largest > kTolerance)) {
        // No community gains past the tolerance: the vertex stays.
        KW_TRY(take_steps(context, pass_step, touched.size()));
      } else {
        // The winner is among the communities whose gain, plus the tolerance, reaches the
        // largest; when that is one community it is the winner in any order.
        size_t near = 0;
        size_t largest_at = 0;
        for (size_t i = 0; i < touched.size(); ++i) {
          if (!(largest > gains[i] + kTolerance)) {
            ++near;
            largest_at = i;
          }
        }
        if (finite && near == 1) {
          KW_TRY(take_steps(context, pass_step, touched.size()));
          best = touched[largest_at];
        } else if (finite) {
          // Ascending, as the rule reads them. Only a gain past the tolerance can ever take
          // the lead from the starting 0, so only those are ordered.
          KW_TRY(take_steps(context, pass_step, touched.size()));
          order.clear();
          for (size_t i = 0; i < touched.size(); ++i) {
            if (gains[i] > kTolerance) order.push_back(i);
          }
          std::sort(order.begin(), order.end(),
                    [&](size_t x, size_t y) { return touched[x] < touched[y]; });
          double best_gain = 0.0;
          for (const size_t i : order) {
            if (gains[i] > best_gain + kTolerance) {
              best = touched[i];
              best_gain = gains[i];
            }
          }
        } else {
          // Gains are computed again in ascending order, so a gain that is not finite is met
          // where that order meets it.
          order.resize(touched.size());
          for (size_t i = 0; i < order.size(); ++i) order[i] = i;
          std::sort(order.begin(), order.end(),
                    [&](size_t x, size_t y) { return touched[x] < touched[y]; });
          double best_gain = 0.0;
          for (const size_t i : order) {
            KW_TRY(cluster_step(context, pass_step));
            const uint32_t c = touched[i];
            const double gain = link_weight[i] - (s * tot[c]) / total;
            if (!std::isfinite(gain)) {
              return std::unexpected(
                  failed(std::string(display_name) + " modularity gain is not finite"));
            }
            ++pass_step;
            if (gain > best_gain + kTolerance) {
              best = c;
              best_gain = gain;
            }
          }
        }
      }
      community[v] = best;
      tot[best] += s;
      if (best != own) {
        moved = true;
        // Its neighbours' link weights to the two communities changed.
        for (uint64_t e = row_start[v]; e < row_start[v + 1]; ++e) stale[neighbour[e]] = 1;
      }
    }
  }
  for (uint64_t v = 0; v < n; ++v) label[v] = community[v];
  KW_TRY(renumber_communities(label, context));
  return label;
}

AlgoResult<CommunityCsr> condense_community_csr(const CommunityCsr& graph,
                                                const std::vector<uint64_t>& partition,
                                                uint64_t community_count,
                                                const AlgorithmExecutionContext& context) {
  const uint64_t n = graph.vertex_count();
  if (partition.size() != n) return std::unexpected(failed("invalid internal community partition"));
  // The entries of each community's members: what condensing its row reads.
  std::vector<uint64_t> entries_of(community_count, 0);
  for (uint64_t b = 0; b < n; ++b) {
    if (partition[b] >= community_count) {
      return std::unexpected(failed("invalid internal community partition"));
    }
    entries_of[partition[b]] += graph.offsets[b + 1] - graph.offsets[b];
  }
  // Each community's entries in a bucket of their own, its members' rows one after another in
  // vertex order, each entry's label beside its weight: condensing reads every bucket straight
  // through, where the members' rows in place lay anywhere. The vertices are split into parts
  // of about equal entries, each placing its rows where its counts say, in vertex order.
  const uint64_t entry_count = graph.targets.size();
  const size_t bucket_parts =
      context.threads() <= 1 || entry_count <= kCondenseEntries ? 1 : context.threads();
  std::vector<uint64_t> part_start(bucket_parts + 1, n);
  for (size_t r = 0; r < bucket_parts; ++r) {
    part_start[r] = static_cast<uint64_t>(
        std::lower_bound(graph.offsets.begin(), graph.offsets.end() - 1,
                         r * entry_count / bucket_parts) -
        graph.offsets.begin());
  }
  std::vector<uint64_t> bucket(community_count + 1, 0);
  for (uint64_t c = 0; c < community_count; ++c) bucket[c + 1] = bucket[c] + entries_of[c];
  // Where each part's rows start in each bucket: the parts before it fill the front.
  std::vector<uint64_t> at(bucket_parts * community_count, 0);
  const auto each_part = [&](const auto& body) {
    if (bucket_parts == 1) {
      body(size_t{0});
      return;
    }
    (void)relational::parallel_for(bucket_parts, bucket_parts,
                                   [&](size_t r) -> relational::RelStatus {
                                     body(r);
                                     return {};
                                   });
  };
  each_part([&](size_t r) {
    uint64_t* const held = at.data() + r * community_count;
    for (uint64_t b = part_start[r]; b < part_start[r + 1]; ++b) {
      held[partition[b]] += graph.offsets[b + 1] - graph.offsets[b];
    }
  });
  in_ranges(context, community_count, kStrengthRange, [&](size_t begin, size_t end) {
    for (size_t c = begin; c < end; ++c) {
      uint64_t place = bucket[c];
      for (size_t r = 0; r < bucket_parts; ++r) {
        const uint64_t held = at[r * community_count + c];
        at[r * community_count + c] = place;
        place += held;
      }
    }
  });
  std::vector<uint64_t, UnfilledAllocator<uint64_t>> bucket_label;
  std::vector<double, UnfilledAllocator<double>> bucket_weight;
  unfilled_room(bucket_label, entry_count);
  unfilled_room(bucket_weight, entry_count);
  each_part([&](size_t r) {
    uint64_t* const next = at.data() + r * community_count;
    for (uint64_t b = part_start[r]; b < part_start[r + 1]; ++b) {
      uint64_t place = next[partition[b]];
      for (uint64_t e = graph.offsets[b]; e < graph.offsets[b + 1]; ++e, ++place) {
        bucket_label[place] = partition[graph.targets[e]];
        bucket_weight[place] = graph.weights[e];
      }
      next[partition[b]] = place;
    }
  });
  CommunityCsr out;
  // One step per vertex and one per entry, as a pass over them takes; each community's row is
  // its own, so ranges of communities are condensed on the context's threads and joined.
  KW_TRY(charge_steps(context, n + graph.targets.size()));
  struct Part {
    std::vector<uint64_t> targets;
    std::vector<double> weights;
    std::vector<uint64_t> row_ends;
    bool finite = true;
  };
  // A few ranges a thread, of about equal entries: a few large communities hold most of them, and
  // ranges of equal community counts left the threads that had none of those idle. Each range
  // sets up its own row of cells.
  const size_t threads = context.threads();
  const uint64_t share = std::max<uint64_t>(
      kCondenseEntries, (graph.targets.size() + 4 * threads - 1) / (4 * threads));
  std::vector<uint64_t> range_start{0};
  for (uint64_t c = 0, held = 0; c < community_count; ++c) {
    held += entries_of[c];
    if (held >= share && c + 1 < community_count) {
      range_start.push_back(c + 1);
      held = 0;
    }
  }
  range_start.push_back(community_count);
  std::vector<Part> parts(range_start.size() - 1);
  (void)relational::parallel_for(parts.size(), threads, [&](size_t r) -> relational::RelStatus {
    const uint64_t begin = range_start[r];
    const uint64_t end = range_start[r + 1];
    Part& part = parts[r];
    // One reused row of cell sums and the cells met, listed ascending once the row is done.
    std::vector<double> cell(community_count, 0.0);
    std::vector<uint8_t> met(community_count, 0);
    std::vector<uint64_t> touched;
    for (uint64_t c = begin; c < end; ++c) {
      touched.clear();
      for (uint64_t i = bucket[c]; i < bucket[c + 1]; ++i) {
        const uint64_t d = bucket_label[i];
        if (!met[d]) {
          met[d] = 1;
          touched.push_back(d);
        }
        cell[d] += bucket_weight[i];
      }
      sort_met(touched);
      for (const uint64_t d : touched) {
        // A sum that overflows stays infinite or turns NaN: the finished cell shows it.
        part.finite = part.finite && std::isfinite(cell[d]);
        part.targets.push_back(d);
        part.weights.push_back(cell[d]);
        cell[d] = 0.0;
        met[d] = 0;
      }
      part.row_ends.push_back(part.targets.size());
    }
    return {};
  });
  uint64_t entries = 0;
  for (const Part& part : parts) {
    if (!part.finite) return std::unexpected(failed("Louvain condensed edge weight is not finite"));
    entries += part.targets.size();
  }
  out.offsets.reserve(community_count + 1);
  out.targets.reserve(entries);
  out.weights.reserve(entries);
  for (const Part& part : parts) {
    const uint64_t before = out.targets.size();
    for (const uint64_t row_end : part.row_ends) out.offsets.push_back(before + row_end);
    out.targets.insert(out.targets.end(), part.targets.begin(), part.targets.end());
    out.weights.insert(out.weights.end(), part.weights.begin(), part.weights.end());
  }
  return out;
}

AlgoResult<CommunityGraph> condense_community_graph(
    const CommunityAdjacency& adjacency, const std::vector<std::vector<uint64_t>>& members,
    const std::vector<uint64_t>& partition, uint64_t community_count,
    const AlgorithmExecutionContext& context) {
  CommunityGraph graph;
  graph.adjacency.resize(community_count);
  graph.members.resize(community_count);
  uint64_t step = 0;
  for (uint64_t b = 0; b < adjacency.size(); ++b) {
    KW_TRY(cluster_step(context, step++));
    const uint64_t c = partition[b];
    if (c >= community_count) {
      return std::unexpected(failed("invalid internal community partition"));
    }
    if (b < members.size()) {
      graph.members[c].insert(graph.members[c].end(), members[b].begin(), members[b].end());
    }
    for (const auto& [u, w] : adjacency[b]) {
      KW_TRY(cluster_step(context, step++));
      double& cell = graph.adjacency[c][partition[u]];
      cell += w;
      if (!std::isfinite(cell)) {
        return std::unexpected(failed("Louvain condensed edge weight is not finite"));
      }
    }
  }
  return graph;
}

AlgoStatus renumber_communities(std::vector<uint64_t>& labels,
                                const AlgorithmExecutionContext& context) {
  // Labels that are node positions, as most are, take a flat table; any others an ordered map.
  // Both number by first appearance, at the same checkpoints.
  const uint64_t n = labels.size();
  if (std::ranges::all_of(labels, [n](uint64_t label) { return label < n; })) {
    constexpr uint64_t kUnnumbered = std::numeric_limits<uint64_t>::max();
    std::vector<uint64_t> number(n, kUnnumbered);
    uint64_t next = 0;
    for (uint64_t i = 0; i < n; ++i) {
      KW_TRY(cluster_step(context, i));
      uint64_t& slot = number[labels[i]];
      if (slot == kUnnumbered) slot = next++;
      labels[i] = slot;
    }
    return {};
  }
  std::map<uint64_t, uint64_t> renamed;
  for (uint64_t i = 0; i < labels.size(); ++i) {
    KW_TRY(cluster_step(context, i));
    const auto [it, inserted] = renamed.try_emplace(labels[i], renamed.size());
    labels[i] = it->second;
  }
  return {};
}

AlgoResult<AlgorithmOutput> emit_community_rows(const AlgorithmProjection& projection,
                                                const std::vector<uint64_t>& labels,
                                                uint8_t index,
                                                const AlgorithmExecutionContext& context) {
  return emit_community_rows(projection.nodes.size(), projection.node_uuids, labels, index,
                             context);
}

AlgoResult<AlgorithmOutput> emit_community_rows(uint64_t n,
                                                const std::vector<UuidBytes>& node_uuids,
                                                const std::vector<uint64_t>& labels,
                                                uint8_t index,
                                                const AlgorithmExecutionContext& context) {
  AlgorithmOutput output = empty_output(AlgorithmId{AlgorithmFamily::kCluster, index});
  if (labels.size() != n) return std::unexpected(failed("invalid internal community partition"));
  // The two columns are written straight into their buffers: a row of values per node costs
  // more than the algorithm on a small graph.
  auto uuids = arrow::AllocateBuffer(static_cast<int64_t>(n * sizeof(UuidBytes)));
  auto ids = arrow::AllocateBuffer(static_cast<int64_t>(n * sizeof(int64_t)));
  if (!uuids.ok() || !ids.ok()) {
    return std::unexpected(failed("community rows exceed available memory"));
  }
  auto* uuid_cells = reinterpret_cast<UuidBytes*>((*uuids)->mutable_data());
  auto* id_cells = reinterpret_cast<int64_t*>((*ids)->mutable_data());
  for (uint64_t j = 0; j < n; ++j) {
    KW_TRY(cluster_step(context, j));
    if (j >= node_uuids.size()) {
      return std::unexpected(failed("selected node has no UUID identity"));
    }
    if (labels[j] >= kInt64Range) {
      return std::unexpected(failed("community count exceeds Int64 result range"));
    }
    uuid_cells[j] = node_uuids[j];
    id_cells[j] = static_cast<int64_t>(labels[j]);
  }
  const auto length = static_cast<int64_t>(n);
  output.columns = {
      std::make_shared<arrow::FixedSizeBinaryArray>(
          column_arrow_type(OutputColumnKind::kUuid), length,
          std::shared_ptr<arrow::Buffer>(std::move(*uuids))),
      std::make_shared<arrow::Int64Array>(length, std::shared_ptr<arrow::Buffer>(std::move(*ids)))};
  return output;
}

AlgoResult<AlgorithmOutput> emit_vector_community_rows(const AlgorithmProjection& projection,
                                                       const std::vector<int64_t>& labels,
                                                       uint8_t index,
                                                       const AlgorithmExecutionContext& context) {
  AlgorithmOutput output = empty_output(AlgorithmId{AlgorithmFamily::kCluster, index});
  const uint64_t n = std::min<uint64_t>(labels.size(), projection.nodes.size());
  output.rows.reserve(n);
  for (uint64_t j = 0; j < n; ++j) {
    KW_TRY(cluster_step(context, j));
    if (j >= projection.node_uuids.size()) {
      return std::unexpected(failed("selected node has no UUID identity"));
    }
    output.rows.push_back(
        {AlgorithmValue(projection.node_uuids[j]), AlgorithmValue(labels[j])});
  }
  return output;
}

AlgoResult<double> to_infomap_index(uint64_t count, std::string_view label) {
  if (count >= (uint64_t{1} << 32)) {
    return std::unexpected(
        failed("Infomap " + std::string(label) + " exceeds supported numeric range"));
  }
  return static_cast<double>(count);
}

}  // namespace kw::algorithms
