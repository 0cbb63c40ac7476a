#include "api/checkpoints/checkpoint_graph_tables.h"

#include <arrow/api.h>
#include <arrow/util/formatting.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "api/checkpoints/sorted_runs.h"
#include "api/engine/engine.h"
#include "plan/edge_property_names.h"
#include "relational/parallel.h"
#include "rel/expr/value_shapes.h"
#include "rel/values/het_arrays.h"
#include "rel/values/het_value.h"
#include "rel/values/user_values.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/topology_reads.h"
#include "storage/properties/property_files.h"
#include "storage/topology/table_schemas.h"

namespace kw::api {

namespace stored_graph {

using UuidBytes = std::array<uint8_t, 16>;

struct UuidBytesHash {
  size_t operator()(const UuidBytes& bytes) const {
    // The tail of a UUID is its random part.
    uint64_t tail = 0;
    std::memcpy(&tail, bytes.data() + 8, sizeof(tail));
    uint64_t head = 0;
    std::memcpy(&head, bytes.data(), sizeof(head));
    return static_cast<size_t>(tail ^ (head * 0x9E3779B97F4A7C15ULL));
  }
};

// Values by UUID, open addressed: every record looks its entity (or an edge both its ends) up
// here, from several threads at once once it is built.
template <typename Value>
class UuidTable {
 public:
  UuidTable() = default;
  explicit UuidTable(size_t expected) { reset(expected); }
  void reset(size_t expected) {
    size_t capacity = 16;
    while (capacity < expected * 2) capacity <<= 1;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
  }
  // False when the UUID is there already.
  bool insert(const uint8_t* uuid, Value value = {}) {
    for (size_t at = slot_of(uuid);; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (!slot.used) {
        std::memcpy(slot.uuid.data(), uuid, 16);
        slot.value = value;
        slot.used = true;
        return true;
      }
      if (std::memcmp(slot.uuid.data(), uuid, 16) == 0) return false;
    }
  }
  const Value* find(const uint8_t* uuid) const {
    if (slots_.empty()) return nullptr;
    for (size_t at = slot_of(uuid);; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (!slot.used) return nullptr;
      if (std::memcmp(slot.uuid.data(), uuid, 16) == 0) return &slot.value;
    }
  }

 private:
  struct Slot {
    UuidBytes uuid{};
    Value value{};
    bool used = false;
  };
  size_t slot_of(const uint8_t* uuid) const {
    UuidBytes bytes;
    std::memcpy(bytes.data(), uuid, 16);
    return UuidBytesHash{}(bytes) & mask_;
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

struct NoValue {};
using UuidSet = UuidTable<NoValue>;

KwError graph_mismatch(std::string message) {
  return KwError::api(ApiErrorCode::kSchemaMismatch, std::move(message));
}

Status check_token(const CancellationToken* token) {
  if (token != nullptr && token->cancelled()) {
    return fail(KwError::api(ApiErrorCode::kCancelled, "operation was cancelled"));
  }
  return ok();
}

// The bytes the value hasher feeds for each piece, gathered so a record is hashed in one call.
void put_u64(std::string& out, uint64_t value) {
  std::array<char, 8> bytes;
  for (int i = 0; i < 8; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (56 - 8 * i));
  out.append(bytes.data(), bytes.size());
}

void put_named(std::string& out, std::string_view name) {
  put_u64(out, name.size());
  out.append(name);
}

void put_null(std::string& out) { out.push_back('\x00'); }

void put_scalar(std::string& out, std::string_view text) {
  out.push_back('\x01');
  out.append("scalar");
  put_named(out, text);
}

// The texts a property map's scalar text is made of: the readable form of the engine's
// property value type, a dense union whose map member holds unions one level down.
struct MapTexts {
  std::string open;         // "union{map: T = T["
  std::string entry_open;   // "{key:string = "
  std::string entry_value;  // ", value:V = "
  std::array<std::string, 4> value_open;  // "union{int: int64 = " and the other plain kinds
  std::shared_ptr<arrow::DataType> value_type;
};

const MapTexts& map_texts() {
  static const MapTexts texts = [] {
    MapTexts t;
    const auto outer = rel::user_value_type(rel::het_value_type(3));
    const auto& map_field = outer->field(rel::kHetTagMap);
    const auto& map_type = static_cast<const arrow::MapType&>(*map_field->type());
    const std::string map_text = map_type.ToString();
    t.open = "union{" + map_field->name() + ": " + map_text + " = " + map_text + "[";
    t.entry_open = "{" + map_type.key_field()->name() + ":" + map_type.key_type()->ToString() + " = ";
    t.value_type = map_type.item_type();
    t.entry_value = ", " + map_type.item_field()->name() + ":" + t.value_type->ToString() + " = ";
    for (int8_t tag = rel::kHetTagInt; tag <= rel::kHetTagBool; ++tag) {
      const auto& field = t.value_type->field(tag);
      t.value_open[static_cast<size_t>(tag)] =
          "union{" + field->name() + ": " + field->type()->ToString() + " = ";
    }
    return t;
  }();
  return texts;
}

// How one stored property column is encoded.
enum class ColumnKind { kInteger, kUnsigned, kFloat, kText, kLargeText, kBool, kList };

std::optional<ColumnKind> column_kind(const arrow::DataType& type, bool in_list = false) {
  switch (type.id()) {
    case arrow::Type::INT8:
    case arrow::Type::INT16:
    case arrow::Type::INT32:
    case arrow::Type::INT64: return ColumnKind::kInteger;
    // A uint64 beyond the int64 range has no encoding, so it is left to the query.
    case arrow::Type::UINT8:
    case arrow::Type::UINT16:
    case arrow::Type::UINT32: return ColumnKind::kUnsigned;
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE: return ColumnKind::kFloat;
    case arrow::Type::STRING: return ColumnKind::kText;
    case arrow::Type::LARGE_STRING: return ColumnKind::kLargeText;
    case arrow::Type::BOOL: return ColumnKind::kBool;
    case arrow::Type::LIST: {
      if (in_list) return std::nullopt;
      const auto& item = *static_cast<const arrow::ListType&>(type).value_type();
      if (!column_kind(item, true)) return std::nullopt;
      return ColumnKind::kList;
    }
    default: return std::nullopt;
  }
}

int64_t integer_at(const arrow::Array& array, int64_t row) {
  switch (array.type_id()) {
    case arrow::Type::INT8: return static_cast<const arrow::Int8Array&>(array).Value(row);
    case arrow::Type::INT16: return static_cast<const arrow::Int16Array&>(array).Value(row);
    case arrow::Type::INT32: return static_cast<const arrow::Int32Array&>(array).Value(row);
    case arrow::Type::UINT8: return static_cast<const arrow::UInt8Array&>(array).Value(row);
    case arrow::Type::UINT16: return static_cast<const arrow::UInt16Array&>(array).Value(row);
    case arrow::Type::UINT32: return static_cast<const arrow::UInt32Array&>(array).Value(row);
    default: return static_cast<const arrow::Int64Array&>(array).Value(row);
  }
}

struct PropertyColumn {
  std::string key;
  std::shared_ptr<arrow::Array> array;
  ColumnKind kind;
};

// The text of a list cell, made by the same routines the query's property map goes through.
Status append_list_text(std::string& out, const arrow::Array& array, int64_t row) {
  const auto invalid = [] { return fail(graph_mismatch("logical graph value is invalid")); };
  auto scalar = array.GetScalar(row);
  if (!scalar.ok()) return invalid();
  const auto encoded = rel::values_to_arrow_array({*scalar}, 2);
  if (!encoded) return invalid();
  auto readable = rel::to_user_values(*encoded);
  if (!readable.ok() || !(*readable)->type()->Equals(*map_texts().value_type)) return invalid();
  const arrow::Array& value = **readable;
  // A text left half written is dropped for the scalar's own.
  const size_t start = out.size();
  if (append_scalar_text(value, 0, out)) return ok();
  out.resize(start);
  auto rendered = value.GetScalar(0);
  if (!rendered.ok()) return invalid();
  out += (*rendered)->ToString();
  return ok();
}

Status append_cell_text(std::string& out, const PropertyColumn& column, int64_t row) {
  const arrow::Array& array = *column.array;
  const MapTexts& texts = map_texts();
  switch (column.kind) {
    case ColumnKind::kInteger:
    case ColumnKind::kUnsigned: {
      out += texts.value_open[rel::kHetTagInt];
      std::array<char, 24> buffer;
      const auto [end, ec] =
          std::to_chars(buffer.data(), buffer.data() + buffer.size(), integer_at(array, row));
      out.append(buffer.data(), end);
      break;
    }
    case ColumnKind::kFloat:
      out += texts.value_open[rel::kHetTagFloat];
      append_float64_text(
          out, array.type_id() == arrow::Type::FLOAT
                   ? static_cast<double>(static_cast<const arrow::FloatArray&>(array).Value(row))
                   : static_cast<const arrow::DoubleArray&>(array).Value(row));
      break;
    case ColumnKind::kText:
      out += texts.value_open[rel::kHetTagStr];
      out += static_cast<const arrow::StringArray&>(array).GetView(row);
      break;
    case ColumnKind::kLargeText:
      out += texts.value_open[rel::kHetTagStr];
      out += static_cast<const arrow::LargeStringArray&>(array).GetView(row);
      break;
    case ColumnKind::kBool:
      out += texts.value_open[rel::kHetTagBool];
      out += static_cast<const arrow::BooleanArray&>(array).Value(row) ? "true" : "false";
      break;
    case ColumnKind::kList: return append_list_text(out, array, row);
  }
  out += '}';
  return ok();
}

// The property map of one entity: its present values in key order, as the query's map shows
// them (`columns` is sorted by key).
Status put_property_map(std::string& out, const std::vector<PropertyColumn>* columns,
                        int64_t row) {
  const MapTexts& texts = map_texts();
  thread_local std::string text;
  text.assign(texts.open);
  bool first = true;
  if (columns != nullptr) {
    for (const auto& column : *columns) {
      if (!column.array->IsValid(row)) continue;
      if (!first) text += ", ";
      first = false;
      text += texts.entry_open;
      text += column.key;
      text += texts.entry_value;
      KW_TRY(append_cell_text(text, column, row));
      text += '}';
    }
  }
  text += "]}";
  put_scalar(out, text);
  return ok();
}

// What of one entity's property map can fail when its text is built: a list cell, which goes
// through the value conversions. Checked in the map's own order, so the first failure is the
// one the text gives.
Status check_property_cells(const std::vector<PropertyColumn>* columns, int64_t row) {
  if (columns == nullptr) return ok();
  thread_local std::string text;
  for (const auto& column : *columns) {
    if (column.kind != ColumnKind::kList || !column.array->IsValid(row)) continue;
    text.clear();
    KW_TRY(append_list_text(text, *column.array, row));
  }
  return ok();
}

// The property columns of one property table's batch in key order; false when a column
// has a type only the query encodes.
bool property_columns(const arrow::RecordBatch& batch, std::string_view key_column,
                      bool edge, std::vector<PropertyColumn>& out) {
  for (int c = 0; c < batch.num_columns(); ++c) {
    const std::string& name = batch.schema()->field(c)->name();
    if (name == key_column) continue;
    if (!edge && rel::is_topology_node_field(name)) continue;
    const auto kind = column_kind(*batch.column(c)->type());
    if (!kind) return false;
    out.push_back({name, batch.column(c), *kind});
  }
  // The order a table's columns happen to have is not part of any entity's properties.
  std::stable_sort(out.begin(), out.end(),
                   [](const PropertyColumn& a, const PropertyColumn& b) { return a.key < b.key; });
  return true;
}

struct RowRef {
  uint32_t batch = 0;
  uint32_t row = 0;
};

// A property table's rows by entity UUID.
using RowIndex = UuidTable<RowRef>;

// The rows of a property table by entity UUID; false when a UUID has two rows or a column an
// unhandled type.
Result<bool> index_property_rows(const storage::BatchList& batches, std::string_view key_column,
                                 bool edge, std::vector<std::vector<PropertyColumn>>& columns,
                                 RowIndex& rows) {
  size_t total = 0;
  for (const auto& batch : batches) total += static_cast<size_t>(batch->num_rows());
  rows.reset(total);
  for (const auto& batch : batches) {
    if (batch->num_rows() == 0) {
      columns.emplace_back();
      continue;
    }
    const auto key = batch->GetColumnByName(std::string(key_column));
    const auto* uuids = dynamic_cast<const arrow::FixedSizeBinaryArray*>(key.get());
    if (uuids == nullptr || uuids->byte_width() != 16) return false;
    std::vector<PropertyColumn> batch_columns;
    if (!property_columns(*batch, key_column, edge, batch_columns)) return false;
    columns.push_back(std::move(batch_columns));
    const auto batch_index = static_cast<uint32_t>(columns.size() - 1);
    for (int64_t r = 0; r < uuids->length(); ++r) {
      if (uuids->IsNull(r)) return false;
      if (!rows.insert(uuids->GetValue(r), RowRef{batch_index, static_cast<uint32_t>(r)})) {
        return false;
      }
    }
  }
  return true;
}

void emit_record(const std::string& bytes, const uint8_t* uuid,
                 std::vector<LogicalGraphRecord>& out) {
  LogicalGraphRecord record;
  record.record_uuid = *Uuid::from_bytes(std::span<const uint8_t>(uuid, 16));
  record.record_fingerprint = sha256(bytes);
  out.push_back(record);
}

void emit_uuid_only(const uint8_t* uuid, std::vector<LogicalGraphRecord>& out) {
  LogicalGraphRecord record;
  record.record_uuid = *Uuid::from_bytes(std::span<const uint8_t>(uuid, 16));
  out.push_back(record);
}

std::vector<RecordRange> ranges_of(const storage::BatchList& batches) {
  std::vector<int64_t> rows;
  rows.reserve(batches.size());
  for (const auto& batch : batches) rows.push_back(batch->num_rows());
  return record_ranges(rows);
}

void put_uuid_column(std::string& out, std::string_view name, const uint8_t* uuid) {
  put_named(out, name);
  put_scalar(out, std::string_view(reinterpret_cast<const char*>(uuid), 16));
}

bool adopted_ontology(const KnotWright& engine) {
  return engine.live_ontology.handle != nullptr ||
         engine.live_ontology.mode != ir::OntologyMode::kExploratory;
}

// Which nodes a relationship may join: it is matched only between two stored nodes. Node ids
// are dense, so a bitmap of them answers the same question within the cache; the UUID set
// serves when an id is missing or the ids are sparse, and is made only then.
class NodeMembership {
 public:
  static Result<NodeMembership> of(const storage::BatchList& nodes) {
    NodeMembership out;
    for (const auto& batch : nodes) out.count_ += static_cast<size_t>(batch->num_rows());
    for (const auto& batch : nodes) {
      const auto* uuids = dynamic_cast<const arrow::FixedSizeBinaryArray*>(
          batch->GetColumnByName("node_uuid").get());
      if (uuids == nullptr || uuids->byte_width() != 16) {
        return fail(graph_mismatch("logical graph UUID column is incompatible"));
      }
      out.uuids_.push_back(uuids);
      const auto* ids =
          dynamic_cast<const arrow::UInt64Array*>(batch->GetColumnByName("node_id").get());
      for (int64_t row = 0; row < uuids->length(); ++row) {
        if (uuids->IsNull(row)) continue;
        if (!out.by_id_) break;
        if (ids == nullptr || ids->IsNull(row) || ids->Value(row) >= 16 * out.count_ + 4096) {
          out.by_id_ = false;
          continue;
        }
        const uint64_t id = ids->Value(row);
        if (id >= out.ids_.size()) out.ids_.resize(id + 1, false);
        out.ids_[id] = true;
      }
    }
    return out;
  }
  bool by_id() const { return by_id_; }
  // Before `has_uuid` is asked, from one thread.
  void need_uuids() {
    if (set_) return;
    set_.emplace(count_);
    for (const auto* uuids : uuids_) {
      for (int64_t row = 0; row < uuids->length(); ++row) {
        if (uuids->IsValid(row)) set_->insert(uuids->GetValue(row));
      }
    }
  }
  bool has_uuids() const { return set_.has_value(); }
  bool has_uuid(const uint8_t* uuid) const { return set_->find(uuid) != nullptr; }
  bool has_id(const arrow::UInt64Array& ids, int64_t row) const {
    return ids.IsValid(row) && ids.Value(row) < ids_.size() && ids_[ids.Value(row)];
  }

 private:
  size_t count_ = 0;
  bool by_id_ = true;
  std::vector<bool> ids_;
  std::vector<const arrow::FixedSizeBinaryArray*> uuids_;
  std::optional<UuidSet> set_;
};

using ColumnTypes = std::map<std::string, std::shared_ptr<arrow::DataType>, std::less<>>;

// Whether one relationship property table's columns read here as the query reads them;
// `column_types` gathers the types of the tables seen so far.
bool edge_columns_handled(const std::vector<std::vector<PropertyColumn>>& columns,
                          const arrow::Schema& union_schema, ColumnTypes& column_types) {
  for (const auto& batch_columns : columns) {
    for (const auto& column : batch_columns) {
      // A property named like a topology column travels renamed, and one whose type differs
      // between tables is unified by the query: both stay with the query.
      if (plan::is_topology_edge_field(column.key) ||
          union_schema.GetFieldIndex(column.key) >= 0) {
        return false;
      }
      const auto [at, added] = column_types.emplace(column.key, column.array->type());
      if (!added && !at->second->Equals(*column.array->type())) return false;
    }
  }
  return true;
}

// Relationship rows whose records are built together: enough to keep every thread busy, few
// enough to stay a few tens of MiB.
constexpr int64_t kPendingRows = int64_t{1} << 18;

}  // namespace stored_graph

std::string float64_scalar_text(double value) {
  std::string out;
  append_float64_text(out, value);
  return out;
}

Result<bool> stream_stored_graph_nodes(const KnotWright& engine,
                                       const CancellationToken* cancellation,
                                       const GraphRecordSink& sink, size_t threads,
                                       GraphRecordContent content) {
  using namespace stored_graph;
  KW_TRY(check_token(cancellation));
  if (adopted_ontology(engine)) return false;
  const auto& root = engine.graph_workspace_path;
  // The label names a statement knows, by id; a node shows those it carries in id order.
  std::map<uint32_t, std::string> label_names;
  {
    KW_ASSIGN_OR_RETURN(auto catalog, engine.lock_runtime_catalog());
    for (const auto& entry : catalog->entries()) {
      if (entry.kind == ir::RuntimeEntryKind::kEntityType) {
        label_names.emplace(entry.runtime_id, entry.name);
      }
    }
  }
  KW_ASSIGN_OR_RETURN(const storage::BatchList properties,
                      storage::read_property_file(root, storage::kUntypedTableKey));
  std::vector<std::vector<PropertyColumn>> columns;
  RowIndex rows;
  KW_ASSIGN_OR_RETURN(const bool indexed,
                      index_property_rows(properties, "node_uuid", false, columns, rows));
  if (!indexed) return false;
  KW_ASSIGN_OR_RETURN(const storage::BatchList nodes, storage::read_topology_nodes(root));
  struct NodeColumns {
    const arrow::FixedSizeBinaryArray* uuids = nullptr;
    const arrow::ListArray* type_ids = nullptr;
    const arrow::UInt32Array* ids = nullptr;
  };
  std::vector<NodeColumns> node_columns(nodes.size());
  for (size_t b = 0; b < nodes.size(); ++b) {
    const auto& batch = nodes[b];
    if (batch->num_rows() == 0) continue;
    NodeColumns& c = node_columns[b];
    c.uuids =
        dynamic_cast<const arrow::FixedSizeBinaryArray*>(batch->GetColumnByName("node_uuid").get());
    c.type_ids = dynamic_cast<const arrow::ListArray*>(batch->GetColumnByName("type_ids").get());
    if (c.uuids == nullptr || c.uuids->byte_width() != 16 || c.type_ids == nullptr ||
        c.type_ids->values()->type_id() != arrow::Type::UINT32) {
      return fail(graph_mismatch("logical graph UUID column is incompatible"));
    }
    c.ids = &static_cast<const arrow::UInt32Array&>(*c.type_ids->values());
  }
  const bool uuids_only = content == GraphRecordContent::kUuidsOnly;
  const auto build = [&](size_t b, int64_t row, std::string& bytes,
                         std::vector<LogicalGraphRecord>& out) -> Status {
    const NodeColumns& c = node_columns[b];
    if (c.uuids->IsNull(row)) return fail(graph_mismatch("logical graph UUID is invalid"));
    const uint8_t* uuid = c.uuids->GetValue(row);
    if (uuids_only) {
      if (const RowRef* found = rows.find(uuid); found != nullptr) {
        KW_TRY(check_property_cells(&columns[found->batch], found->row));
      }
      emit_uuid_only(uuid, out);
      return ok();
    }
    thread_local std::vector<std::string_view> labels;
    labels.clear();
    if (c.type_ids->IsValid(row)) {
      const int64_t begin = c.type_ids->value_offset(row);
      const int64_t end = begin + c.type_ids->value_length(row);
      for (const auto& [id, name] : label_names) {
        for (int64_t i = begin; i < end; ++i) {
          if (c.ids->IsValid(i) && c.ids->Value(i) == id) {
            labels.push_back(name);
            break;
          }
        }
      }
    }
    bytes.assign(kLogicalGraphRecordContract);
    put_uuid_column(bytes, "record_uuid", uuid);
    put_named(bytes, "labels");
    bytes.push_back('\x01');
    bytes.append("list");
    put_u64(bytes, labels.size());
    for (const auto label : labels) put_scalar(bytes, label);
    put_named(bytes, "properties");
    if (const RowRef* found = rows.find(uuid); found == nullptr) {
      KW_TRY(put_property_map(bytes, nullptr, 0));
    } else {
      KW_TRY(put_property_map(bytes, &columns[found->batch], found->row));
    }
    emit_record(bytes, uuid, out);
    return ok();
  };
  KW_TRY(build_records_in_ranges(ranges_of(nodes), threads, cancellation, build, sink));
  return true;
}

Result<bool> stream_stored_graph_edges(const KnotWright& engine,
                                       const CancellationToken* cancellation,
                                       const GraphRecordSink& sink, size_t threads,
                                       GraphRecordContent content) {
  using namespace stored_graph;
  KW_TRY(check_token(cancellation));
  if (adopted_ontology(engine)) return false;
  const auto& root = engine.graph_workspace_path;
  // Each relationship takes its properties from its own type's table.
  KW_ASSIGN_OR_RETURN(const auto tables, storage::list_edge_property_tables(root));
  std::map<std::string, std::pair<std::vector<std::vector<PropertyColumn>>, RowIndex>,
           std::less<>>
      by_type;
  ColumnTypes column_types;
  const auto union_schema = storage::topology_union_edge_schema();
  for (const auto& table : tables) {
    KW_ASSIGN_OR_RETURN(const storage::BatchList batches,
                        storage::read_edge_property_file(root, table));
    auto& [columns, rows] = by_type[table];
    KW_ASSIGN_OR_RETURN(const bool indexed,
                        index_property_rows(batches, "edge_uuid", true, columns, rows));
    if (!indexed || !edge_columns_handled(columns, *union_schema, column_types)) return false;
  }
  KW_ASSIGN_OR_RETURN(const storage::BatchList nodes, storage::read_topology_nodes(root));
  KW_ASSIGN_OR_RETURN(NodeMembership members, NodeMembership::of(nodes));
  // The edge files are read a few batches at a time, so that only those batches are held
  // beside the node set and the property tables, whatever the number of relationships.
  struct EdgeColumns {
    const arrow::FixedSizeBinaryArray* edge_uuids = nullptr;
    const arrow::FixedSizeBinaryArray* src = nullptr;
    const arrow::FixedSizeBinaryArray* dst = nullptr;
    const arrow::StringArray* types = nullptr;  // none: every row has the file's type
    const arrow::UInt64Array* src_ids = nullptr;
    const arrow::UInt64Array* dst_ids = nullptr;
    bool ids = false;
  };
  const bool uuids_only = content == GraphRecordContent::kUuidsOnly;
  std::string file_type;
  storage::BatchList pending;
  std::vector<EdgeColumns> edge_columns;
  const auto build = [&](size_t b, int64_t row, std::string& bytes,
                         std::vector<LogicalGraphRecord>& out) -> Status {
    const EdgeColumns& c = edge_columns[b];
    if (c.src->IsNull(row) || c.dst->IsNull(row)) return ok();
    const bool matched = c.ids ? members.has_id(*c.src_ids, row) && members.has_id(*c.dst_ids, row)
                               : members.has_uuid(c.src->GetValue(row)) &&
                                     members.has_uuid(c.dst->GetValue(row));
    if (!matched) return ok();
    if (c.edge_uuids->IsNull(row)) return fail(graph_mismatch("logical graph UUID is invalid"));
    const uint8_t* uuid = c.edge_uuids->GetValue(row);
    const bool typed = c.types == nullptr || c.types->IsValid(row);
    const std::string_view type =
        c.types == nullptr ? std::string_view(file_type)
                           : (typed ? c.types->GetView(row) : std::string_view());
    const std::vector<PropertyColumn>* columns = nullptr;
    int64_t property_row = 0;
    if (!by_type.empty()) {
      if (const auto table = by_type.find(type); table != by_type.end()) {
        if (const RowRef* found = table->second.second.find(uuid); found != nullptr) {
          columns = &table->second.first[found->batch];
          property_row = found->row;
        }
      }
    }
    if (uuids_only) {
      KW_TRY(check_property_cells(columns, property_row));
      emit_uuid_only(uuid, out);
      return ok();
    }
    bytes.assign(kLogicalGraphRecordContract);
    put_uuid_column(bytes, "record_uuid", uuid);
    put_uuid_column(bytes, "source_uuid", c.src->GetValue(row));
    put_uuid_column(bytes, "target_uuid", c.dst->GetValue(row));
    put_named(bytes, "relationship_type");
    if (typed) {
      put_scalar(bytes, type);
    } else {
      put_null(bytes);
    }
    put_named(bytes, "properties");
    KW_TRY(put_property_map(bytes, columns, property_row));
    emit_record(bytes, uuid, out);
    return ok();
  };
  const auto flush = [&]() -> Status {
    edge_columns.assign(pending.size(), EdgeColumns{});
    for (size_t b = 0; b < pending.size(); ++b) {
      const auto& batch = pending[b];
      const auto column = [&batch](const char* name) {
        return dynamic_cast<const arrow::FixedSizeBinaryArray*>(batch->GetColumnByName(name).get());
      };
      EdgeColumns& c = edge_columns[b];
      c.edge_uuids = column("edge_uuid");
      c.src = column("src_uuid");
      c.dst = column("dst_uuid");
      const auto types = batch->GetColumnByName("rel_type_name");
      c.types = dynamic_cast<const arrow::StringArray*>(types.get());
      if (c.edge_uuids == nullptr || c.src == nullptr || c.dst == nullptr ||
          (types != nullptr && c.types == nullptr) || c.edge_uuids->byte_width() != 16 ||
          c.src->byte_width() != 16 || c.dst->byte_width() != 16) {
        return fail(graph_mismatch("logical graph UUID column is incompatible"));
      }
      c.src_ids = dynamic_cast<const arrow::UInt64Array*>(batch->GetColumnByName("src_id").get());
      c.dst_ids = dynamic_cast<const arrow::UInt64Array*>(batch->GetColumnByName("dst_id").get());
      c.ids = members.by_id() && c.src_ids != nullptr && c.dst_ids != nullptr;
      if (!c.ids) members.need_uuids();
    }
    KW_TRY(build_records_in_ranges(ranges_of(pending), threads, cancellation, build, sink));
    pending.clear();
    return ok();
  };
  const auto edge_dir = storage::topology_edges_dir(root);
  KW_ASSIGN_OR_RETURN(const std::vector<std::string> stems, storage::list_parquet_stems(edge_dir));
  for (const auto& stem : stems) {
    KW_TRY(check_token(cancellation));
    const auto path = edge_dir / (stem + ".parquet");
    KW_ASSIGN_OR_RETURN(storage::OpenedParquet opened, storage::open_parquet(path));
    // The columns of a batch are decoded side by side on the CPU pool.
    opened.reader->set_use_threads(threads != 1);
    file_type = stem;
    int64_t rows = 0;
    int64_t pending_rows = 0;
    // One row group per reader: a reader over the whole file buffers every row group's bytes
    // ahead and keeps them until it goes.
    const int groups = opened.reader->num_row_groups();
    for (int group = 0; group < groups; ++group) {
      auto reader = opened.reader->GetRecordBatchReader(std::vector<int>{group});
      if (!reader.ok()) return fail(KwError::storage(reader.status().ToString()));
      while (true) {
        std::shared_ptr<arrow::RecordBatch> batch;
        if (const auto read = (*reader)->ReadNext(&batch); !read.ok()) {
          return fail(KwError::storage(read.ToString()));
        }
        if (batch == nullptr) break;
        rows += batch->num_rows();
        if (batch->num_rows() == 0) continue;
        pending_rows += batch->num_rows();
        pending.push_back(std::move(batch));
      }
      if (pending_rows >= kPendingRows) {
        KW_TRY(flush());
        pending_rows = 0;
      }
    }
    // The file's type names the rows still pending, so they go before the next file opens.
    KW_TRY(flush());
    KW_TRY(storage::check_rows_read(opened, rows, path));
  }
  return true;
}

namespace stored_graph {

// Whether a property table leaves a read of UUIDs only nothing to check in its cells, and the
// stored read would use it: every column of a handled type other than a list, one row per
// UUID. `columns` gets each batch's columns as the stored read takes them.
bool plain_property_rows(const storage::BatchList& batches, std::string_view key_column,
                         bool edge, size_t threads,
                         std::vector<std::vector<PropertyColumn>>& columns) {
  GraphUuidPieces keys;
  for (const auto& batch : batches) {
    if (batch->num_rows() == 0) {
      columns.emplace_back();
      continue;
    }
    const auto key = batch->GetColumnByName(std::string(key_column));
    const auto* uuids = dynamic_cast<const arrow::FixedSizeBinaryArray*>(key.get());
    if (uuids == nullptr || uuids->byte_width() != 16 || uuids->null_count() > 0) return false;
    std::vector<PropertyColumn> batch_columns;
    if (!property_columns(*batch, key_column, edge, batch_columns)) return false;
    for (const auto& column : batch_columns) {
      if (column.kind == ColumnKind::kList) return false;
    }
    columns.push_back(std::move(batch_columns));
    auto& piece = keys.emplace_back(static_cast<size_t>(uuids->length()));
    std::memcpy(piece.data(), uuids->GetValue(0), piece.size() * sizeof(GraphUuidKey));
  }
  // A UUID with two rows leaves the table to the query.
  return !uuids_repeat(keys, threads);
}

Result<std::optional<GraphUuidPieces>> stored_node_uuids(const KnotWright& engine,
                                                          const CancellationToken* cancellation,
                                                          size_t threads) {
  KW_TRY(check_token(cancellation));
  if (adopted_ontology(engine)) return std::nullopt;
  // The stored read looks at the catalog first; a failure there comes first here too.
  { KW_ASSIGN_OR_RETURN(auto catalog, engine.lock_runtime_catalog()); }
  const auto& root = engine.graph_workspace_path;
  KW_ASSIGN_OR_RETURN(const storage::BatchList properties,
                      storage::read_property_file(root, storage::kUntypedTableKey));
  std::vector<std::vector<PropertyColumn>> columns;
  if (!plain_property_rows(properties, "node_uuid", false, threads, columns)) {
    return std::nullopt;
  }
  KW_ASSIGN_OR_RETURN(const storage::BatchList nodes, storage::read_topology_nodes(root));
  std::vector<const arrow::FixedSizeBinaryArray*> uuids(nodes.size(), nullptr);
  for (size_t b = 0; b < nodes.size(); ++b) {
    const auto& batch = nodes[b];
    if (batch->num_rows() == 0) continue;
    uuids[b] =
        dynamic_cast<const arrow::FixedSizeBinaryArray*>(batch->GetColumnByName("node_uuid").get());
    const auto* type_ids =
        dynamic_cast<const arrow::ListArray*>(batch->GetColumnByName("type_ids").get());
    if (uuids[b] == nullptr || uuids[b]->byte_width() != 16 || type_ids == nullptr ||
        type_ids->values()->type_id() != arrow::Type::UINT32) {
      return fail(graph_mismatch("logical graph UUID column is incompatible"));
    }
  }
  GraphUuidPieces out(nodes.size());
  for (size_t b = 0; b < nodes.size(); ++b) {
    // Every node is an entity of the family; the first without a UUID is the failure.
    if (uuids[b] != nullptr && uuids[b]->null_count() > 0) {
      return fail(graph_mismatch("logical graph UUID is invalid"));
    }
  }
  KW_TRY(check_token(cancellation));
  (void)relational::parallel_for(nodes.size(), threads, [&](size_t b) -> relational::RelStatus {
    if (uuids[b] == nullptr) return {};
    out[b].resize(static_cast<size_t>(uuids[b]->length()));
    std::memcpy(out[b].data(), uuids[b]->GetValue(0), out[b].size() * sizeof(GraphUuidKey));
    return {};
  });
  return std::optional<GraphUuidPieces>(std::move(out));
}

// The bytes of relationship row groups read side by side at most, about.
constexpr int64_t kEdgeGroupBytesInFlight = int64_t{64} << 20;

// What reading one row group of a relationship file gave: its failure, or its rows and the
// UUIDs of the relationships between stored nodes, or the failure the first of them met.
struct EdgeGroupRead {
  std::optional<KwError> read_error;
  int64_t rows = 0;
  bool pending = false;  // a batch with rows, which the stored read would build
  bool incompatible = false;
  std::optional<KwError> build_error;
  std::vector<GraphUuidKey> uuids;
};

void take_edge_batch(const arrow::RecordBatch& batch, const NodeMembership& members,
                     EdgeGroupRead& group) {
  const auto column = [&batch](const char* name) {
    return dynamic_cast<const arrow::FixedSizeBinaryArray*>(batch.GetColumnByName(name).get());
  };
  const auto* edge_uuids = column("edge_uuid");
  const auto* src = column("src_uuid");
  const auto* dst = column("dst_uuid");
  const auto types = batch.GetColumnByName("rel_type_name");
  if (edge_uuids == nullptr || src == nullptr || dst == nullptr ||
      (types != nullptr && dynamic_cast<const arrow::StringArray*>(types.get()) == nullptr) ||
      edge_uuids->byte_width() != 16 || src->byte_width() != 16 || dst->byte_width() != 16) {
    group.incompatible = true;
    return;
  }
  if (group.incompatible || group.build_error) return;
  const auto ids = [&batch](const char* name) {
    return dynamic_cast<const arrow::UInt64Array*>(batch.GetColumnByName(name).get());
  };
  const auto* src_ids = ids("src_id");
  const auto* dst_ids = ids("dst_id");
  const bool by_id = members.by_id() && src_ids != nullptr && dst_ids != nullptr;
  // The UUID set is made from the file's schema before the groups are read; a batch unlike
  // that schema is not the file that was opened.
  if (!by_id && !members.has_uuids()) {
    group.incompatible = true;
    return;
  }
  const bool nulls = src->null_count() > 0 || dst->null_count() > 0 || edge_uuids->null_count() > 0;
  auto& out = group.uuids;
  const size_t start = out.size();
  out.resize(start + static_cast<size_t>(batch.num_rows()));
  size_t at = start;
  const uint8_t* values = edge_uuids->GetValue(0);
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    if (nulls) {
      if (src->IsNull(row) || dst->IsNull(row)) continue;
    }
    const bool matched = by_id ? members.has_id(*src_ids, row) && members.has_id(*dst_ids, row)
                               : members.has_uuid(src->GetValue(row)) &&
                                     members.has_uuid(dst->GetValue(row));
    if (!matched) continue;
    if (nulls && edge_uuids->IsNull(row)) {
      group.build_error = graph_mismatch("logical graph UUID is invalid");
      break;
    }
    std::memcpy(out[at++].data(), values + row * 16, sizeof(GraphUuidKey));
  }
  out.resize(at);
}

Result<std::optional<GraphUuidPieces>> stored_edge_uuids(const KnotWright& engine,
                                                          const CancellationToken* cancellation,
                                                          size_t threads) {
  KW_TRY(check_token(cancellation));
  if (adopted_ontology(engine)) return std::nullopt;
  const auto& root = engine.graph_workspace_path;
  KW_ASSIGN_OR_RETURN(const auto tables, storage::list_edge_property_tables(root));
  ColumnTypes column_types;
  const auto union_schema = storage::topology_union_edge_schema();
  for (const auto& table : tables) {
    KW_ASSIGN_OR_RETURN(const storage::BatchList batches,
                        storage::read_edge_property_file(root, table));
    std::vector<std::vector<PropertyColumn>> columns;
    if (!plain_property_rows(batches, "edge_uuid", true, threads, columns) ||
        !edge_columns_handled(columns, *union_schema, column_types)) {
      return std::nullopt;
    }
  }
  KW_ASSIGN_OR_RETURN(const storage::BatchList nodes, storage::read_topology_nodes(root));
  KW_ASSIGN_OR_RETURN(NodeMembership members, NodeMembership::of(nodes));
  GraphUuidPieces out;
  const auto edge_dir = storage::topology_edges_dir(root);
  KW_ASSIGN_OR_RETURN(const std::vector<std::string> stems, storage::list_parquet_stems(edge_dir));
  for (const auto& stem : stems) {
    KW_TRY(check_token(cancellation));
    const auto path = edge_dir / (stem + ".parquet");
    KW_ASSIGN_OR_RETURN(const storage::OpenedParquet opened, storage::open_parquet(path));
    const auto id_column = [&opened](const char* name) {
      const auto field = opened.schema->GetFieldByName(name);
      return field != nullptr && field->type()->id() == arrow::Type::UINT64;
    };
    // Made before the groups are read side by side, which only look it up.
    if (!members.by_id() || !id_column("src_id") || !id_column("dst_id")) members.need_uuids();
    const int groups = opened.reader->num_row_groups();
    std::vector<EdgeGroupRead> reads(static_cast<size_t>(std::max(groups, 0)));
    // Each worker decodes whole row groups with a reader of its own, so only one group's
    // batches per worker are held at a time. A group after one that failed to read is never
    // answered, so it is not read.
    std::atomic<int> next_group{0};
    std::atomic<int> failed_read{groups};
    // A worker holds a group's column chunks and what they decode to: the workers are as many
    // as keep that within a bound, whatever the number of cores.
    const auto metadata = opened.reader->parquet_reader()->metadata();
    int64_t group_bytes = 1;
    for (int g = 0; g < groups; ++g) {
      group_bytes = std::max(group_bytes, metadata->RowGroup(g)->total_byte_size());
    }
    const auto bounded = static_cast<size_t>(
        std::max<int64_t>(1, kEdgeGroupBytesInFlight / (2 * group_bytes)));
    const size_t workers = std::max<size_t>(1, std::min({threads, reads.size(), bounded}));
    (void)relational::parallel_for(workers, workers, [&](size_t) -> relational::RelStatus {
      std::optional<storage::OpenedParquet> own;
      for (int g = next_group++; g < groups; g = next_group++) {
        EdgeGroupRead& group = reads[static_cast<size_t>(g)];
        if (g > failed_read.load() || (cancellation != nullptr && cancellation->cancelled())) {
          continue;
        }
        const auto failed = [&](KwError error) {
          group.read_error = std::move(error);
          int seen = failed_read.load();
          while (g < seen && !failed_read.compare_exchange_weak(seen, g)) {
          }
        };
        if (!own) {
          auto reopened = storage::open_parquet(path, false, /*in_place=*/true);
          if (!reopened) {
            failed(reopened.error());
            continue;
          }
          own.emplace(std::move(*reopened));
          own->reader->set_use_threads(false);
        }
        auto reader = own->reader->GetRecordBatchReader(std::vector<int>{g});
        if (!reader.ok()) {
          failed(KwError::storage(reader.status().ToString()));
          continue;
        }
        while (true) {
          std::shared_ptr<arrow::RecordBatch> batch;
          if (const auto read = (*reader)->ReadNext(&batch); !read.ok()) {
            failed(KwError::storage(read.ToString()));
            break;
          }
          if (batch == nullptr) break;
          group.rows += batch->num_rows();
          if (batch->num_rows() == 0) continue;
          group.pending = true;
          take_edge_batch(*batch, members, group);
        }
      }
      return {};
    });
    // The groups answered in the order of a read in turn: each group read, and the rows
    // pending built whenever they reach a flush's worth; a read failure comes before the
    // records of the groups pending when it was met.
    int64_t rows = 0;
    int64_t pending_rows = 0;
    std::vector<size_t> pending;
    const auto flush = [&]() -> Status {
      for (const size_t g : pending) {
        if (reads[g].incompatible) {
          return fail(graph_mismatch("logical graph UUID column is incompatible"));
        }
      }
      for (const size_t g : pending) {
        KW_TRY(check_token(cancellation));
        if (reads[g].build_error) return fail(*reads[g].build_error);
      }
      for (const size_t g : pending) out.push_back(std::move(reads[g].uuids));
      pending.clear();
      return ok();
    };
    for (size_t g = 0; g < reads.size(); ++g) {
      KW_TRY(check_token(cancellation));
      EdgeGroupRead& group = reads[g];
      if (group.read_error) return fail(std::move(*group.read_error));
      rows += group.rows;
      if (group.pending) {
        pending_rows += group.rows;
        pending.push_back(g);
      }
      if (pending_rows >= kPendingRows) {
        KW_TRY(flush());
        pending_rows = 0;
      }
    }
    KW_TRY(flush());
    KW_TRY(storage::check_rows_read(opened, rows, path));
  }
  return std::optional<GraphUuidPieces>(std::move(out));
}

}  // namespace stored_graph

Result<std::optional<GraphUuidPieces>> read_stored_graph_uuids(
    const KnotWright& engine, bool nodes, const CancellationToken* cancellation, size_t threads) {
  const size_t workers = threads == 0 ? logical_graph_threads() : threads;
  return nodes ? stored_graph::stored_node_uuids(engine, cancellation, workers)
               : stored_graph::stored_edge_uuids(engine, cancellation, workers);
}

Status stream_logical_graph_family(const KnotWright& engine, bool nodes,
                                   const CancellationToken* cancellation,
                                   const GraphRecordSink& sink, size_t threads,
                                   GraphRecordContent content) {
  KW_ASSIGN_OR_RETURN(
      const bool direct,
      nodes ? stream_stored_graph_nodes(engine, cancellation, sink, threads, content)
            : stream_stored_graph_edges(engine, cancellation, sink, threads, content));
  if (direct) return ok();
  return stream_logical_graph_records(
      engine, nodes ? kLogicalGraphNodeQuery : kLogicalGraphEdgeQuery, cancellation, sink,
      threads);
}

}  // namespace kw::api
