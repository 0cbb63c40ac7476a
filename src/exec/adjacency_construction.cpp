/*
 * Turns stored edges into adjacency maps, in which a node id leads to a list of (edge id,
 * neighbour id) pairs. One road reads the topology edge tables and sorts their rows into lists;
 * the other reads the CSR files of the persisted index, lays the deltas over them and copies the
 * rows. Both leave a node without listings out of the map, and a request for both directions lists
 * an edge under each of its ends. Nothing here chooses between the roads or caches a map.
 */
#include "exec/adjacency_construction.h"

#include <arrow/api.h>

#include <algorithm>
#include <string>

#include "storage/catalog/topology_reads.h"

namespace kw::exec {
namespace {

using storage::AdjacencyDirection;

// The pointer is borrowed from the batch, which must outlive every use of it. The type is checked
// first because the static cast would accept any array.
Result<const arrow::UInt64Array*> edge_id_column(const arrow::RecordBatch& batch, int index) {
  if (batch.num_columns() <= index || batch.column(index)->type_id() != arrow::Type::UINT64) {
    return fail(KwError::execution("expected UInt64 column at index " + std::to_string(index)));
  }
  return static_cast<const arrow::UInt64Array*>(batch.column(index).get());
}

// A node's row is the half-open range from `offsets[node]` to `offsets[node + 1]`. Offsets {0, 2,
// 2, 3} give node 0 two listings, node 1 none and so no map entry, and node 2 one.
void append_csr(AdjacencyMap& map, const storage::CsrAdjacency& csr) {
  const uint64_t n = csr.node_count();
  for (uint64_t node = 0; node < n; ++node) {
    const uint64_t begin = csr.offsets[node];
    const uint64_t end = csr.offsets[node + 1];
    if (begin == end) continue;
    auto& list = map[node];
    list.reserve(end - begin);
    for (uint64_t i = begin; i < end; ++i) list.emplace_back(csr.edge_ids[i], csr.neighbor_ids[i]);
  }
}

Result<storage::CsrAdjacency> load_csr(const std::filesystem::path& root, std::string_view key,
                                       AdjacencyDirection direction,
                                       const std::vector<storage::AdjacencyManifestEntry>& entries,
                                       const std::vector<storage::AdjacencyDelta>& deltas) {
  KW_ASSIGN_OR_RETURN(auto csr,
                      storage::read_csr_file(storage::adjacency_file_path(root, key, direction)));
  // Without deltas the file is returned as read, and its counts are not compared with the
  // manifest.
  if (deltas.empty()) return csr;
  const auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
    return e.relation_type == key && e.direction == direction;
  });
  // Deltas are laid only over the base the manifest describes. A key without a manifest entry
  // skips this comparison.
  if (entry != entries.end() &&
      (entry->node_count != csr.node_count() || entry->edge_count != csr.edge_ids.size())) {
    return fail(KwError::storage("adjacency base CSR disagrees with manifest counts (torn read)"));
  }
  return storage::overlay_deltas(csr, key, direction, deltas);
}

}  // namespace

Result<AdjacencyMapPtr> TopologyAdjacencySource::adjacency_for(std::string_view rel_type_name,
                                                               uint8_t direction) const {
  return build_adjacency_from_topology(*this, rel_type_name, direction);
}

Result<AdjacencyMapPtr> build_adjacency_from_topology(const TopologyAdjacencySource& source,
                                                      std::string_view rel_type_name,
                                                      uint8_t direction) {
  // With one table per relation type, every table is read and the name filter below narrows the
  // rows. Otherwise the name itself goes to the read.
  const std::string_view asked = source.typed() ? storage::kAnyRelation : rel_type_name;
  auto batches = storage::read_edge_batches(source.root(), asked, source.typed());
  if (!batches) return fail(KwError::execution(batches.error().to_string()));
  struct Columns {
    const arrow::UInt64Array* edges;
    const arrow::UInt64Array* srcs;
    const arrow::UInt64Array* dsts;
    const arrow::StringArray* names;
  };
  std::vector<Columns> columns;
  columns.reserve(batches->size());
  const bool filter = rel_type_name != storage::kAnyRelation;
  for (const auto& batch : *batches) {
    Columns c{};
    KW_ASSIGN_OR_RETURN(c.edges, edge_id_column(*batch, 3));
    KW_ASSIGN_OR_RETURN(c.srcs, edge_id_column(*batch, 4));
    KW_ASSIGN_OR_RETURN(c.dsts, edge_id_column(*batch, 5));
    if (filter) {
      const auto column = batch->GetColumnByName("rel_type_name");
      // A batch without this column leaves `names` null, and its rows are then taken unfiltered.
      if (column != nullptr) {
        if (column->type_id() != arrow::Type::STRING) {
          return fail(KwError::execution("expected Utf8 column rel_type_name"));
        }
        c.names = static_cast<const arrow::StringArray*>(column.get());
      }
    }
    columns.push_back(c);
  }
  // Calls `visit(node, edge, neighbour)` for every listing, in file and row order.
  const auto for_each_listing = [&](auto&& visit) {
    for (const Columns& c : columns) {
      const int64_t rows = c.edges->length();
      for (int64_t row = 0; row < rows; ++row) {
        if (c.names != nullptr) {
          const std::string_view name =
              c.names->IsNull(row) ? std::string_view() : c.names->GetView(row);
          if (name != rel_type_name) continue;
        }
        // Every pass goes through this same skip, so the counting passes and the filling pass see
        // exactly the same listings.
        if (c.dsts->IsNull(row) || c.edges->IsNull(row) || c.srcs->IsNull(row)) continue;
        const uint64_t e = c.edges->Value(row);
        const uint64_t s = c.srcs->Value(row);
        const uint64_t t = c.dsts->Value(row);
        if (direction == kDirOut) {
          visit(s, e, t);
        } else if (direction == kDirIn) {
          visit(t, e, s);
        } else {
          // A self-loop is listed twice under its node: edge 7 from 3 to 3 gives (7, 3) two times.
          visit(s, e, t);
          visit(t, e, s);
        }
      }
    }
  };
  // A first pass sizes every list, so the second appends without growing anything. Node ids
  // are dense as a rule, so the degrees are counted in an array when the largest id allows.
  uint64_t listings = 0;
  uint64_t largest = 0;
  for_each_listing([&](uint64_t node, uint64_t, uint64_t) {
    ++listings;
    largest = std::max(largest, node);
  });
  auto map = std::make_shared<AdjacencyMap>();
  if (listings == 0) return AdjacencyMapPtr(std::move(map));
  // The bound keeps the counting array in proportion to the edges: 1000 listings allow ids up to
  // 5023, and a larger id takes the hash map below.
  if (largest < 4 * listings + 1024) {
    // Placed into one flat array first: scattering two million listings straight into the
    // node lists misses the cache on every list header, while the row starts of a flat array
    // stay cached. The lists are then filled one after another.
    std::vector<uint64_t> starts(largest + 2, 0);
    // Counts sit one slot to the right so that the running sum turns them into row starts in
    // place. Degrees 2, 0, 1 are stored as {0, 2, 0, 1} and become {0, 2, 2, 3}.
    for_each_listing([&](uint64_t node, uint64_t, uint64_t) { ++starts[node + 1]; });
    uint64_t distinct = 0;
    for (uint64_t node = 0; node <= largest; ++node) {
      // This must be tested before the sum is added, while the slot still holds the node's own
      // degree.
      if (starts[node + 1] != 0) ++distinct;
      starts[node + 1] += starts[node];
    }
    AdjacencyList flat(listings);
    // The write positions are a copy, because `starts` is needed unchanged to cut the rows out
    // afterwards. Each position only moves forward, so a list keeps file and row order.
    std::vector<uint64_t> cursor(starts.begin(), starts.end() - 1);
    for_each_listing([&](uint64_t node, uint64_t edge, uint64_t neighbour) {
      flat[cursor[node]++] = {edge, neighbour};
    });
    cursor = {};
    map->reserve(distinct);
    for (uint64_t node = 0; node <= largest; ++node) {
      const auto first = flat.begin() + static_cast<int64_t>(starts[node]);
      const auto last = flat.begin() + static_cast<int64_t>(starts[node + 1]);
      if (first != last) map->emplace(node, AdjacencyList(first, last));
    }
    return AdjacencyMapPtr(std::move(map));
  } else {
    // Sparse ids are counted by hash, so memory follows the number of distinct nodes and not the
    // largest id.
    std::unordered_map<uint64_t, uint64_t> degrees;
    for_each_listing([&](uint64_t node, uint64_t, uint64_t) { ++degrees[node]; });
    map->reserve(degrees.size());
    for (const auto& [node, degree] : degrees) (*map)[node].reserve(degree);
  }
  for_each_listing(
      [&](uint64_t node, uint64_t edge, uint64_t neighbour) { (*map)[node].emplace_back(edge, neighbour); });
  return AdjacencyMapPtr(std::move(map));
}

Result<AdjacencyMapPtr> load_adjacency_from_index(
    const std::filesystem::path& root, std::string_view key, uint8_t direction,
    const std::vector<storage::AdjacencyManifestEntry>& entries,
    const std::vector<storage::AdjacencyDelta>& deltas) {
  auto map = std::make_shared<AdjacencyMap>();
  if (direction != kDirBoth) {
    const auto dir = direction == kDirOut ? AdjacencyDirection::kOut : AdjacencyDirection::kIn;
    KW_ASSIGN_OR_RETURN(auto csr, load_csr(root, key, dir, entries, deltas));
    append_csr(*map, csr);
    return AdjacencyMapPtr(std::move(map));
  }
  KW_ASSIGN_OR_RETURN(auto out, load_csr(root, key, AdjacencyDirection::kOut, entries, deltas));
  KW_ASSIGN_OR_RETURN(auto in, load_csr(root, key, AdjacencyDirection::kIn, entries, deltas));
  // The two files may cover different node counts; past the end of the shorter one its rows count
  // as empty.
  const uint64_t n = std::max(out.node_count(), in.node_count());
  for (uint64_t node = 0; node < n; ++node) {
    uint64_t oi = node < out.node_count() ? out.offsets[node] : 0;
    const uint64_t oe = node < out.node_count() ? out.offsets[node + 1] : 0;
    uint64_t ii = node < in.node_count() ? in.offsets[node] : 0;
    const uint64_t ie = node < in.node_count() ? in.offsets[node + 1] : 0;
    if (oi == oe && ii == ie) continue;
    auto& list = (*map)[node];
    list.reserve((oe - oi) + (ie - ii));
    // Merges the two rows by edge id, the outgoing listing first on a tie. Out edges 2, 5 and in
    // edges 3, 5 give 2, 3, 5 (out), 5 (in). The result is ascending only if both rows already
    // are.
    while (oi < oe && ii < ie) {
      if (in.edge_ids[ii] < out.edge_ids[oi]) {
        list.emplace_back(in.edge_ids[ii], in.neighbor_ids[ii]);
        ++ii;
      } else {
        list.emplace_back(out.edge_ids[oi], out.neighbor_ids[oi]);
        ++oi;
      }
    }
    for (; oi < oe; ++oi) list.emplace_back(out.edge_ids[oi], out.neighbor_ids[oi]);
    for (; ii < ie; ++ii) list.emplace_back(in.edge_ids[ii], in.neighbor_ids[ii]);
  }
  return AdjacencyMapPtr(std::move(map));
}

}  // namespace kw::exec
