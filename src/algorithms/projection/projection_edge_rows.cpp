// The projection straight from the topology edge rows: one read of the identity columns, no
// adjacency index in between.
#include <arrow/api.h>
#include <arrow/util/thread_pool.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

#include "algorithms/framework/slab_counts.h"
#include "algorithms/projection/projection_order.h"
#include "algorithms/projection/projection_reads.h"
#include "relational/parallel.h"
#include "contract/unfilled_allocator.h"
#include "contract/uuid/uuid.h"
#include "exec/adjacency/adjacency_construction.h"
#include "exec/adjacency/adjacency_state.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/catalog/keyed_reads.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/topology_reads.h"
#include "storage/topology/file_stem.h"
#include "runtime/side_task.h"

namespace kw::algorithms::detail {

bool answers_from_topology(const exec::AdjacencyProvider& adjacency) {
  if (dynamic_cast<const exec::TopologyAdjacencySource*>(&adjacency) != nullptr) return true;
  const auto* state = dynamic_cast<const exec::AdjacencyState*>(&adjacency);
  if (state == nullptr) return false;
  const auto snapshot = state->snapshot();
  if (std::holds_alternative<exec::AdjacencyState::NoIndex>(snapshot) ||
      std::holds_alternative<exec::AdjacencyState::Unreadable>(snapshot)) {
    return true;
  }
  const auto* loaded = std::get_if<exec::AdjacencyState::Loaded>(&snapshot);
  return loaded != nullptr && loaded->usable;
}

namespace {

using NodeRead = Result<std::shared_ptr<const StoredNodes>>;

// The stored nodes, read beside the caller's read of the edges. Nodes whose file is held decoded
// are only a scan of memory, quicker done in place than handed to the pool.
class NodesBeside final {
 public:
  NodesBeside(const exec::AdjacencyProvider& adjacency, const std::filesystem::path& root,
              std::optional<uint32_t> label) {
    const auto read = [&adjacency, &root, label] {
      return share_stored_nodes(adjacency, root, label);
    };
    const auto nodes = storage::looked_file_identity(storage::topology_nodes_path(root));
    if (nodes && storage::DecodedFileCache::shared().find(*nodes)) {
      here_.emplace(read());
    } else {
      beside_.emplace(read);
    }
  }
  NodeRead& get() { return here_ ? *here_ : beside_->get(); }

 private:
  std::optional<NodeRead> here_;
  std::optional<runtime::SideTask<NodeRead>> beside_;
};

}  // namespace

void run_together(std::initializer_list<std::function<void()>> tasks) {
  const std::vector<std::function<void()>> list(tasks);
  std::vector<std::exception_ptr> failures(list.size());
  (void)relational::parallel_for(list.size(), list.size(), [&](size_t t) -> relational::RelStatus {
    try {
      list[t]();
    } catch (...) {
      failures[t] = std::current_exception();
    }
    return {};
  });
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

void run_together(bool apart, std::initializer_list<std::function<void()>> tasks) {
  if (apart) return run_together(tasks);
  for (const auto& task : tasks) task();
}

namespace {

// The edge rows of one read, addressed by a running row number across its batches.
struct EdgeRows {
  struct Part {
    // Ids and UUIDs are null for rows read for their ends alone.
    const arrow::UInt64Array* ids;
    const arrow::UInt64Array* srcs;
    const arrow::UInt64Array* dsts;
    const arrow::FixedSizeBinaryArray* uuids;
    const arrow::StringArray* names;
    uint64_t first_row;
    // Raw values and null flags: the per-row checks of the arrays are calls into Arrow.
    const uint64_t* id_values;
    const uint64_t* src_values;
    const uint64_t* dst_values;
    bool null_ends;
    bool null_uuids;
  };
  storage::BatchList batches;
  std::vector<Part> parts;
  uint64_t rows = 0;

  // Lets go of the ends' columns once every row's ends are resolved: the rest of a build reads
  // only the ids, UUIDs and names, and the ends are a third of what was read.
  void release_ends() {
    for (size_t p = 0; p < parts.size(); ++p) {
      const auto& batch = batches[p];
      arrow::FieldVector fields;
      arrow::ArrayVector columns;
      for (int c = 0; c < batch->num_columns(); ++c) {
        const auto& name = batch->schema()->field(c)->name();
        if (name == "src_id" || name == "dst_id") continue;
        fields.push_back(batch->schema()->field(c));
        columns.push_back(batch->column(c));
      }
      auto kept = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), batch->num_rows(),
                                           std::move(columns));
      Part& part = parts[p];
      // The arrays the part points at belong to the batch it is read from: taken from the new
      // one, they stay valid once the old one is gone.
      part.ids = part.ids == nullptr ? nullptr : uint64_column(*kept, "edge_id");
      part.uuids = part.uuids == nullptr ? nullptr : fixed_binary_column(*kept, "edge_uuid");
      if (part.names != nullptr) {
        part.names = static_cast<const arrow::StringArray*>(
            kept->GetColumnByName("rel_type_name").get());
      }
      part.srcs = nullptr;
      part.dsts = nullptr;
      part.src_values = nullptr;
      part.dst_values = nullptr;
      batches[p] = std::move(kept);
    }
  }

  // The part holding `row`; `hint` is the part of the previous call.
  size_t part_of(uint64_t row, size_t hint) const {
    if (hint < parts.size() && parts[hint].first_row <= row &&
        (hint + 1 == parts.size() || row < parts[hint + 1].first_row)) {
      return hint;
    }
    const auto it = std::ranges::upper_bound(parts, row, {}, &Part::first_row);
    return static_cast<size_t>(it - parts.begin()) - 1;
  }
};

// The size of the one edge file a read of `rel` takes; none when it takes several or the file
// is not a regular one.
std::optional<int64_t> edge_file_size(const std::filesystem::path& root, std::string_view rel,
                                      bool typed) {
  if (typed && (rel == storage::kAnyRelation || !storage::is_plain_file_stem(rel))) {
    return std::nullopt;
  }
  const auto stem = typed ? std::string(rel) : std::string(storage::kExploratoryStem);
  const auto identity =
      storage::looked_file_identity(storage::topology_edge_file(root, stem));
  if (!identity) return std::nullopt;
  return identity->size;
}

Result<EdgeRows> read_edge_rows(const std::filesystem::path& root, bool typed_edges,
                                const ProjectionRequest& request,
                                const std::function<void(int64_t)>& on_rows,
                                bool ends_only = false) {
  const bool filter = request.relationship != storage::kAnyRelation;
  const std::string_view asked = typed_edges ? storage::kAnyRelation : request.relationship;
  // Each column is read on its own, as the Cypher adjacency reads them, so a column it decoded
  // already is found decoded.
  std::vector<std::string> names = {"edge_id", "src_id", "dst_id", "edge_uuid"};
  if (filter) names.emplace_back("rel_type_name");
  EdgeRows rows;
  // The read by row groups takes only one regular file; its footer says whether the file holds
  // the floor of rows.
  const auto size = edge_file_size(root, asked, typed_edges);
  const GroupedRead shape;
  std::optional<storage::BatchList> grouped;
  // Rows read for their ends alone need their ids and UUIDs only where the footer cannot show
  // that every row has them.
  bool ids_read = true;
  if (ends_only && !filter && size) {
    grouped = read_edge_ends_by_groups(root, asked, typed_edges, shape);
    ids_read = !grouped;
  }
  if (!grouped && size) {
    grouped = read_edge_columns_by_groups(root, asked, typed_edges, names, shape, on_rows);
  }
  if (grouped) {
    rows.batches = std::move(*grouped);
  } else if (size && *size < (int64_t{1} << 20)) {
    // Apart, each column would read the footer again; a small file's columns are as quickly
    // decoded again by the Cypher adjacency.
    auto batches = storage::read_edge_columns(root, asked, typed_edges, names);
    if (!batches) return fail(KwError::execution(batches.error().to_string()));
    rows.batches = std::move(*batches);
  } else {
    auto batches = exec::read_edge_columns_apart(root, asked, typed_edges, names);
    if (!batches) return fail(KwError::execution(batches.error().to_string()));
    rows.batches = std::move(*batches);
  }
  for (const auto& batch : rows.batches) {
    EdgeRows::Part part{};
    const std::pair<const char*, const arrow::UInt64Array**> ids[] = {
        {"edge_id", &part.ids}, {"src_id", &part.srcs}, {"dst_id", &part.dsts}};
    int index = 3;
    for (const auto& [name, slot] : ids) {
      if (slot == &part.ids && !ids_read) {
        ++index;
        continue;
      }
      *slot = uint64_column(*batch, name);
      if (*slot == nullptr) {
        return fail(
            KwError::execution(format_message("expected UInt64 column at index {}", index)));
      }
      ++index;
    }
    if (ids_read) {
      part.uuids = fixed_binary_column(*batch, "edge_uuid");
      if (part.uuids == nullptr) return fail(column_type_error("edge_uuid", "FixedSizeBinary"));
    }
    if (filter) {
      const auto column = batch->GetColumnByName("rel_type_name");
      if (column != nullptr) {
        if (column->type_id() != arrow::Type::STRING) {
          return fail(KwError::execution("expected Utf8 column rel_type_name"));
        }
        part.names = static_cast<const arrow::StringArray*>(column.get());
      }
    }
    part.id_values = part.ids == nullptr ? nullptr : part.ids->raw_values();
    part.src_values = part.srcs->raw_values();
    part.dst_values = part.dsts->raw_values();
    part.null_ends = (part.ids != nullptr && part.ids->null_count() != 0) ||
                     part.srcs->null_count() != 0 || part.dsts->null_count() != 0;
    part.null_uuids = part.uuids != nullptr && part.uuids->null_count() != 0;
    part.first_row = rows.rows;
    rows.rows += static_cast<uint64_t>(batch->num_rows());
    rows.parts.push_back(part);
  }
  return rows;
}

// The edge UUID and weight columns of every property table that holds the weight, as read.
struct WeightColumns {
  struct Part {
    std::shared_ptr<arrow::FixedSizeBinaryArray> uuids;
    std::shared_ptr<arrow::Array> values;
  };
  std::vector<Part> parts;
};

Result<WeightColumns> read_weight_columns(const std::filesystem::path& root,
                                          const ProjectionRequest& request) {
  WeightColumns out;
  KW_TRY(for_each_weight_batch(
      root, request,
      [&](const arrow::FixedSizeBinaryArray& uuids, const arrow::Array& column,
          int64_t rows) -> Status {
        auto kept = std::make_shared<arrow::FixedSizeBinaryArray>(uuids.data()->Slice(0, rows));
        out.parts.push_back({std::move(kept), arrow::MakeArray(column.data()->Slice(0, rows))});
        return ok();
      }));
  return out;
}

// The weight columns read on the pool beside the edge rows: their decoding does not wait for
// the rows, only the matching does. Started only for a request with a weight, and asked for
// only where a weight is placed, so a read that fails is reported exactly where a read in place
// would have been.
class WeightsBeside final {
 public:
  WeightsBeside(const std::filesystem::path& root, const ProjectionRequest& request) {
    if (!request.weight_property) return;
    task_.emplace([&root, &request] { return read_weight_columns(root, request); });
  }
  Result<WeightColumns> get() { return std::move(task_->get()); }

 private:
  std::optional<runtime::SideTask<Result<WeightColumns>>> task_;
};

// Positions fit 32 bits (a larger selection takes the general course): half the bytes for every
// walk over the rows.
constexpr uint32_t kNoPosition = UINT32_MAX;

// Each edge row's weight, by row; only the rows that list entries are read.
using RowWeights = std::vector<double, UnfilledAllocator<double>>;

// The weight of every used edge row (`from_of[row]` is kNoPosition for a row that lists
// nothing), NaN for a used row without one; `weights` comes sized and unwritten. Property tables
// are written in the order of the edge rows as a rule, so each row is first tried against the
// edge row after the last one matched; a UUID table over the used rows serves the rest. A
// property table without the weight column holds no weights; the property is unknown only when
// no table that was read has it.
Status read_row_weights(const WeightColumns& columns, const ProjectionRequest& request,
                        const EdgeRows& edges, const uint32_t* from_of, RowWeights& weights) {
  const std::string& property = *request.weight_property;
  const auto used = [from_of](uint64_t row) { return from_of[row] != kNoPosition; };
  const auto uuid_of_row = [&](uint64_t row, size_t& hint, UuidBytes& out) {
    hint = edges.part_of(row, hint);
    const auto& part = edges.parts[hint];
    const int64_t local = static_cast<int64_t>(row - part.first_row);
    if (part.null_uuids && part.uuids->IsNull(local)) return false;
    std::memcpy(out.data(), part.uuids->GetValue(local), 16);
    return true;
  };
  // Built on the first miss only.
  std::vector<uint64_t> table;
  uint64_t mask = 0;
  const auto build_table = [&] {
    uint64_t count = 0;
    for (uint64_t row = 0; row < edges.rows; ++row) count += used(row) ? 1 : 0;
    table.assign(std::bit_ceil(std::max<uint64_t>(16, count * 2)), kAbsent);
    mask = table.size() - 1;
    size_t hint = 0;
    UuidBytes uuid;
    for (uint64_t row = 0; row < edges.rows; ++row) {
      if (!used(row) || !uuid_of_row(row, hint, uuid)) continue;
      uint64_t at = uuid_hash(uuid) & mask;
      while (table[at] != kAbsent) at = (at + 1) & mask;
      table[at] = row;
    }
  };
  const auto find_row = [&](const UuidBytes& uuid, uint64_t guess, size_t& hint) -> uint64_t {
    UuidBytes at_guess;
    if (guess < edges.rows && uuid_of_row(guess, hint, at_guess) && at_guess == uuid) return guess;
    if (table.empty()) build_table();
    size_t probe_hint = 0;
    UuidBytes held;
    for (uint64_t at = uuid_hash(uuid) & mask; table[at] != kAbsent; at = (at + 1) & mask) {
      if (uuid_of_row(table[at], probe_hint, held) && held == uuid) return table[at];
    }
    return kAbsent;
  };
  uint64_t guess = 0;
  size_t hint = 0;
  const auto visit = [&](const arrow::FixedSizeBinaryArray& uuids, const arrow::Array& column,
                         int64_t rows) -> Status {
    const bool null_uuids = uuids.null_count() != 0;
    const bool null_values = column.null_count() != 0;
    const double* doubles =
        column.type_id() == arrow::Type::DOUBLE
            ? static_cast<const arrow::DoubleArray&>(column).raw_values()
            : nullptr;
    for (int64_t row = 0; row < rows; ++row) {
      if (null_uuids && uuids.IsNull(row)) continue;
      const UuidBytes uuid = uuid_at(uuids, row);
      const uint64_t found = find_row(uuid, guess, hint);
      if (found == kAbsent) continue;
      guess = found + 1;
      if (!used(found) || (null_values && column.IsNull(row))) continue;
      if (doubles != nullptr) {
        weights[found] = doubles[row];
        continue;
      }
      const auto value = weight_value(column, row);
      if (!value) return fail(weight_type_error(property));
      weights[found] = *value;
    }
    return ok();
  };
  // A part whose every row names the edge row at its own place in the tables' order is placed
  // on its own, on the pool; each writes only its rows, all of them (NaN where the weight is
  // null, whether or not the row is used), so a part taken again below in the chain of guesses
  // writes the same weights over them. The rows of the other parts are NaN before any is taken.
  const size_t count = columns.parts.size();
  std::vector<uint64_t> first_row(count + 1, 0);
  for (size_t p = 0; p < count; ++p) {
    first_row[p + 1] = first_row[p] + static_cast<uint64_t>(columns.parts[p].uuids->length());
  }
  std::vector<uint8_t> in_place(count, 0);
  if (count > 1 && first_row[count] == edges.rows) {
    (void)relational::parallel_for(count, count, [&](size_t p) -> relational::RelStatus {
      const auto& uuids = *columns.parts[p].uuids;
      const auto& column = *columns.parts[p].values;
      if (column.type_id() != arrow::Type::DOUBLE || uuids.null_count() != 0) return {};
      const double* doubles = static_cast<const arrow::DoubleArray&>(column).raw_values();
      const bool null_values = column.null_count() != 0;
      size_t row_hint = 0;
      UuidBytes held;
      for (int64_t row = 0; row < uuids.length(); ++row) {
        const uint64_t edge_row = first_row[p] + static_cast<uint64_t>(row);
        if (!uuid_of_row(edge_row, row_hint, held) ||
            std::memcmp(held.data(), uuids.GetValue(row), 16) != 0) {
          return {};
        }
        weights[edge_row] = null_values && column.IsNull(row) ? std::nan("") : doubles[row];
      }
      in_place[p] = 1;
      return {};
    });
  }
  const auto fill_missing = [&](uint64_t from, uint64_t to) {
    relational::parallel_ranges(to - from, uint64_t{1} << 20, [&](size_t begin, size_t end) {
      std::fill(weights.begin() + static_cast<int64_t>(from + begin),
                weights.begin() + static_cast<int64_t>(from + end), std::nan(""));
    });
  };
  if (first_row[count] != edges.rows) {
    fill_missing(0, edges.rows);
  } else {
    for (size_t p = 0; p < count; ++p) {
      if (!in_place[p]) fill_missing(first_row[p], first_row[p + 1]);
    }
  }
  for (size_t p = 0; p < count; ++p) {
    if (in_place[p]) {
      guess = first_row[p + 1];
      continue;
    }
    const auto& part = columns.parts[p];
    KW_TRY(visit(*part.uuids, *part.values, part.uuids->length()));
  }
  return ok();
}

// From this many edge rows on, the rows are resolved and placed in slabs on the CPU pool.
constexpr uint64_t kSlabsFromRows = uint64_t{1} << 17;

// Consecutive runs of edge rows, each resolved, counted and placed by one task: a node's entries
// follow row order, outgoing before incoming within a row, whatever the number of slabs. Every
// position fits 32 bits: there are fewer than 2^31 rows.
using Slabs = SlabCounts<uint32_t>;

// As many slabs as threads for a large input, fewer when the counts would outweigh the rows (a
// row lists at most two entries). Without counts, as many as there are threads and chunks.
size_t slab_count(uint64_t rows, size_t nodes, size_t chunks, bool counting) {
  if (rows < kSlabsFromRows || nodes == 0) return 1;
  auto* pool = arrow::internal::GetCpuThreadPool();
  const auto threads = static_cast<uint64_t>(std::max(1, pool->GetCapacity()));
  const uint64_t slabs = counting ? slabs_for(threads, 2 * rows, nodes) : threads;
  return static_cast<size_t>(std::min(slabs, static_cast<uint64_t>(chunks)));
}

// The slabs' ranges on the CPU pool.
void pool_ranges(size_t count, size_t range, const std::function<void(size_t, size_t)>& body) {
  relational::parallel_ranges(count, range, body);
}

// Each edge row's ends as node positions, kNoPosition for a row that lists nothing (another
// relationship, a null identity, an end outside the selection).
struct ListedEnds {
  std::vector<uint32_t> from;
  std::vector<uint32_t> to;
  uint64_t listed = 0;
  // A listed row has no UUID.
  bool missing_uuid = false;
  // The listed rows' edge ids ascend strictly in row order: every node's entries, placed in row
  // order, are then already in (edge id, target) order.
  bool ascending_ids = true;
};

// A run of one part's rows and what resolving them found.
struct RowChunk {
  size_t part;
  int64_t begin;
  int64_t end;
  bool missing_uuid = false;
  bool ascending = true;
  uint64_t rows_listed = 0;  // first_id and last_id hold only when some row was listed
  uint64_t first_id = 0;
  uint64_t last_id = 0;
};

// Resolves one chunk's rows into `from_of` and `to_of` (indexed by the part's rows), counting
// each listed row's source in `count_from` and target in `count_to` when they are given.
// `find` gives a node id's position or kAbsent. Everything the loop reads is passed in or held
// in locals: through references, each would be read again for every row. Without `kChecks` the
// part holds no null and no relationship is matched, the usual case, and the loop has nothing to
// test but the ends.
template <bool kChecks, typename Find>
void resolve_chunk(const EdgeRows::Part& part, std::optional<std::string_view> relationship,
                   const Find& find, uint32_t* from_of, uint32_t* to_of, uint32_t* count_from,
                   uint32_t* count_to, RowChunk& chunk) {
  const bool null_ends = part.null_ends;
  const bool null_uuids = part.null_uuids;
  const uint64_t* src_values = part.src_values;
  const uint64_t* dst_values = part.dst_values;
  const uint64_t* id_values = part.id_values;
  // The findings in a copy of the chunk's own: a local the loop alone sees stays in registers.
  RowChunk found = chunk;
  for (int64_t local = chunk.begin; local < chunk.end; ++local) {
    if constexpr (kChecks) {
      if (relationship) {
        const std::string_view name =
            part.names->IsNull(local) ? std::string_view() : part.names->GetView(local);
        if (name != *relationship) continue;
      }
      if (null_ends && (part.dsts->IsNull(local) || part.srcs->IsNull(local) ||
                        (part.ids != nullptr && part.ids->IsNull(local)))) {
        continue;
      }
    }
    const uint64_t s = find(src_values[local]);
    if (s == kAbsent) continue;
    const uint64_t t = find(dst_values[local]);
    if (t == kAbsent) continue;
    from_of[local] = static_cast<uint32_t>(s);
    to_of[local] = static_cast<uint32_t>(t);
    if (count_from != nullptr) ++count_from[s];
    if (count_to != nullptr) ++count_to[t];
    if constexpr (kChecks) {
      if (null_uuids && part.uuids->IsNull(local)) found.missing_uuid = true;
    }
    // Rows read without their ids are only counted.
    const uint64_t id = id_values == nullptr ? 0 : id_values[local];
    if (found.rows_listed != 0 && id <= found.last_id) found.ascending = false;
    if (found.rows_listed == 0) found.first_id = id;
    ++found.rows_listed;
    found.last_id = id;
  }
  chunk = found;
}

// Resolves the rows in chunks, the chunks of a slab in order on one task, and, when `counting`,
// counts each node's entries in the slab's counts. Each chunk writes only its own rows, so the
// result is the same at any thread count.
ListedEnds resolve_listed_ends(const EdgeRows& edges, const IdIndex& node_index,
                               const ProjectionRequest& request, size_t nodes, bool counting,
                               Slabs& slabs) {
  constexpr int64_t kChunkRows = int64_t{1} << 16;
  std::vector<RowChunk> chunks;
  for (size_t p = 0; p < edges.parts.size(); ++p) {
    const int64_t count = edges.parts[p].srcs->length();
    for (int64_t begin = 0; begin < count; begin += kChunkRows) {
      chunks.push_back({p, begin, std::min(count, begin + kChunkRows)});
    }
  }
  slabs.count = slab_count(edges.rows, nodes, chunks.size(), counting);
  slabs.nodes = nodes;
  // Slab k resolves the chunks [first_chunk[k], first_chunk[k + 1]).
  std::vector<size_t> first_chunk(slabs.count + 1);
  slabs.first.resize(slabs.count + 1);
  for (size_t k = 0; k <= slabs.count; ++k) {
    first_chunk[k] = chunks.size() * k / slabs.count;
    slabs.first[k] = first_chunk[k] < chunks.size()
                         ? edges.parts[chunks[first_chunk[k]].part].first_row +
                               static_cast<uint64_t>(chunks[first_chunk[k]].begin)
                         : edges.rows;
  }
  if (counting) slabs.make_counts();
  ListedEnds ends;
  // Rows that list nothing are left as filled here.
  resize_in_large_room(ends.from, edges.rows, kNoPosition);
  resize_in_large_room(ends.to, edges.rows, kNoPosition);
  const bool filter = request.relationship != storage::kAnyRelation;
  const bool outgoing = request.direction != ProjectionDirection::kIncoming;
  const bool incoming = request.direction != ProjectionDirection::kOutgoing;
  const auto resolve = [&](size_t k) -> relational::RelStatus {
    uint32_t* counts = counting ? slabs.of(k) : nullptr;
    if (counting) std::fill_n(counts, nodes, 0);
    uint32_t* count_from = outgoing ? counts : nullptr;
    uint32_t* count_to = incoming ? counts : nullptr;
    for (size_t c = first_chunk[k]; c < first_chunk[k + 1]; ++c) {
      const auto& part = edges.parts[chunks[c].part];
      std::optional<std::string_view> relationship;
      if (filter && part.names != nullptr) relationship = request.relationship;
      uint32_t* from_of = ends.from.data() + part.first_row;
      uint32_t* to_of = ends.to.data() + part.first_row;
      const bool checks = relationship || part.null_ends || part.null_uuids;
      const auto resolve_with = [&](const auto& find) {
        if (checks) {
          resolve_chunk<true>(part, relationship, find, from_of, to_of, count_from, count_to,
                              chunks[c]);
        } else {
          resolve_chunk<false>(part, relationship, find, from_of, to_of, count_from, count_to,
                               chunks[c]);
        }
      };
      if (const auto contiguous = node_index.contiguous()) {
        resolve_with(*contiguous);
      } else {
        resolve_with([&node_index](uint64_t id) { return node_index.find(id); });
      }
    }
    return {};
  };
  (void)relational::parallel_for(slabs.count, slabs.count, resolve);
  bool any = false;
  uint64_t last = 0;
  for (const auto& chunk : chunks) {
    ends.missing_uuid = ends.missing_uuid || chunk.missing_uuid;
    ends.listed += chunk.rows_listed;
    if (chunk.rows_listed == 0) continue;
    if (!chunk.ascending || (any && chunk.first_id <= last)) ends.ascending_ids = false;
    any = true;
    last = chunk.last_id;
  }
  return ends;
}

// Whether every edge row lists its entries as a rule: every stored node is selected and every
// relationship asked for.
bool lists_every_row(const StoredNodes& stored, const ProjectionRequest& request) {
  return request.relationship == storage::kAnyRelation && stored.clean &&
         stored.nodes.size() == stored.rows;
}

// The projection straight from the edge rows: one read of the identity columns, rows placed by
// counting, each entry taking its UUID and weight from its own row. None when a used row has no
// UUID: the general course reports that.
Result<std::optional<KeptProjection>> project_topology_edges(
    const StoredNodes& stored, const ProjectionRequest& request, EdgeRows& edges,
    bool keep_sides, std::vector<ProjectedEdge>& room, const std::function<void()>& room_made,
    WeightsBeside& weight_read) {
  if (stored.nodes.size() >= kNoPosition) return std::optional<KeptProjection>();
  // A node's entries are counted in 32 bits, and a row lists at most two.
  if (edges.rows >= uint64_t{1} << 31) return std::optional<KeptProjection>();
  KeptProjection kept;
  AlgorithmProjection& projection = kept.projection;
  projection = projection_of_nodes(stored);
  projection.directed = request.direction != ProjectionDirection::kBoth;
  const size_t n = projection.nodes.size();
  IdIndex node_index;
  node_index.build(projection.nodes);
  const auto direction = request.direction;
  const bool outgoing = direction != ProjectionDirection::kIncoming;
  const bool incoming = direction != ProjectionDirection::kOutgoing;
  const uint64_t per_row = (outgoing ? 1 : 0) + (incoming ? 1 : 0);
  // When every row lists its entries, as a rule, their room was made while the rows were read,
  // or is made while they are resolved; it is made again in the rare case that some row lists
  // none. With a weight, the room is made only once the weight columns are matched and gone:
  // made beside them, it would hold both at once.
  const bool weighted = request.weight_property.has_value();
  const bool every_row = lists_every_row(stored, request) && !weighted;
  Slabs slabs;
  ListedEnds ends;
  // A small input is resolved and placed on this thread alone.
  const bool apart = edges.rows >= kSlabsFromRows;
  run_together(apart, {[&] {
                  ends = resolve_listed_ends(edges, node_index, request, n, true, slabs);
                },
                [&] {
                  room_made();
                  if (!every_row) return;
                  projection.entries = std::move(room);
                  if (projection.entries.empty()) {
                    projection.entries = take_spare_room(edges.rows * per_row);
                    resize_in_large_room(projection.entries, edges.rows * per_row);
                  }
                }});
  if (ends.missing_uuid) return std::optional<KeptProjection>();
  edges.release_ends();
  // Each entry's side is kept when the rows will not be sorted: a one-direction projection is
  // then the entries of its side, in order.
  kept.sided = keep_sides && incoming && outgoing && ends.ascending_ids;
  std::vector<uint8_t>& sides = kept.outgoing;
  // Otherwise the entries' room is made while the weights are read, or after them.
  const uint64_t total = ends.listed * per_row;
  RowWeights weights;
  Status weights_read = ok();
  if (projection.entries.size() != total) projection.entries = std::vector<ProjectedEdge>();
  const auto make_entries_room = [&] {
    if (projection.entries.size() == total) return;
    if (projection.entries.empty()) projection.entries = take_spare_room(total);
    resize_in_large_room(projection.entries, total);
  };
  run_together(apart, {[&] {
                  if (!weighted) make_entries_room();
                  if (kept.sided) sides.resize(total);
                },
                [&] {
                  if (!request.weight_property || total == 0) return;
                  weights.resize(edges.rows);
                  auto columns = weight_read.get();
                  weights_read =
                      columns ? read_row_weights(*columns, request, edges, ends.from.data(), weights)
                              : Status(fail(columns.error()));
                },
                [&] { projection.offsets = start_slabs(slabs, pool_ranges); }});
  KW_TRY(weights_read);
  if (total == 0) return std::optional<KeptProjection>(std::move(kept));
  if (weighted) {
    // The entries, and the search rows below, go into the room the weight columns just left.
    arrow::default_memory_pool()->ReleaseUnused();
    make_entries_room();
  }
  // The search rows of a projection a weighted search reads are placed beside its entries rather
  // than copied from the entries by the first search. Entries that will be sorted leave them to
  // that search.
  std::shared_ptr<SearchRows> search;
  if (request.searched && request.weight_property && ends.ascending_ids) {
    search = std::make_shared<SearchRows>();
    search->entries.reserve(total);
    relational::prepare_huge_page_room(search->entries.data(), total * sizeof(SearchEntry));
    search->entries.resize(total);
  }
  // Each slab places its own rows.
  (void)relational::parallel_for(slabs.count, slabs.count, [&](size_t k) -> relational::RelStatus {
    uint32_t* cursor = slabs.of(k);
    ProjectedEdge* entries = projection.entries.data();
    const uint64_t begin = slabs.first[k];
    const uint64_t end = slabs.first[k + 1];
    // Held in locals: the entries' UUID bytes may alias anything, so a member read inside the
    // loop would be read again for every row.
    const bool sided = kept.sided;
    const bool out = outgoing;
    const bool in = incoming;
    uint8_t* side_of = sides.data();
    SearchEntry* search_of = search == nullptr ? nullptr : search->entries.data();
    const double* weight_of = weights.empty() ? nullptr : weights.data();
    for (size_t p = edges.part_of(begin, 0); p < edges.parts.size(); ++p) {
      const auto& part = edges.parts[p];
      if (part.first_row >= end) break;
      const int64_t from = static_cast<int64_t>(std::max(begin, part.first_row) - part.first_row);
      const int64_t to =
          std::min(part.ids->length(), static_cast<int64_t>(end - part.first_row));
      const uint32_t* from_of = ends.from.data() + part.first_row;
      const uint32_t* to_of = ends.to.data() + part.first_row;
      const double* row_weight = weight_of == nullptr ? nullptr : weight_of + part.first_row;
      const uint8_t* uuid_bytes = part.uuids->raw_values();
      const int64_t uuid_width = part.uuids->byte_width();
      const uint64_t* id_values = part.id_values;
      for (int64_t local = from; local < to; ++local) {
        const uint32_t s = from_of[local];
        if (s == kNoPosition) continue;
        ProjectedEdge entry;
        std::memcpy(entry.edge_uuid.data(), uuid_bytes + local * uuid_width, 16);
        entry.edge_id = id_values[local];
        if (row_weight != nullptr) entry.weight = row_weight[local];
        const uint32_t t = to_of[local];
        if (out) {
          const uint32_t at = cursor[s]++;
          entry.target = t;
          entries[at] = entry;
          if (sided) side_of[at] = 1;
          if (search_of != nullptr) search_of[at] = SearchEntry{entry.weight, t};
        }
        if (in) {
          const uint32_t at = cursor[t]++;
          entry.target = s;
          entries[at] = entry;
          if (sided) side_of[at] = 0;
          if (search_of != nullptr) search_of[at] = SearchEntry{entry.weight, s};
        }
      }
    }
    return {};
  });
  if (!ends.ascending_ids) sort_entries_by_edge(projection);
  // Strictly ascending ids put every id on one row, and every entry takes its row's UUID.
  if (ends.ascending_ids) note_edge_ids_name_one_uuid(projection);
  if (ends.ascending_ids && incoming && outgoing) note_rows_listed_at_both_ends(projection);
  ends = {};
  if (search != nullptr) {
    search->note_weights();
    projection.search_rows.adopt(projection.entries, std::move(search));
  }
  if (request.weight_property) {
    // The first failing entry in (source, edge id, target) order is the one reported.
    for (const auto& entry : projection.entries) {
      if (!std::isfinite(entry.weight)) {
        return fail(KwError::validation(
            format_message("edge weight is missing, NULL, NaN, or infinite for edge {}",
                           Uuid(entry.edge_uuid).to_string())));
      }
    }
  }
  return std::optional<KeptProjection>(std::move(kept));
}

}  // namespace

Result<std::optional<ListedEdgeEnds>> read_listed_edge_ends(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& root, bool typed_edges,
    const ProjectionRequest& request) {
  static_assert(ListedEdgeEnds::kUnlisted == kNoPosition);
  if (!answers_from_topology(adjacency)) return std::optional<ListedEdgeEnds>();
  // Read as the projection reads them, so that a failure is the one it meets first; only the
  // pages of ids and UUIDs that a footer shows are all present are left unread.
  NodesBeside node_read(adjacency, root, request.label);
  KW_ASSIGN_OR_RETURN(const EdgeRows edges,
                      read_edge_rows(root, typed_edges, request, {}, /*ends_only=*/true));
  KW_ASSIGN_OR_RETURN(std::shared_ptr<const StoredNodes> stored, node_read.get());
  if (stored->nodes.size() >= kNoPosition || edges.rows >= uint64_t{1} << 31) {
    return std::optional<ListedEdgeEnds>();
  }
  IdIndex node_index;
  node_index.build(stored->nodes);
  Slabs slabs;
  // The ends alone: no entry is placed, so nothing is counted.
  ListedEnds ends =
      resolve_listed_ends(edges, node_index, request, stored->nodes.size(), false, slabs);
  if (ends.missing_uuid) return std::optional<ListedEdgeEnds>();
  const uint64_t per_row = request.direction == ProjectionDirection::kBoth ? 2 : 1;
  ListedEdgeEnds out;
  out.stored = std::move(stored);
  out.from = std::move(ends.from);
  out.to = std::move(ends.to);
  out.entries = ends.listed * per_row;
  return std::optional<ListedEdgeEnds>(std::move(out));
}

Result<std::optional<KeptProjection>> read_edge_row_projection(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& root, bool typed_edges,
    const ProjectionRequest& request, bool keep_sides) {
  if (!answers_from_topology(adjacency)) return std::optional<KeptProjection>();
  // The edge columns and the nodes are read at once; a failure is the one a read of the edges,
  // then the nodes, meets first.
  NodesBeside node_read(adjacency, root, request.label);
  // A large edge file tells its row count before its rows are decoded: the entries' room is made
  // beside the decoding when the nodes say that every row lists and no weight is read.
  std::vector<ProjectedEdge> room;
  std::optional<runtime::SideTask<bool>> room_task;
  const auto make_room = [&](int64_t rows) {
    // A footer's count is not checked yet, and this route takes fewer than 2^31 rows: a larger
    // count makes no room it would throw away.
    if (rows <= 0 || rows >= int64_t{1} << 31 || request.weight_property) return;
    room_task.emplace([&, rows] {
      const auto& stored = node_read.get();
      if (stored && lists_every_row(**stored, request)) {
        const size_t per_row = request.direction == ProjectionDirection::kBoth ? 2 : 1;
        resize_in_large_room(room, static_cast<size_t>(rows) * per_row);
      }
      return true;
    });
  };
  WeightsBeside weight_read(root, request);
  KW_ASSIGN_OR_RETURN(EdgeRows edges, read_edge_rows(root, typed_edges, request, make_room));
  KW_ASSIGN_OR_RETURN(const std::shared_ptr<const StoredNodes> stored, node_read.get());
  return project_topology_edges(
      *stored, request, edges, keep_sides, room,
      [&] {
        if (room_task) room_task->get();
      },
      weight_read);
}

}  // namespace kw::algorithms::detail
