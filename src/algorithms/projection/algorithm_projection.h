// The in-memory graph every analyst algorithm runs on: compressed rows over node positions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/framework/algorithm_output.h"
#include "algorithms/framework/algorithm_registry.h"
#include "contract/error.h"
#include "contract/unfilled_allocator.h"
#include "exec/adjacency/adjacency_map.h"

namespace kw::algorithms {

enum class ProjectionDirection : uint8_t { kOutgoing = 0, kIncoming = 1, kBoth = 2 };

// One adjacency listing; `target` is the neighbour's position in `nodes`.
struct ProjectedEdge {
  UuidBytes edge_uuid{};
  uint64_t edge_id = 0;
  uint64_t target = 0;
  double weight = 1.0;

  bool operator==(const ProjectedEdge&) const = default;
};

struct ProjectionRequest {
  std::optional<uint32_t> label;
  std::string relationship = "*";
  std::optional<std::string> weight_property;
  ProjectionDirection direction = ProjectionDirection::kOutgoing;
  // Whether a weighted search will read the projection: its compact rows are then placed beside
  // the entries as they are built. A kept projection serves either way.
  bool searched = false;
};

struct UuidNeighbour {
  UuidBytes edge_uuid{};
  UuidBytes node_uuid{};
  double weight = 1.0;
};

// Positions by UUID in an open-addressed table over a UUID list the caller keeps: one probe per
// lookup, built in one pass. A repeated UUID answers with its first position.
class UuidPositionIndex final {
 public:
  void build(const std::vector<UuidBytes>& uuids);
  std::optional<uint64_t> find(const std::vector<UuidBytes>& uuids, const UuidBytes& uuid) const;
  // Whether `build` met a UUID twice.
  bool saw_repeat() const { return repeat_; }
  // Whether `build` ran and met every UUID once.
  bool holds_distinct() const { return !slots_.empty() && !repeat_; }
  uint64_t bytes() const { return slots_.capacity() * sizeof(uint64_t); }

 private:
  std::vector<uint64_t> slots_;
  bool repeat_ = false;
};

// The UUID ranks of a projection (projection_order.h), shared by the projection and its
// copies so that members run on one kept projection pay for them once.
class ProjectionOrderSlot final {
 public:
  ProjectionOrderSlot();
  struct Held;
  std::shared_ptr<Held> held;
};

// One adjacency entry as a weighted search reads it: the neighbour and the weight in 12 bytes
// where an entry takes 40, so a row of a popped node spans fewer cache lines. Packed: padded to
// 16, a quarter of every row would be padding, and x86 reads an unaligned double at full speed.
// Left unset when made: every one is written once where it is placed.
struct __attribute__((packed)) SearchEntry {
  double weight;
  uint32_t target;
};
static_assert(sizeof(SearchEntry) == 12);

// A projection's entries in search form, with what the searches check of every weight: whether
// each is finite and not negative, the smallest and their sum in entry order.
struct SearchRows {
  std::vector<SearchEntry, UnfilledAllocator<SearchEntry>> entries;
  bool weights_valid = true;
  double smallest = std::numeric_limits<double>::infinity();
  double sum = 0.0;

  // The weight findings from the entries, in entry order.
  void note_weights();
};

// The search rows of a projection, built on first use and kept beside it while its entries
// stand. A copy of the projection starts without them: its entries may change.
class SearchRowsSlot final {
 public:
  SearchRowsSlot();
  SearchRowsSlot(const SearchRowsSlot&);
  SearchRowsSlot& operator=(const SearchRowsSlot&);
  SearchRowsSlot(SearchRowsSlot&&) noexcept = default;
  SearchRowsSlot& operator=(SearchRowsSlot&&) noexcept = default;
  ~SearchRowsSlot();

  // Every entry's search form, in entry order; targets must fit in 32 bits.
  std::shared_ptr<const SearchRows> rows(std::span<const ProjectedEdge> entries) const;
  // Takes rows made beside `entries` while they were placed, with their weights noted.
  void adopt(std::span<const ProjectedEdge> entries, std::shared_ptr<const SearchRows> rows);
  uint64_t bytes() const;

 private:
  struct Held;
  std::shared_ptr<Held> held_;
};

class AlgorithmProjection final : public ProjectionShape {
 public:
  // Selected node surrogates, ascending; a node's position is its index here.
  std::vector<uint64_t> nodes;
  std::vector<UuidBytes> node_uuids;  // by position
  // Row starts: the edges of position p are entries[offsets[p] .. offsets[p + 1]).
  std::vector<uint64_t> offsets;
  std::vector<ProjectedEdge> entries;
  // One feature row per position once attached; empty before.
  std::vector<std::vector<double>> features;
  bool directed = true;
  ProjectionOrderSlot order_slot;
  SearchRowsSlot search_rows;

  uint64_t node_count() const override { return nodes.size(); }
  uint64_t adjacency_entry_count() const override { return entries.size(); }

  std::span<const ProjectedEdge> neighbours_at(uint64_t position) const;
  std::optional<uint64_t> position_of(uint64_t surrogate) const;
  std::optional<uint64_t> position_of_uuid(const UuidBytes& uuid) const;
  // The node's adjacency, empty for a node outside the projection.
  std::span<const ProjectedEdge> neighbours(uint64_t surrogate) const;
  AlgoResult<std::vector<UuidNeighbour>> neighbours_of_uuid(const UuidBytes& uuid) const;
  std::vector<UuidBytes> node_uuids_of(std::span<const uint64_t> surrogates) const;

  // Builds the UUID index; called once the nodes are final.
  void index_uuids();
  // Takes an index already built over these `node_uuids`.
  void adopt_uuid_index(UuidPositionIndex index) { by_uuid_ = std::move(index); }
  const UuidPositionIndex& uuid_index() const { return by_uuid_; }

  // What its vectors hold, as an adjacency state counts a kept projection.
  uint64_t bytes() const;

 private:
  UuidPositionIndex by_uuid_;
};

// The selected nodes' ids, ascending.
Result<std::vector<uint64_t>> read_node_topology(const std::filesystem::path& root,
                                                 std::optional<uint32_t> label);

// The stored nodes of one label (every node without one), read once and kept by an adjacency
// state while its files are unchanged: the projections built from it and the endpoint checks
// share it. `rows` counts every stored row; `clean` holds when no row had a null identity and
// no UUID repeats.
struct StoredNodes {
  std::vector<uint64_t> nodes;  // ascending
  std::vector<UuidBytes> node_uuids;
  UuidPositionIndex by_uuid;
  uint64_t rows = 0;
  bool clean = true;

  uint64_t bytes() const {
    return nodes.capacity() * sizeof(uint64_t) + node_uuids.capacity() * sizeof(UuidBytes) +
           by_uuid.bytes();
  }
  std::optional<uint64_t> position_of_uuid(const UuidBytes& uuid) const {
    return by_uuid.find(node_uuids, uuid);
  }
};

Result<std::shared_ptr<const StoredNodes>> share_stored_nodes(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& root,
    std::optional<uint32_t> label);

Result<AlgorithmProjection> build_algorithm_projection(const exec::AdjacencyProvider& adjacency,
                                                       const std::filesystem::path& root,
                                                       bool typed_edges,
                                                       const ProjectionRequest& request);

// The same projection without a copy: the one an adjacency state keeps for its files, shared.
Result<std::shared_ptr<const AlgorithmProjection>> share_algorithm_projection(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& root, bool typed_edges,
    const ProjectionRequest& request);

// Which nodes each stored edge row joins, for a member that reads nothing else of an edge: the
// rows a projection of the same request lists, without the entries' UUIDs, ids and weights.
struct ListedEdgeEnds {
  std::shared_ptr<const StoredNodes> stored;
  // Per stored row, the positions of its ends; kUnlisted for a row the projection leaves out.
  std::vector<uint32_t> from;
  std::vector<uint32_t> to;
  // The entries the projection would hold: each listed row once per side asked for.
  uint64_t entries = 0;
  static constexpr uint32_t kUnlisted = UINT32_MAX;

  // Its own vectors only: the stored nodes are kept, and counted, apart.
  uint64_t bytes() const { return (from.capacity() + to.capacity()) * sizeof(uint32_t); }
};

// The nodes and the entry count the registry's checks read, for a run over listed ends.
class ListedEndsShape final : public ProjectionShape {
 public:
  explicit ListedEndsShape(const ListedEdgeEnds& ends) : ends_(ends) {}
  uint64_t node_count() const override { return ends_.stored->nodes.size(); }
  uint64_t adjacency_entry_count() const override { return ends_.entries; }

 private:
  const ListedEdgeEnds& ends_;
};

// The ends of the request's rows, kept by an adjacency state like the projection. None when the
// projection is kept already or would not be read straight from the stored rows (or a listed
// row lacks its UUID): the projection answers then, and reports what it reports.
Result<std::shared_ptr<const ListedEdgeEnds>> share_listed_edge_ends(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& root, bool typed_edges,
    const ProjectionRequest& request);

// Nodes only, for the algorithms that work on stored vectors.
Result<AlgorithmProjection> build_node_projection(const std::filesystem::path& root,
                                                  std::optional<uint32_t> label);

}  // namespace kw::algorithms
