#include "algorithms/projection/node_property_projection.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <cmath>
#include <optional>
#include <variant>

#include <arrow/api.h>

#include "algorithms/analyze/analyze_uuid_graph.h"
#include "algorithms/framework/message_format.h"
#include "algorithms/projection/projection_order.h"
#include "algorithms/projection/projection_reads.h"
#include "contract/uuid/uuid.h"
#include "relational/parallel.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/topology_reads.h"
#include "storage/properties/property_decode.h"
#include "storage/properties/property_files.h"
#include "storage/properties/property_reads.h"

namespace kw::algorithms {

namespace {

// One property of every node of the table; only that column is decoded.
Result<std::map<storage::EntityUuid, storage::PropertyValue>> read_values(
    const std::filesystem::path& workspace, std::string_view table, std::string_view property) {
  auto values = storage::load_node_property_values(workspace, table, property);
  if (!values) return fail(KwError::execution(values.error().message()));
  return values;
}

bool is_null(const storage::PropertyValue& value) {
  return std::holds_alternative<storage::NullValue>(value.value);
}

enum class HeldKind : uint8_t { kNone, kInteger, kText, kOther };

// One stored value per node: integers and texts in flat lists, any other kind as decoded.
// Decoded integers and texts are held flat too, so two equal values always compare equal. The
// text list is made at the first text, so integer labels never pay for it.
struct HeldValues {
  explicit HeldValues(size_t n) : kind(n, HeldKind::kNone), integer(n, 0) {}

  void set_integer(size_t i, int64_t value) {
    kind[i] = HeldKind::kInteger;
    integer[i] = value;
  }
  void set_text(size_t i, std::string_view value) {
    if (text.empty()) text.resize(kind.size());
    kind[i] = HeldKind::kText;
    text[i].assign(value);
  }
  void set(size_t i, storage::PropertyValue value) {
    if (const auto* number = std::get_if<int64_t>(&value.value)) return set_integer(i, *number);
    if (const auto* words = std::get_if<std::string>(&value.value)) return set_text(i, *words);
    kind[i] = HeldKind::kOther;
    other.insert_or_assign(i, std::move(value));
  }
  void clear(size_t i) {
    if (kind[i] == HeldKind::kOther) other.erase(i);
    kind[i] = HeldKind::kNone;
  }
  void take(size_t i, HeldValues& from) {
    kind[i] = from.kind[i];
    integer[i] = from.integer[i];
    if (from.kind[i] == HeldKind::kText) {
      if (text.empty()) text.resize(kind.size());
      text[i] = std::move(from.text[i]);
    }
    if (from.kind[i] == HeldKind::kOther) other.insert_or_assign(i, std::move(from.other.at(i)));
  }
  bool equals(size_t i, const HeldValues& with) const {
    if (kind[i] != with.kind[i]) return false;
    switch (kind[i]) {
      case HeldKind::kInteger:
        return integer[i] == with.integer[i];
      case HeldKind::kText:
        return text[i] == with.text[i];
      case HeldKind::kOther:
        return other.at(i) == with.other.at(i);
      case HeldKind::kNone:
        break;
    }
    return true;
  }

  std::vector<HeldKind> kind;
  std::vector<int64_t> integer;
  std::vector<std::string> text;
  std::unordered_map<size_t, storage::PropertyValue> other;
};

// The node UUID and `property` columns of a table decoded side by side, each on its own thread
// (a small file's both on this one), as one batch; none, for the read of both at once to answer, unless each gives one batch and
// their rows agree.
std::optional<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_columns_apart(
    const std::filesystem::path& path, std::string_view property) {
  if (property == storage::kNodeUuidColumn) return std::nullopt;
  static const auto kNoColumns = arrow::schema(arrow::FieldVector{});
  std::optional<Result<std::optional<storage::BatchList>>> uuids;
  std::optional<Result<std::optional<storage::BatchList>>> values;
  if (storage::reads_in_place(path)) {
    // A small file is decoded on this thread, both columns under one footer read.
    auto sets = storage::read_parquet_column_sets(
        path, kNoColumns, {{std::string(storage::kNodeUuidColumn)}, {std::string(property)}});
    if (!sets) return std::nullopt;
    uuids.emplace(std::move((*sets)[0]));
    values.emplace(std::move((*sets)[1]));
  } else {
    detail::run_together(
        {[&] {
           uuids.emplace(storage::read_parquet_columns(
               path, kNoColumns, {std::string(storage::kNodeUuidColumn)}));
         },
         [&] {
           values.emplace(
               storage::read_parquet_columns(path, kNoColumns, {std::string(property)}));
         }});
  }
  const auto single = [](const Result<std::optional<storage::BatchList>>& read) {
    return read.has_value() && read->has_value() && (*read)->size() == 1 &&
           (**read)[0]->num_columns() == 1;
  };
  if (!single(*uuids) || !single(*values)) return std::nullopt;
  const auto& id_batch = (**uuids)->front();
  const auto& value_batch = (**values)->front();
  if (id_batch->num_rows() != value_batch->num_rows()) return std::nullopt;
  auto schema = arrow::schema({id_batch->schema()->field(0), value_batch->schema()->field(0)});
  return std::vector<std::shared_ptr<arrow::RecordBatch>>{arrow::RecordBatch::Make(
      std::move(schema), id_batch->num_rows(), {id_batch->column(0), value_batch->column(0)})};
}

// The batches of one node property table holding the node UUID and `property`: only those two
// columns are decoded when the file has both, and none when it lacks the property (the table
// gives no value); otherwise the whole table, so a file without the UUID column is refused as
// before.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_partition_batches(
    const std::filesystem::path& path, std::string_view property) {
  static const auto kNoColumns = arrow::schema(arrow::FieldVector{});
  if (auto apart = read_columns_apart(path, property)) return std::move(*apart);
  auto columns = storage::read_parquet_columns(
      path, kNoColumns, {std::string(storage::kNodeUuidColumn), std::string(property)});
  if (!columns) return fail(KwError::execution(columns.error().message()));
  if (*columns) return std::move(**columns);
  auto value = storage::read_parquet_columns(path, kNoColumns, {std::string(property)});
  if (!value) return fail(KwError::execution(value.error().message()));
  if (!*value) return std::vector<std::shared_ptr<arrow::RecordBatch>>{};
  const storage::StagedList none;
  auto batches = storage::read_property_table(none, path);
  if (!batches) return fail(KwError::execution(batches.error().message()));
  return batches;
}

// The batches of the named node property table, as `read_partition_batches` gives them.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_table_batches(
    const std::filesystem::path& workspace, const std::string& table, std::string_view property) {
  auto path = storage::node_property_table_path(workspace, table);
  if (!path) return fail(KwError::execution(path.error().message()));
  return read_partition_batches(*path, property);
}

}  // namespace

std::string node_uuid_text(const UuidBytes& uuid) { return Uuid(uuid).to_string(); }

KwError projection_invalid(std::string message) { return KwError::validation(std::move(message)); }

std::optional<double> exact_feature_number(const storage::PropertyValue& value) {
  if (const auto* d = std::get_if<double>(&value.value)) {
    return std::isfinite(*d) ? std::optional(*d) : std::nullopt;
  }
  if (const auto* i = std::get_if<int64_t>(&value.value)) {
    if (*i > kExactFeatureInteger || *i < -kExactFeatureInteger) return std::nullopt;
    return static_cast<double>(*i);
  }
  return std::nullopt;
}

KwError feature_value_error(const UuidBytes& node, std::string_view property) {
  return projection_invalid(format_message(
      "node {} feature property {} must be a finite numeric scalar or non-empty fixed-length "
      "numeric list",
      node_uuid_text(node), property));
}

Status attach_features(AlgorithmProjection& projection,
                       const std::unordered_map<uint64_t, std::vector<double>>& rows) {
  if (rows.size() != projection.nodes.size()) {
    return fail(KwError::execution("resolved feature matrix does not match the selected node projection"));
  }
  std::vector<std::vector<double>> features;
  features.reserve(projection.nodes.size());
  for (uint64_t node : projection.nodes) {
    const auto it = rows.find(node);
    if (it == rows.end()) {
      return fail(KwError::execution("resolved feature matrix does not match the selected node projection"));
    }
    features.push_back(it->second);
  }
  projection.features = std::move(features);
  return ok();
}

Result<std::unordered_map<uint64_t, double>> read_numeric_node_property(
    const AlgorithmProjection& projection, const std::filesystem::path& workspace,
    std::string_view property) {
  std::unordered_map<uint64_t, double> numbers;
  KW_ASSIGN_OR_RETURN(const auto tables, storage::list_property_tables(workspace));
  for (const auto& table : tables) {
    KW_ASSIGN_OR_RETURN(const auto values, read_values(workspace, table, property));
    for (const auto& [uuid, value] : values) {
      const auto position = projection.position_of_uuid(uuid);
      if (!position || is_null(value)) continue;
      const auto number = exact_feature_number(value);
      if (!number) {
        return fail(projection_invalid(format_message(
            "node {} property {} must be finite and numeric", node_uuid_text(uuid), property)));
      }
      const uint64_t node = projection.nodes[*position];
      const auto [known, inserted] = numbers.try_emplace(node, *number);
      if (!inserted &&
          std::bit_cast<uint64_t>(known->second) != std::bit_cast<uint64_t>(*number)) {
        return fail(projection_invalid(
            format_message("node {} has conflicting property {}", node_uuid_text(uuid), property)));
      }
    }
  }
  for (size_t p = 0; p < projection.nodes.size(); ++p) {
    if (!numbers.contains(projection.nodes[p])) {
      return fail(projection_invalid(format_message(
          "node {} is missing property {}", node_uuid_text(projection.node_uuids[p]), property)));
    }
  }
  return numbers;
}

Result<PartitionColumn> read_partition_column(const AlgorithmProjection& projection,
                                              const std::filesystem::path& workspace,
                                              std::string_view property) {
  // The first table's columns are read and decoded while the ranks and the UUID list are made:
  // neither waits for the other. A failure to list or read the tables is answered after the
  // ranks, as when they were made first.
  const auto listed = storage::list_property_tables(workspace);
  std::vector<std::shared_ptr<arrow::RecordBatch>> first_batches;
  std::optional<KwError> first_failure;
  std::shared_ptr<const ProjectionOrder> order;
  PartitionColumn out;
  detail::run_together(
      {[&] {
         // Only node ranks are read here: a projection whose members need no edge ranks is
         // spared them.
         order = edges_listed_once_at_each_end(projection) ? node_uuid_order(projection)
                                                           : projection_order(projection);
         // The distinct selected UUIDs in ascending order.
         if (!order->first_repeated_rank) {
           // Every rank its own UUID: the list is copied in slices on the CPU pool.
           out.uuids.resize(order->by_rank.size());
           relational::parallel_ranges(
               out.uuids.size(), size_t{1} << 14, [&](size_t begin, size_t end) {
                 for (size_t r = begin; r < end; ++r) {
                   out.uuids[r] = projection.node_uuids[order->by_rank[r]];
                 }
               });
         } else {
           out.uuids.reserve(order->by_rank.size());
           for (const uint32_t p : order->by_rank) {
             const UuidBytes& uuid = projection.node_uuids[p];
             if (!out.uuids.empty() && out.uuids.back() == uuid) continue;
             out.uuids.push_back(uuid);
           }
         }
       },
       [&] {
         if (!listed || listed->empty()) return;
         auto read = read_table_batches(workspace, listed->front(), property);
         if (read) {
           first_batches = std::move(*read);
         } else {
           first_failure = std::move(read).error();
         }
       }});
  if (!listed) return fail(listed.error());
  const std::vector<std::string>& tables = *listed;
  const size_t n = out.uuids.size();
  // Stored rows usually come in position order: row r is checked against position r first, and
  // its slot is that position's rank while node UUIDs are unique. Other rows are found through
  // an open-addressed table from UUID key to slot, built at the first of them.
  const bool ranks_are_slots = !order->first_repeated_rank;
  const size_t buckets = std::bit_ceil(std::max<size_t>(2 * n, 16));
  constexpr uint32_t kEmpty = UINT32_MAX;
  std::vector<std::pair<uint64_t, uint64_t>> keys;
  std::vector<uint32_t> table_of;
  const auto bucket_of = [&](const std::pair<uint64_t, uint64_t>& key) {
    return static_cast<size_t>((key.first ^ (key.second * 0x9E3779B97F4A7C15ULL)) >> 7) &
           (buckets - 1);
  };
  const auto build_table = [&] {
    keys.reserve(n);
    for (const auto& uuid : out.uuids) keys.push_back(uuid_key(uuid));
    table_of.assign(buckets, kEmpty);
    for (size_t i = 0; i < n; ++i) {
      size_t b = bucket_of(keys[i]);
      while (table_of[b] != kEmpty) b = (b + 1) & (buckets - 1);
      table_of[b] = static_cast<uint32_t>(i);
    }
  };
  // Through the table only: the caller has made it.
  const auto find_slot = [&](const uint8_t* bytes) -> std::optional<size_t> {
    UuidBytes uuid;
    std::memcpy(uuid.data(), bytes, uuid.size());
    const auto key = uuid_key(uuid);
    for (size_t b = bucket_of(key); table_of[b] != kEmpty; b = (b + 1) & (buckets - 1)) {
      if (keys[table_of[b]] == key) return table_of[b];
    }
    return std::nullopt;
  };
  const auto at_position = [&](const uint8_t* bytes, uint64_t table_row) {
    return ranks_are_slots && table_row < order->node_rank.size() &&
           std::memcmp(projection.node_uuids[table_row].data(), bytes, 16) == 0;
  };
  const auto slot_of = [&](const uint8_t* bytes, uint64_t table_row) -> std::optional<size_t> {
    if (at_position(bytes, table_row)) return order->node_rank[table_row];
    if (table_of.empty()) build_table();
    return find_slot(bytes);
  };
  // The slot of every row of a batch, or kNoSlot for a null value or a node not selected:
  // matched in ranges on the CPU pool, each range writing its own rows. Rows the position check
  // misses are looked up once the table is made, again in ranges.
  constexpr uint32_t kNoSlot = UINT32_MAX;
  constexpr uint32_t kLookUp = UINT32_MAX - 1;
  constexpr size_t kMatchRange = size_t{1} << 14;
  std::vector<uint32_t> row_slots;
  // Whether every row of the table so far was found at its own position: its slots are then
  // distinct, as distinct rows name distinct positions.
  bool rows_at_positions = true;
  const auto match_rows = [&](const arrow::FixedSizeBinaryArray& uuids,
                              const arrow::Array& column, uint64_t first_row) {
    const size_t rows = static_cast<size_t>(column.length());
    row_slots.resize(rows);
    std::atomic<bool> missed = false;
    relational::parallel_ranges(rows, kMatchRange, [&](size_t begin, size_t end) {
      bool miss = false;
      for (size_t row = begin; row < end; ++row) {
        const auto r = static_cast<int64_t>(row);
        if (column.IsNull(r)) {
          row_slots[row] = kNoSlot;
        } else if (at_position(uuids.GetValue(r), first_row + row)) {
          row_slots[row] = order->node_rank[first_row + row];
        } else {
          row_slots[row] = kLookUp;
          miss = true;
        }
      }
      if (miss) missed.store(true, std::memory_order_relaxed);
    });
    if (!missed.load()) return;
    rows_at_positions = false;
    if (table_of.empty()) build_table();
    relational::parallel_ranges(rows, kMatchRange, [&](size_t begin, size_t end) {
      for (size_t row = begin; row < end; ++row) {
        if (row_slots[row] != kLookUp) continue;
        const auto slot = find_slot(uuids.GetValue(static_cast<int64_t>(row)));
        row_slots[row] = slot ? static_cast<uint32_t>(*slot) : kNoSlot;
      }
    });
  };
  const auto storage_failure = [](std::string message) {
    return fail(KwError::execution(std::move(message)));
  };

  // The value kept per node across tables, and this table's value (a later row of one table
  // overrides an earlier one; a value in a later table must equal the one already kept). Until
  // a table has given a value, a table's values are written straight into the kept ones: they
  // are what taking them over would keep.
  HeldValues kept(n);
  bool kept_empty = true;
  std::optional<HeldValues> later;
  std::vector<size_t> touched;
  for (size_t t = 0; t < tables.size(); ++t) {
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    if (t == 0) {
      if (first_failure) return fail(std::move(*first_failure));
      batches = std::move(first_batches);
    } else {
      KW_ASSIGN_OR_RETURN(batches, read_table_batches(workspace, tables[t], property));
    }
    if (!kept_empty && !later) later.emplace(n);
    HeldValues& in_table = kept_empty ? kept : *later;
    for (const size_t i : touched) in_table.clear(i);
    touched.clear();
    rows_at_positions = true;
    uint64_t batch_start = 0;  // the table's row number of the batch's first row
    for (const auto& batch : batches) {
      const uint64_t first_row = batch_start;
      batch_start += static_cast<uint64_t>(batch->num_rows());
      const auto& schema = *batch->schema();
      const int value_index = schema.GetFieldIndex(std::string(property));
      if (value_index < 0) continue;
      const int uuid_index = schema.GetFieldIndex(std::string(storage::kNodeUuidColumn));
      if (uuid_index < 0 ||
          schema.field(uuid_index)->type()->id() != arrow::Type::FIXED_SIZE_BINARY ||
          static_cast<const arrow::FixedSizeBinaryType&>(*schema.field(uuid_index)->type())
                  .byte_width() != 16) {
        return storage_failure("property file missing " + std::string(storage::kNodeUuidColumn) +
                               " column");
      }
      const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*batch->column(uuid_index));
      const arrow::Field& field = *schema.field(value_index);
      const arrow::Array& column = *batch->column(value_index);
      const int64_t rows = batch->num_rows();
      const auto touch = [&](size_t slot) {
        if (in_table.kind[slot] == HeldKind::kNone) touched.push_back(slot);
      };
      // Integer and text columns are read in place; every other type through the stored-cell
      // decoder, which also refuses what it cannot read.
      if (field.type()->id() == arrow::Type::INT64 && column.type_id() == arrow::Type::INT64) {
        const int64_t* values = static_cast<const arrow::Int64Array&>(column).raw_values();
        match_rows(uuids, column, first_row);
        if (rows_at_positions) {
          // No slot twice: the rows are written in ranges, each noting the slots it touched
          // first.
          const size_t count = static_cast<size_t>(rows);
          std::vector<std::vector<size_t>> firsts((count + kMatchRange - 1) / kMatchRange);
          relational::parallel_ranges(count, kMatchRange, [&](size_t begin, size_t end) {
            auto& first = firsts[begin / kMatchRange];
            for (size_t row = begin; row < end; ++row) {
              const uint32_t slot = row_slots[row];
              if (slot == kNoSlot) continue;
              if (in_table.kind[slot] == HeldKind::kNone) first.push_back(slot);
              in_table.set_integer(slot, values[row]);
            }
          });
          for (const auto& first : firsts) touched.insert(touched.end(), first.begin(), first.end());
          continue;
        }
        // In row order: a later row of the table overrides an earlier one.
        for (int64_t row = 0; row < rows; ++row) {
          const uint32_t slot = row_slots[static_cast<size_t>(row)];
          if (slot == kNoSlot) continue;
          touch(slot);
          in_table.set_integer(slot, values[row]);
        }
        continue;
      }
      if (field.type()->id() == arrow::Type::STRING && column.type_id() == arrow::Type::STRING) {
        const auto& texts = static_cast<const arrow::StringArray&>(column);
        match_rows(uuids, column, first_row);
        for (int64_t row = 0; row < rows; ++row) {
          const uint32_t slot = row_slots[static_cast<size_t>(row)];
          if (slot == kNoSlot) continue;
          touch(slot);
          in_table.set_text(slot, texts.GetView(row));
        }
        continue;
      }
      rows_at_positions = false;
      for (int64_t row = 0; row < rows; ++row) {
        if (column.IsNull(row)) continue;
        const auto slot = slot_of(uuids.GetValue(row), first_row + static_cast<uint64_t>(row));
        auto decoded = storage::decode_property_cell(field, column, row);
        if (!decoded) return storage_failure(decoded.error().message());
        if (!slot) continue;
        touch(*slot);
        in_table.set(*slot, std::move(*decoded));
      }
    }
    if (kept_empty) {
      kept_empty = touched.empty();
      continue;
    }
    // In UUID order, so the first conflict reported is the smallest UUID.
    for (size_t i = 0; i < n && !touched.empty(); ++i) {
      if (in_table.kind[i] == HeldKind::kNone) continue;
      if (kept.kind[i] == HeldKind::kNone) {
        kept.take(i, in_table);
      } else if (!kept.equals(i, in_table)) {
        return fail(
            projection_invalid(format_message("node {} has conflicting partition property {}",
                                              node_uuid_text(out.uuids[i]), property)));
      }
    }
  }
  // The labels in ranges on the CPU pool; then the failures, the first in UUID order of the
  // first kind met (a value of another type before a missing one).
  out.labels.resize(n);
  relational::parallel_ranges(n, kMatchRange, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (kept.kind[i] == HeldKind::kInteger) {
        out.labels[i] = std::to_string(kept.integer[i]);
      } else if (kept.kind[i] == HeldKind::kText) {
        out.labels[i] = std::move(kept.text[i]);
      }
    }
  });
  for (size_t i = 0; i < n; ++i) {
    switch (kept.kind[i]) {
      case HeldKind::kNone:
      case HeldKind::kInteger:
      case HeldKind::kText:
        break;
      case HeldKind::kOther:
        if (is_null(kept.other.at(i))) {
          return fail(projection_invalid("selected node " + node_uuid_text(out.uuids[i]) +
                                         " has a NULL partition value"));
        }
        return fail(projection_invalid("selected node " + node_uuid_text(out.uuids[i]) +
                                       " has unsupported partition type non-string/non-integer"));
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (kept.kind[i] == HeldKind::kNone) {
      return fail(projection_invalid("selected node " + node_uuid_text(out.uuids[i]) +
                                     " is missing a partition value"));
    }
  }
  return out;
}

Result<std::map<UuidBytes, std::string>> read_partition_node_property(
    const AlgorithmProjection& projection, const std::filesystem::path& workspace,
    std::string_view property) {
  KW_ASSIGN_OR_RETURN(auto read, read_partition_column(projection, workspace, property));
  std::map<UuidBytes, std::string> labels;
  for (size_t i = 0; i < read.uuids.size(); ++i) {
    labels.emplace_hint(labels.end(), read.uuids[i], std::move(read.labels[i]));
  }
  return labels;
}

}  // namespace kw::algorithms
