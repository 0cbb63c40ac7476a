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
// Communities a thread places the buckets of at a time.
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

}  // namespace

AlgoStatus take_crossing_steps(const AlgorithmExecutionContext& context, uint64_t& step,
                               uint64_t count) {
  const auto multiples_below = [](uint64_t s) {
    return s == 0 ? uint64_t{0} : (s - 1) / kClusterCheckpointStride + 1;
  };
  const uint64_t crossed = multiples_below(step + count) - multiples_below(step);
  step += count;
  for (uint64_t c = 0; c < crossed; ++c) KW_TRY(context.checkpoint());
  return {};
}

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
  // Labels in 32 bits: the local moving that gave them refuses more vertices.
  if (community_count > UINT32_MAX) {
    return std::unexpected(failed("invalid internal community partition"));
  }
  std::vector<uint32_t, UnfilledAllocator<uint32_t>> bucket_label;
  std::vector<double, UnfilledAllocator<double>> bucket_weight;
  unfilled_room(bucket_label, entry_count);
  unfilled_room(bucket_weight, entry_count);
  each_part([&](size_t r) {
    uint64_t* const next = at.data() + r * community_count;
    for (uint64_t b = part_start[r]; b < part_start[r + 1]; ++b) {
      uint64_t place = next[partition[b]];
      for (uint64_t e = graph.offsets[b]; e < graph.offsets[b + 1]; ++e, ++place) {
        bucket_label[place] = static_cast<uint32_t>(partition[graph.targets[e]]);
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
