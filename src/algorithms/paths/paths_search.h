// What the shortest-path bodies share: the work meter, path records, the shared-prefix path
// store with its order, and the conversion of records into rows.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/framework/algorithm_registry.h"

namespace kw::algorithms {

// Paths are lists of projection positions; positions ascend with node surrogates, so every
// order over positions is the order over surrogates.
struct PathRecord {
  std::vector<uint64_t> path;
  uint64_t source = 0;
  uint64_t target = 0;
  double cost = 0.0;
};

// Rows carrying paths grow with total path length, not with row count; past this many UUIDs
// a call fails instead of exhausting memory.
inline constexpr uint64_t kMaxPathCells = 100'000'000;

// Adds `count` path cells to a running total; above kMaxPathCells the call fails.
AlgoStatus charge_path_cells(uint64_t& cells, uint64_t count);

// The entry check of every body: cancellation, then one unit of the shared budget.
AlgoStatus begin_algorithm_run(const AlgorithmExecutionContext& context);

// Run-local work; one unit of the shared budget per 4096 local units.
class WorkMeter final {
 public:
  explicit WorkMeter(const AlgorithmExecutionContext& context) : context_(context) {}
  AlgoStatus charge() {
    ++units_;
    if (units_ % 4096 != 0) return {};
    return context_.checkpoint();
  }
  // `count` units at once, with the checkpoints as many single charges make.
  AlgoStatus charge(uint64_t count) {
    const uint64_t crossed = (units_ + count) / 4096 - units_ / 4096;
    units_ += count;
    for (uint64_t c = 0; c < crossed; ++c) {
      if (auto st = context_.checkpoint(); !st) return st;
    }
    return {};
  }

 private:
  const AlgorithmExecutionContext& context_;
  uint64_t units_ = 0;
};

// Paths as parent-linked shared prefixes: one node per extension, so a queue entry costs
// constant memory however long its path is. Paths are compared lazily from the root.
class PathStore final {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Room for `paths` stored paths, so that a search that stores about as many never moves them.
  void reserve(size_t paths) { nodes_.reserve(paths); }
  uint32_t root(uint64_t position);
  uint32_t extend(uint32_t path, uint64_t position);
  uint64_t last(uint32_t path) const { return nodes_[path].position; }
  uint32_t length(uint32_t path) const { return nodes_[path].length; }
  // The path without its last node; kNone for a root.
  uint32_t parent(uint32_t path) const { return nodes_[path].parent; }
  void prefetch(uint32_t path) const { __builtin_prefetch(&nodes_[path]); }
  bool contains(uint32_t path, uint64_t position) const;
  std::vector<uint64_t> materialize(uint32_t path) const;
  // The path's node UUIDs from its start into out[0 .. length(path)).
  void write_uuids(uint32_t path, const std::vector<UuidBytes>& uuids, UuidBytes* out) const;
  // Element by element from the start; a proper prefix first.
  std::strong_ordering compare(uint32_t a, uint32_t b) const;
  // As compare, with `base` followed by `position` on the left, before that path is stored.
  std::strong_ordering compare_extension(uint32_t base, uint64_t position, uint32_t other) const;
  // As compare, then, for equal node sequences, the hops' labels from the start (`hop_labels`
  // by stored path: the label of its last hop).
  std::strong_ordering compare_hops(uint32_t a, uint32_t b,
                                    const std::vector<uint64_t>& hop_labels) const;
  bool full() const { return nodes_.size() >= kNone - 1; }

 private:
  // Walks the equal-length prefixes ending at `x` and `y` up to their shared ancestor: the
  // difference nearest the start decides, else `result`, else the lengths `la` and `lb`.
  std::strong_ordering settle(uint32_t x, uint32_t y, std::strong_ordering result, uint32_t la,
                              uint32_t lb) const;

  struct Node {
    uint64_t position;
    uint32_t parent;
    uint32_t length;
  };
  std::vector<Node> nodes_;
};

// Every position's UUID, or ExecutionFailed "path node has no UUID identity".
AlgoResult<UuidBytes> uuid_of_path_node(const AlgorithmProjection& projection, uint64_t position);
AlgoResult<std::vector<UuidBytes>> path_uuids(const AlgorithmProjection& projection,
                                              const std::vector<uint64_t>& path,
                                              uint64_t& cells);

// One row per record: source, target, cost, path (the catalogue columns of the path kinds).
AlgoResult<AlgorithmOutput> path_record_rows(const AlgorithmProjection& projection,
                                             AlgorithmId id,
                                             const std::vector<PathRecord>& records);

// The rows path_record_rows gives for a single-source search to every node it reached, in
// position order (path_of[p] is kNone where p was not reached), written straight into columns
// on the call's threads: no per-row path is held on the way.
AlgoResult<AlgorithmOutput> reached_path_columns(const AlgorithmProjection& projection,
                                                 AlgorithmId id, const PathStore& store,
                                                 uint64_t source,
                                                 const std::vector<uint32_t>& path_of,
                                                 const std::vector<double>& cost_of,
                                                 const AlgorithmExecutionContext& context);

// The position of `uuid`, or ExecutionFailed "{name} source|target UUID is not in the selected
// graph".
AlgoResult<uint64_t> resolve_endpoint(const AlgorithmProjection& projection, std::string_view name,
                                      std::string_view role, const UuidBytes& uuid);

AlgoStatus output_row_check(uint64_t rows, const AlgorithmExecutionContext& context);

}  // namespace kw::algorithms
