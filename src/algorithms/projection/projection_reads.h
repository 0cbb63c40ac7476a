// What the two routes that read an algorithm projection share: column access, weight reads,
// the surrogate index and the final row order. Internal to the projection's sources.
#pragma once

#include <arrow/type_fwd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/framework/message_format.h"
#include "algorithms/projection/projection_sides.h"
#include "relational/parallel.h"
#include "storage/catalog/topology_reads.h"

namespace kw::algorithms::detail {

constexpr uint64_t kAbsent = UINT64_MAX;

// Surrogate to slot: a plain array when the ids are dense enough, a hash map otherwise.
class IdIndex final {
 public:
  void build(std::span<const uint64_t> ids) {
    // Ascending ids without gaps, the usual case, are their slots shifted: no table to miss in.
    contiguous_ = !ids.empty() && ids.back() >= ids.front() &&
                  ids.back() - ids.front() + 1 == ids.size() &&
                  std::ranges::adjacent_find(ids, std::ranges::greater_equal{}) == ids.end();
    if (contiguous_) {
      first_ = ids.front();
      count_ = ids.size();
      return;
    }
    uint64_t max = 0;
    for (uint64_t id : ids) max = std::max(max, id);
    dense_ = !ids.empty() && max < 4 * static_cast<uint64_t>(ids.size()) + 1024;
    if (dense_) {
      slots_.assign(max + 1, kAbsent);
      for (size_t i = 0; i < ids.size(); ++i) slots_[ids[i]] = i;
    } else {
      sparse_.reserve(ids.size());
      for (size_t i = 0; i < ids.size(); ++i) sparse_.emplace(ids[i], i);
    }
  }
  // The find of contiguous ids, `first + i` at slot i, as a value a hot loop holds in registers.
  struct ContiguousFind {
    uint64_t first;
    uint64_t count;
    uint64_t operator()(uint64_t id) const { return id - first < count ? id - first : kAbsent; }
  };
  std::optional<ContiguousFind> contiguous() const {
    if (!contiguous_) return std::nullopt;
    return ContiguousFind{first_, count_};
  }
  uint64_t find(uint64_t id) const {
    if (contiguous_) return ContiguousFind{first_, count_}(id);
    if (dense_) return id < slots_.size() ? slots_[id] : kAbsent;
    const auto it = sparse_.find(id);
    return it == sparse_.end() ? kAbsent : it->second;
  }

 private:
  bool contiguous_ = false;
  uint64_t first_ = 0;
  uint64_t count_ = 0;
  bool dense_ = false;
  std::vector<uint64_t> slots_;
  std::unordered_map<uint64_t, uint64_t> sparse_;
};

// A storage failure keeps its text inside an execution error; a refused name stays as it is.
template <typename T>
Result<T> as_execution(Result<T> read) {
  if (!read && read.error().kind() == KwError::Kind::kStorage) {
    return fail(KwError::execution(read.error().message()));
  }
  return read;
}

KwError column_type_error(std::string_view column, std::string_view type);

UuidBytes uuid_at(const arrow::FixedSizeBinaryArray& array, int64_t row);

const arrow::FixedSizeBinaryArray* fixed_binary_column(const arrow::RecordBatch& batch,
                                                       std::string_view name);

const arrow::UInt64Array* uint64_column(const arrow::RecordBatch& batch, std::string_view name);

// The value of one weight cell as f64, or nullopt for a type that is not numeric or an integer
// beyond 2^53.
std::optional<double> weight_value(const arrow::Array& column, int64_t row);

KwError weight_type_error(std::string_view property);

// Inline: the tables over UUIDs hash one for every row they build or probe.
inline uint64_t uuid_hash(const UuidBytes& uuid) {
  uint64_t high = 0;
  uint64_t low = 0;
  std::memcpy(&high, uuid.data(), 8);
  std::memcpy(&low, uuid.data() + 8, 8);
  // Every byte must reach the low bits the tables mask with: UUIDs that differ only in their
  // last bytes (a counter written big-endian) otherwise share a few thousand home slots.
  const auto mix = [](uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
  };
  return mix(mix(high) ^ low);
}


// An empty `values` sized `count`, every value `value`, in room backed by huge pages: the
// entries of a large projection are placed in random order and read so by the algorithms, and
// with small pages nearly every such access misses the address cache.
template <typename T>
void resize_in_large_room(std::vector<T>& values, size_t count, const T& value = T()) {
  if (values.empty() && values.capacity() < count) {
    values.reserve(count);
    relational::prepare_huge_page_room(values.data(), count * sizeof(T));
  }
  values.resize(count, value);
}

// The room of the entries of the last small projection an adjacency state dropped, kept for the
// next projection built: the first call after a write then places its entries in pages already
// mapped instead of having the system map and zero fresh ones. One room of at most
// kSpareRoomBytes is kept at a time.
inline constexpr size_t kSpareRoomBytes = size_t{4} << 20;
void give_spare_room(std::vector<ProjectedEdge>&& entries);
// An empty vector with room for `count` entries: the spare when it fits without leaving more than
// half of it unused, an empty one otherwise.
std::vector<ProjectedEdge> take_spare_room(size_t count);

// Each row's entries in (edge id, target) order; rows usually arrive in that order already.
void sort_entries_by_edge(AlgorithmProjection& projection);

// The stored nodes as a projection without edges.
AlgorithmProjection projection_of_nodes(const StoredNodes& stored);

// Calls `visit(uuids, column, rows)` for every edge property batch that holds the weight
// column. A property table without the column holds no weights; the property is unknown only
// when no table that was read has it.
using WeightBatchVisit =
    std::function<Status(const arrow::FixedSizeBinaryArray&, const arrow::Array&, int64_t)>;
Status for_each_weight_batch(const std::filesystem::path& root, const ProjectionRequest& request,
                             const WeightBatchVisit& visit);

// Whether the projection is read straight from the topology edge tables. A persisted index that
// answers for the current generation (with its deltas) lists exactly those rows, so the rows
// answer for it too: one read of the columns a projection needs, where the index's lists would
// be decoded into a map by node and the edge rows read again, whole, for their UUIDs. A stale
// index without deltas is left to the provider, which builds it again.
bool answers_from_topology(const exec::AdjacencyProvider& adjacency);

// Runs the tasks at once on the CPU pool (one after another when it is busy). An exception of a
// task, such as a refused allocation, is raised again here, the first task's first.
void run_together(std::initializer_list<std::function<void()>> tasks);
// The same when `apart`; otherwise one after another on the caller's thread, for work so small
// that handing it to the pool costs more than it saves.
void run_together(bool apart, std::initializer_list<std::function<void()>> tasks);

// When the edge columns are read by row groups: from `min_rows` rows in the file (below, the
// single read is quick and keeps its columns in the decoded-file cache for the Cypher
// adjacency), `groups_per_task` row groups to a task, each task opening the file once.
struct GroupedRead {
  int64_t min_rows = int64_t{1} << 18;
  size_t groups_per_task = 4;
};

// The named edge columns as `exec::read_edge_columns_apart` gives them, decoded row group by
// row group on the CPU pool, for a large file of one table whose columns are all UInt64 or
// FixedSizeBinary and none is in the decoded-file cache yet. None in every other case and on any
// fault, for the single read to answer (and to report the fault in its own words). `on_rows`
// is called with the file's row count before its row groups are decoded, for work that can
// start beside the decoding.
std::optional<storage::BatchList> read_edge_columns_by_groups(
    const std::filesystem::path& root, std::string_view rel, bool typed,
    const std::vector<std::string>& names, const GroupedRead& shape = {},
    const std::function<void(int64_t)>& on_rows = {});

// The edge rows' "src_id" and "dst_id" alone, read like `read_edge_columns_by_groups`, for a file
// whose footer shows that no row lacks its "edge_id" or "edge_uuid": what a read of the rows'
// ends needs of those two is only that. None where the single read of all four should answer.
std::optional<storage::BatchList> read_edge_ends_by_groups(const std::filesystem::path& root,
                                                           std::string_view rel, bool typed,
                                                           const GroupedRead& shape = {});

// The named columns of the property table of `rel`, read like `read_edge_columns_by_groups`
// (Double columns too, none of whose values may be null). None where the single read should
// answer.
std::optional<storage::BatchList> read_edge_property_columns_by_groups(
    const std::filesystem::path& root, std::string_view rel,
    const std::vector<std::string>& names, const GroupedRead& shape = {});

// The node ids and UUIDs of a large node file, as one batch of the columns "node_uuid" and
// "node_id", read like `read_edge_columns_by_groups`. None where the single read of the node
// identities (with their type lists) should answer.
std::optional<storage::BatchList> read_node_identities_by_groups(const std::filesystem::path& root,
                                                                 const GroupedRead& shape = {});

// The projection read straight from the edge rows, when the provider would answer the request
// from the topology edge tables; none when it would not, or when a used row has no UUID (the
// adjacency course reports that). Each entry's side is noted only with `keep_sides`, for a
// projection that is kept for later one-direction requests.
Result<std::optional<KeptProjection>> read_edge_row_projection(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& root, bool typed_edges,
    const ProjectionRequest& request, bool keep_sides);

// The rows' ends as `share_listed_edge_ends` answers them, read afresh; none where it answers
// none for a projection that is not kept.
Result<std::optional<ListedEdgeEnds>> read_listed_edge_ends(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& root, bool typed_edges,
    const ProjectionRequest& request);

}  // namespace kw::algorithms::detail
