#include "exec/adjacency/adjacency_construction.h"

#include <arrow/api.h>
#include <arrow/util/thread_pool.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include "exec/adjacency/adjacency_csr.h"
#include "relational/memory_budget.h"
#include "relational/parallel.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/catalog/keyed_reads.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/topology_reads.h"
#include "storage/topology/file_stem.h"

namespace kw::exec {
namespace {

using storage::AdjacencyDirection;

Result<const arrow::UInt64Array*> edge_id_column(const arrow::RecordBatch& batch, int index) {
  if (batch.num_columns() <= index || batch.column(index)->type_id() != arrow::Type::UINT64) {
    return fail(KwError::execution("expected UInt64 column at index " + std::to_string(index)));
  }
  return static_cast<const arrow::UInt64Array*>(batch.column(index).get());
}

Result<storage::CsrAdjacency> load_csr(const std::filesystem::path& root, std::string_view key,
                                       AdjacencyDirection direction,
                                       const std::vector<storage::AdjacencyManifestEntry>& entries,
                                       const std::vector<storage::AdjacencyDelta>& deltas) {
  KW_ASSIGN_OR_RETURN(auto csr,
                      storage::read_csr_file(storage::adjacency_file_path(root, key, direction)));
  if (deltas.empty()) return csr;
  const auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
    return e.relation_type == key && e.direction == direction;
  });
  if (entry != entries.end() &&
      (entry->node_count != csr.node_count() || entry->edge_count != csr.edge_ids.size())) {
    return fail(KwError::storage("adjacency base CSR disagrees with manifest counts (torn read)"));
  }
  return storage::overlay_deltas(csr, key, direction, deltas);
}

}  // namespace

Result<storage::BatchList> read_edge_columns_apart(const std::filesystem::path& root,
                                                   std::string_view rel, bool typed,
                                                   const std::vector<std::string>& names) {
  // Every typed file at once is decoded whole per read, so one read serves; a name that is
  // not a plain stem gets that read's refusal.
  if (names.empty() ||
      (typed && (rel == storage::kAnyRelation || !storage::is_plain_file_stem(rel)))) {
    return storage::read_edge_columns(root, rel, typed, names);
  }
  const auto stem = typed ? std::string(rel) : std::string(storage::kExploratoryStem);
  const auto path = storage::topology_edge_file(root, stem);
  // The columns are read through separate opens: a file replaced between them would join
  // columns of two versions, so the file must be the same one before and after.
  const auto before = storage::regular_file_identity(path);
  if (!before) return storage::read_edge_columns(root, rel, typed, names);
  std::vector<std::vector<std::string>> single(names.size());
  for (size_t c = 0; c < names.size(); ++c) single[c] = {names[c]};
  std::vector<std::optional<Result<storage::BatchList>>> reads(names.size());
  std::vector<std::exception_ptr> failures(names.size());
  const size_t threads = static_cast<size_t>(
      std::max(1, arrow::internal::GetCpuThreadPool()->GetCapacity()));
  (void)relational::parallel_for(names.size(), threads, [&](size_t c) -> relational::RelStatus {
    try {
      reads[c] = storage::read_edge_columns(root, rel, typed, single[c]);
    } catch (...) {
      failures[c] = std::current_exception();
    }
    return {};
  });
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  // The first failing column in the order asked is the one reported.
  for (auto& read : reads) {
    if (!*read) return fail(std::move(*read).error());
  }
  const auto aligned = [&] {
    const storage::BatchList& first = **reads.front();
    for (const auto& read : reads) {
      if ((*read)->size() != first.size()) return false;
      for (size_t b = 0; b < first.size(); ++b) {
        if ((**read)[b]->num_rows() != first[b]->num_rows() || (**read)[b]->num_columns() != 1) {
          return false;
        }
      }
    }
    return true;
  };
  if (storage::regular_file_identity(path) != before || !aligned()) {
    return storage::read_edge_columns(root, rel, typed, names);
  }
  storage::BatchList out;
  for (size_t b = 0; b < (*reads.front())->size(); ++b) {
    arrow::FieldVector fields;
    arrow::ArrayVector columns;
    for (const auto& read : reads) {
      const auto& batch = (**read)[b];
      fields.push_back(batch->schema()->field(0));
      columns.push_back(batch->column(0));
    }
    out.push_back(arrow::RecordBatch::Make(arrow::schema(std::move(fields)),
                                           (*reads.front())->at(b)->num_rows(),
                                           std::move(columns)));
  }
  return out;
}

Result<AdjacencyMapPtr> TopologyAdjacencySource::adjacency_for(std::string_view rel_type_name,
                                                               uint8_t direction) const {
  return build_adjacency_from_topology(*this, rel_type_name, direction);
}

namespace {

// From this many listings on, the compressed rows are counted and placed in ranges on the CPU
// pool.
constexpr uint64_t kRangedFromListings = uint64_t{1} << 17;

// Node ids [low, high), or every id.
struct NodeRange {
  uint64_t low = 0;
  uint64_t high = 0;
  bool every = false;

  static NodeRange all() { return {0, 0, true}; }
  bool holds(uint64_t node) const { return every || (node >= low && node < high); }
};

// The lists of the topology's edge tables: compressed rows when the node ids are dense enough,
// a map otherwise.
struct TopologyLists {
  AdjacencyCsrPtr csr;
  AdjacencyMapPtr map;
};

Result<TopologyLists> read_topology_lists(const TopologyAdjacencySource& source,
                                          std::string_view rel_type_name, uint8_t direction) {
  const std::string_view asked = source.typed() ? storage::kAnyRelation : rel_type_name;
  const bool filter = rel_type_name != storage::kAnyRelation;
  // Only the ids (and the type to filter by) are decoded: the other columns of every edge
  // would cost many times what the lists hold.
  std::vector<std::string> names = {"edge_id", "src_id", "dst_id"};
  if (filter) names.emplace_back("rel_type_name");
  auto batches = read_edge_columns_apart(source.root(), asked, source.typed(), names);
  if (!batches) return fail(batches.error());
  struct Columns {
    const arrow::UInt64Array* edges;
    const arrow::UInt64Array* srcs;
    const arrow::UInt64Array* dsts;
    const arrow::StringArray* names;
    const uint64_t* edge_values;
    const uint64_t* src_values;
    const uint64_t* dst_values;
    // The rows that list anything, when some do not (another type, a null id); empty when all do.
    std::vector<uint8_t> kept;
  };
  std::vector<Columns> columns;
  columns.reserve(batches->size());
  for (const auto& batch : *batches) {
    Columns c{};
    KW_ASSIGN_OR_RETURN(c.edges, edge_id_column(*batch, 0));
    KW_ASSIGN_OR_RETURN(c.srcs, edge_id_column(*batch, 1));
    KW_ASSIGN_OR_RETURN(c.dsts, edge_id_column(*batch, 2));
    if (filter) {
      const auto column = batch->GetColumnByName("rel_type_name");
      if (column != nullptr) {
        if (column->type_id() != arrow::Type::STRING) {
          return fail(KwError::execution("expected Utf8 column rel_type_name"));
        }
        c.names = static_cast<const arrow::StringArray*>(column.get());
      }
    }
    c.edge_values = c.edges->raw_values();
    c.src_values = c.srcs->raw_values();
    c.dst_values = c.dsts->raw_values();
    const bool nulls =
        c.edges->null_count() != 0 || c.srcs->null_count() != 0 || c.dsts->null_count() != 0;
    if (c.names != nullptr || nulls) {
      const int64_t rows = c.edges->length();
      c.kept.assign(static_cast<size_t>(rows), 1);
      for (int64_t row = 0; row < rows; ++row) {
        if (c.names != nullptr) {
          const std::string_view name =
              c.names->IsNull(row) ? std::string_view() : c.names->GetView(row);
          if (name != rel_type_name) c.kept[static_cast<size_t>(row)] = 0;
        }
        if (c.dsts->IsNull(row) || c.edges->IsNull(row) || c.srcs->IsNull(row)) {
          c.kept[static_cast<size_t>(row)] = 0;
        }
      }
    }
    columns.push_back(std::move(c));
  }
  // Calls `visit(node, edge, neighbour)` for every listing of a node in `nodes`, in file and row
  // order.
  const auto for_each_listing = [&](const NodeRange& nodes, auto&& visit) {
    for (const Columns& c : columns) {
      const int64_t rows = c.edges->length();
      const uint8_t* kept = c.kept.empty() ? nullptr : c.kept.data();
      for (int64_t row = 0; row < rows; ++row) {
        if (kept != nullptr && kept[row] == 0) continue;
        const uint64_t e = c.edge_values[row];
        const uint64_t s = c.src_values[row];
        const uint64_t t = c.dst_values[row];
        if (direction != kDirIn && nodes.holds(s)) visit(s, e, t);
        if (direction != kDirOut && nodes.holds(t)) visit(t, e, s);
      }
    }
  };
  // A first pass sizes every list, so the second appends without growing anything. Node ids
  // are dense as a rule, so the degrees are counted in an array when the largest id allows.
  uint64_t listings = 0;
  uint64_t largest = 0;
  for_each_listing(NodeRange::all(), [&](uint64_t node, uint64_t, uint64_t) {
    ++listings;
    largest = std::max(largest, node);
  });
  if (listings == 0) return TopologyLists{std::make_shared<AdjacencyCsr>(), nullptr};
  // A statement that builds the lists must have room for them; once built they are the
  // engine's cache and no longer the statement's.
  relational::MemoryReservation room(relational::MemoryBudgetScope::current());
  const uint64_t lists_bytes =
      listings * sizeof(AdjacencyEntry) +
      (dense_enough(largest, listings) ? (largest + 2) * sizeof(uint64_t)
                                       : listings * 2 * sizeof(uint64_t));
  if (auto grown = room.grow(lists_bytes); !grown) {
    return fail(relational::to_kw_error(grown.error()));
  }
  if (dense_enough(largest, listings)) {
    // Counted, then placed: scattering the listings straight into per-node lists misses the
    // cache on every list header, while the row starts of one flat array stay cached. Large
    // inputs are walked once per range of node ids, the ranges on the CPU pool, each counting
    // and placing only its own nodes' listings in row order: the rows of one walk.
    auto* pool = arrow::internal::GetCpuThreadPool();
    const size_t threads = static_cast<size_t>(std::max(1, pool->GetCapacity()));
    const uint64_t nodes = largest + 1;
    const size_t ranges =
        listings >= kRangedFromListings ? static_cast<size_t>(std::min<uint64_t>(threads, nodes))
                                        : size_t{1};
    std::vector<uint64_t> bounds(ranges + 1);
    for (size_t r = 0; r <= ranges; ++r) bounds[r] = nodes * r / ranges;
    const auto for_ranges = [&](auto&& body) {
      (void)relational::parallel_for(ranges, threads, [&](size_t r) -> relational::RelStatus {
        body(NodeRange{bounds[r], bounds[r + 1], false});
        return {};
      });
    };
    auto csr = std::make_shared<AdjacencyCsr>();
    auto& offsets = csr->offsets;
    offsets.assign(largest + 2, 0);
    // The entries' room is made (the system zeroing its pages) while the listings are counted.
    std::exception_ptr refused;
    (void)relational::parallel_for(2, 2, [&](size_t task) -> relational::RelStatus {
      if (task == 0) {
        try {
          csr->entries.resize(listings);
        } catch (...) {
          refused = std::current_exception();
        }
      } else {
        for_ranges([&](const NodeRange& range) {
          for_each_listing(range, [&](uint64_t node, uint64_t, uint64_t) { ++offsets[node + 1]; });
        });
      }
      return {};
    });
    if (refused) std::rethrow_exception(refused);
    for (uint64_t node = 0; node <= largest; ++node) offsets[node + 1] += offsets[node];
    // Ranges of about equal listing counts for the placement.
    for (size_t r = 1; r < ranges; ++r) {
      const uint64_t wanted = listings / ranges * r;
      const auto at = std::lower_bound(offsets.begin(), offsets.end() - 1, wanted);
      bounds[r] = std::max<uint64_t>(bounds[r - 1], static_cast<uint64_t>(at - offsets.begin()));
    }
    std::vector<uint64_t> cursor(offsets.begin(), offsets.end() - 1);
    for_ranges([&](const NodeRange& range) {
      for_each_listing(range, [&](uint64_t node, uint64_t edge, uint64_t neighbour) {
        csr->entries[cursor[node]++] = {edge, neighbour};
      });
    });
    measure_csr(*csr);
    return TopologyLists{std::move(csr), nullptr};
  }
  auto map = std::make_shared<AdjacencyMap>();
  std::unordered_map<uint64_t, uint64_t> degrees;
  for_each_listing(NodeRange::all(), [&](uint64_t node, uint64_t, uint64_t) { ++degrees[node]; });
  map->reserve(degrees.size());
  for (const auto& [node, degree] : degrees) (*map)[node].reserve(degree);
  for_each_listing(NodeRange::all(), [&](uint64_t node, uint64_t edge, uint64_t neighbour) {
    (*map)[node].emplace_back(edge, neighbour);
  });
  return TopologyLists{nullptr, std::move(map)};
}

}  // namespace

Result<AdjacencyMapPtr> build_adjacency_from_topology(const TopologyAdjacencySource& source,
                                                      std::string_view rel_type_name,
                                                      uint8_t direction) {
  KW_ASSIGN_OR_RETURN(auto lists, read_topology_lists(source, rel_type_name, direction));
  if (lists.map != nullptr) return lists.map;
  return map_from_csr(*lists.csr);
}

Result<AdjacencyCsrPtr> build_csr_from_topology(const TopologyAdjacencySource& source,
                                                std::string_view rel_type_name,
                                                uint8_t direction) {
  KW_ASSIGN_OR_RETURN(auto lists, read_topology_lists(source, rel_type_name, direction));
  return lists.csr;
}


Result<AdjacencyCsrPtr> load_csr_from_index(
    const std::filesystem::path& root, std::string_view key, uint8_t direction,
    const std::vector<storage::AdjacencyManifestEntry>& entries,
    const std::vector<storage::AdjacencyDelta>& deltas) {
  if (direction != kDirBoth) {
    const auto dir = direction == kDirOut ? AdjacencyDirection::kOut : AdjacencyDirection::kIn;
    KW_ASSIGN_OR_RETURN(auto csr, load_csr(root, key, dir, entries, deltas));
    return std::make_shared<const AdjacencyCsr>(csr_from_storage(std::move(csr)));
  }
  KW_ASSIGN_OR_RETURN(auto out, load_csr(root, key, AdjacencyDirection::kOut, entries, deltas));
  KW_ASSIGN_OR_RETURN(auto in, load_csr(root, key, AdjacencyDirection::kIn, entries, deltas));
  return std::make_shared<const AdjacencyCsr>(csr_from_both(out, in));
}

Result<AdjacencyMapPtr> load_adjacency_from_index(
    const std::filesystem::path& root, std::string_view key, uint8_t direction,
    const std::vector<storage::AdjacencyManifestEntry>& entries,
    const std::vector<storage::AdjacencyDelta>& deltas) {
  KW_ASSIGN_OR_RETURN(auto csr, load_csr_from_index(root, key, direction, entries, deltas));
  return map_from_csr(*csr);
}

}  // namespace kw::exec
