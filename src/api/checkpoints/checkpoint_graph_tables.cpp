/*
 * Turns the stored node and edge tables into a stream of logical graph records, each an entity
 * UUID with, unless only UUIDs are wanted, a SHA-256 over its labels or type, endpoints and
 * properties. Property tables are indexed by UUID first, then topology batches are walked in
 * ranges and every row is joined to its properties while its bytes are built. The bytes imitate
 * what the query path would produce, down to Arrow's printed form of nested union and map values.
 * A stream that meets something it doesn't reproduce returns false before any record reaches the
 * sink, and stream_logical_graph_family then runs the query instead. Edges also need the set of
 * existing nodes, which is therefore complete before the first edge is built.
 */
#include "api/checkpoints/checkpoint_graph_tables.h"

#include "contract/arrow_status.h"

#include <arrow/api.h>
#include <arrow/util/formatting.h>
#include <arrow/util/thread_pool.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "api/checkpoints/stored_graph_common.h"
#include "api/engine/engine.h"
#include "plan/edge_property_names.h"
#include "rel/expr/value_shapes.h"
#include "rel/values/het_arrays.h"
#include "rel/values/het_value.h"
#include "rel/values/user_values.h"
#include "runtime/cpu_pool_threads.h"
#include "storage/catalog/parquet_pool_decode.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/topology_reads.h"
#include "storage/properties/property_files.h"
#include "storage/topology/table_schemas.h"

namespace kw::api {

namespace stored_graph {

KwError graph_mismatch(std::string message) {
  return KwError::api(ApiErrorCode::kSchemaMismatch, std::move(message));
}

// A null token means the caller gave no way to cancel, so the check passes.
Status check_token(const CancellationToken* token) {
  if (token != nullptr && token->cancelled()) {
    return fail(KwError::api(ApiErrorCode::kCancelled, "operation was cancelled"));
  }
  return ok();
}

// The bytes the value hasher feeds for each piece, gathered so a record is hashed in one call.
void put_u64(std::string& out, uint64_t value) {
  std::array<char, 8> bytes;
  // Most significant byte first, so the hash input is the same on any machine: 258 becomes six
  // zero bytes, then 01 and 02.
  for (int i = 0; i < 8; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (56 - 8 * i));
  out.append(bytes.data(), bytes.size());
}

// The length goes ahead of the text so that neighbouring pieces can't run together: "ab" followed
// by "c" and "a" followed by "bc" give different bytes.
void put_named(std::string& out, std::string_view name) {
  put_u64(out, name.size());
  out.append(name);
}

// Present values start with the byte 01, so this single 00 keeps a missing value apart from a
// present but empty one.
void put_null(std::string& out) { out.push_back('\x00'); }

// The layout is the byte 01, the word "scalar", the eight-byte length and the text. Any change to
// it changes every fingerprint that covers a scalar.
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

// Built once, on first use, and shared read-only by all threads afterwards. The pieces come from
// the type's own ToString and field names rather than from literals, so they follow the engine's
// type definition.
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
    // The tags serve both as child positions in the union type and as positions in value_open, so
    // the tags from int to bool have to stay contiguous and within 0 to 3.
    for (int8_t tag = rel::kHetTagInt; tag <= rel::kHetTagBool; ++tag) {
      const auto& field = t.value_type->field(tag);
      t.value_open[static_cast<size_t>(tag)] =
          "union{" + field->name() + ": " + field->type()->ToString() + " = ";
    }
    return t;
  }();
  return texts;
}

// Picks how a column's cells are written, or nothing when this path has no text for the type,
// which sends the whole family to the query. in_list is set for the item type of a list: a list of
// int64 is accepted, a list of lists is not.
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

// Widens any accepted integer cell to int64 without loss, since the widest unsigned type let
// through is uint32. The default branch casts to Int64Array unchecked, so the function may only be
// called for columns that column_kind classed as integer or unsigned.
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

// The text of a list cell, made by the same routines the query's property map goes through.
Status append_list_text(std::string& out, const arrow::Array& array, int64_t row) {
  const auto invalid = [] { return fail(graph_mismatch("logical graph value is invalid")); };
  auto scalar = array.GetScalar(row);
  if (!scalar.ok()) return invalid();
  const auto encoded = rel::values_to_arrow_array({*scalar}, 2);
  if (!encoded) return invalid();
  auto readable = rel::to_user_values(*encoded);
  // The map's fixed texts were derived from this exact item type, so a value of another type would
  // contradict the type names already written around it.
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

// Writes one cell as the map's value union, for instance "union{int: int64 = 7}" for the integer
// 7. The row must be valid, because nulls are not looked at here; put_property_map skips them
// beforehand.
Status append_cell_text(std::string& out, const PropertyColumn& column, int64_t row) {
  const arrow::Array& array = *column.array;
  const MapTexts& texts = map_texts();
  switch (column.kind) {
    case ColumnKind::kInteger:
    case ColumnKind::kUnsigned: {
      out += texts.value_open[rel::kHetTagInt];
      // The longest int64, -9223372036854775808, takes 20 characters, so 24 are enough and
      // to_chars can't run out of room.
      std::array<char, 24> buffer;
      const auto [end, ec] =
          std::to_chars(buffer.data(), buffer.data() + buffer.size(), integer_at(array, row));
      out.append(buffer.data(), end);
      break;
    }
    case ColumnKind::kFloat:
      out += texts.value_open[rel::kHetTagFloat];
      // A float cell is widened first, so 0.1 stored as a float is formatted from the double
      // 0.100000001490116..., not from the double nearest to 0.1.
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
    // Returns directly because the list text already carries its own closing brace; falling
    // through to the shared one would add a second.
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
  // Each worker thread keeps its own buffer, whose capacity is reused from row to row. The assign
  // below also clears what a row that failed halfway left behind.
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
  // The text is thrown away and only the status counts, so a UUID-only stream fails on the same
  // list cells as one with full content.
  thread_local std::string text;
  for (const auto& column : *columns) {
    if (column.kind != ColumnKind::kList || !column.array->IsValid(row)) continue;
    text.clear();
    KW_TRY(append_list_text(text, *column.array, row));
  }
  return ok();
}

// Collects the columns of one batch that count as properties, leaving out the key and, for nodes,
// the fields that belong to topology. On false, out may hold part of the columns and must not be
// used.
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

// batch is a position in the vector of per-batch columns filled by index_property_rows, and row is
// a row within that batch.
struct RowRef {
  uint32_t batch = 0;
  uint32_t row = 0;
};

// A property table's rows by entity UUID.
using RowIndex = storage::UuidTable<RowRef>;

// The rows of a property table by entity UUID; false when a UUID has two rows or a column an
// unhandled type.
Result<bool> index_property_rows(const storage::BatchList& batches, std::string_view key_column,
                                 bool edge, std::vector<std::vector<PropertyColumn>>& columns,
                                 RowIndex& rows) {
  size_t total = 0;
  for (const auto& batch : batches) total += static_cast<size_t>(batch->num_rows());
  rows.reserve(total);
  for (const auto& batch : batches) {
    if (batch->num_rows() == 0) {
      // An empty batch still takes a slot, which keeps positions in columns equal to positions in
      // batches. Its column types aren't examined, so an empty batch can't force the query path.
      columns.emplace_back();
      continue;
    }
    const auto key = batch->GetColumnByName(std::string(key_column));
    // A missing key column comes back as a null pointer, which the cast passes on, so absence and
    // a wrong type are both caught by the test below.
    const auto* uuids = dynamic_cast<const arrow::FixedSizeBinaryArray*>(key.get());
    if (uuids == nullptr || uuids->byte_width() != 16) return false;
    std::vector<PropertyColumn> batch_columns;
    if (!property_columns(*batch, key_column, edge, batch_columns)) return false;
    columns.push_back(std::move(batch_columns));
    const auto batch_index = static_cast<uint32_t>(columns.size() - 1);
    for (int64_t r = 0; r < uuids->length(); ++r) {
      if (uuids->IsNull(r)) return false;
      // A second row with the same UUID isn't inserted and ends the indexing, since one RowRef
      // can't say which of the two rows describes the entity.
      if (!rows.try_emplace(uuid_at(uuids->GetValue(r)),
                            RowRef{batch_index, static_cast<uint32_t>(r)})
               .second) {
        return false;
      }
    }
  }
  return true;
}

// Hashes the finished bytes of one entity. uuid must point at 16 readable bytes; callers ensure
// this by checking the column's byte width before any row is built.
void emit_record(const std::string& bytes, const uint8_t* uuid,
                 std::vector<LogicalGraphRecord>& out) {
  LogicalGraphRecord record;
  record.record_uuid = *Uuid::from_bytes(std::span<const uint8_t>(uuid, 16));
  record.record_fingerprint = sha256(bytes);
  out.push_back(record);
}

// Leaves the fingerprint at its default value, so such a record identifies an entity but says
// nothing about its content.
void emit_uuid_only(const uint8_t* uuid, std::vector<LogicalGraphRecord>& out) {
  LogicalGraphRecord record;
  record.record_uuid = *Uuid::from_bytes(std::span<const uint8_t>(uuid, 16));
  out.push_back(record);
}

// One count per batch, empty ones included, so that the batch numbers handed to the build
// callbacks match the positions in the column vectors prepared beside the batches.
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

// True when an ontology handle is present or the mode is anything but exploratory. Both direct
// streams then decline and leave the work to the query.
bool adopted_ontology(const KnotWright& engine) {
  return engine.live_ontology.handle != nullptr ||
         engine.live_ontology.mode != ir::OntologyMode::kExploratory;
}

// Gathers what is needed to tell whether an edge endpoint exists, preferring a table of flags
// indexed by node_id. The object keeps raw pointers to the UUID columns, so the node batches must
// outlive it.
Result<NodeMembership> NodeMembership::of(const storage::BatchList& nodes) {
  NodeMembership out;
  // The total is needed before any id is judged, because the limit on ids below depends on the
  // number of nodes in all batches.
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
      // Once ids are given up, the remaining rows need no look, but the outer loop goes on so that
      // need_uuids later finds the UUID column of every batch.
      if (!out.by_id_) break;
      // The limit keeps the flag table in proportion to the graph. With 1000 nodes, ids up to
      // 20095 are accepted (16 * 1000 + 4096 = 20096); a larger, null or missing id switches the
      // whole set to UUID lookups.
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

// Builds the UUID set on first demand, so graphs whose edges can all be matched by id never pay
// for it. It changes the object, so flush calls it before the rows of that round are built.
void NodeMembership::need_uuids() {
  if (set_) return;
  set_.emplace();
  set_->reserve(count_);
  for (const auto* uuids : uuids_) {
    for (int64_t row = 0; row < uuids->length(); ++row) {
      if (uuids->IsValid(row)) set_->try_emplace(uuid_at(uuids->GetValue(row)));
    }
  }
}

// column_types is carried across the calls for all tables, so a clash is found between two
// relationship types as well: weight as int64 in one table and double in another gives false.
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

}  // namespace stored_graph

// Gives a float the same text as append_cell_text puts inside a property map, without the
// surrounding union.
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
  // These raw pointers borrow from the batches in nodes, which stays alive until all records are
  // built.
  std::vector<NodeColumns> node_columns(nodes.size());
  for (size_t b = 0; b < nodes.size(); ++b) {
    const auto& batch = nodes[b];
    // An empty batch keeps null pointers here. That is harmless because no row of it is ever
    // built.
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
  // Builds the record of one row and appends it to out. The maps and columns it captures are
  // complete by now and are only read, which lets several threads run it at once, each with its
  // own bytes buffer.
  const auto build = [&](size_t b, int64_t row, std::string& bytes,
                         std::vector<LogicalGraphRecord>& out) -> Status {
    const NodeColumns& c = node_columns[b];
    if (c.uuids->IsNull(row)) return fail(graph_mismatch("logical graph UUID is invalid"));
    const uint8_t* uuid = c.uuids->GetValue(row);
    // Property cells are still checked so that bad data is reported whichever content was asked
    // for.
    if (uuids_only) {
      if (const RowRef* found = rows.find(uuid_at(uuid)); found != nullptr) {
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
      // Walking the names on the outside gives id order and lists each label once: type ids 7, 3,
      // 7 yield the name of 3, then the name of 7. An id without a name in the catalog adds
      // nothing.
      for (const auto& [id, name] : label_names) {
        for (int64_t i = begin; i < end; ++i) {
          if (c.ids->IsValid(i) && c.ids->Value(i) == id) {
            labels.push_back(name);
            break;
          }
        }
      }
    }
    // Assigning clears the reused buffer and puts the contract text at the front. The hash depends
    // on the order of the pieces that follow, so they can't be rearranged without changing every
    // node fingerprint.
    bytes.assign(kLogicalGraphRecordContract);
    put_uuid_column(bytes, "record_uuid", uuid);
    put_named(bytes, "labels");
    bytes.push_back('\x01');
    bytes.append("list");
    // The count precedes the items, so the end of the label list can't be confused with the next
    // field.
    put_u64(bytes, labels.size());
    for (const auto label : labels) put_scalar(bytes, label);
    put_named(bytes, "properties");
    // A node without a row in the property table is normal and gets the empty map.
    if (const RowRef* found = rows.find(uuid_at(uuid)); found == nullptr) {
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
  // Keyed by table name, with the per-batch columns first and the UUID index second. The
  // transparent comparator lets build look up a string_view without making a string for each edge.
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
  // Nothing below returns false any more; the checks that can decline all come before this line,
  // so the query never starts after part of the edges was already sent.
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
  // Works on whatever flush last put into edge_columns, and on file_type, so neither may change
  // while a round of records is being built.
  const auto build = [&](size_t b, int64_t row, std::string& bytes,
                         std::vector<LogicalGraphRecord>& out) -> Status {
    const EdgeColumns& c = edge_columns[b];
    // An edge lacking an endpoint, or pointing at a node that isn't stored, is left out without an
    // error. This comes before the check of the edge's own UUID, so a dangling edge with a null
    // UUID is skipped too rather than failing the stream.
    if (c.src->IsNull(row) || c.dst->IsNull(row)) return ok();
    const bool matched = c.ids ? members.has_id(*c.src_ids, row) && members.has_id(*c.dst_ids, row)
                               : members.has_uuid(c.src->GetValue(row)) &&
                                     members.has_uuid(c.dst->GetValue(row));
    if (!matched) return ok();
    if (c.edge_uuids->IsNull(row)) return fail(graph_mismatch("logical graph UUID is invalid"));
    const uint8_t* uuid = c.edge_uuids->GetValue(row);
    // Three cases: without a type column the file's name is the type, a valid cell gives its own
    // text, and a null cell leaves the edge untyped, which is hashed as a null further down.
    const bool typed = c.types == nullptr || c.types->IsValid(row);
    const std::string_view type =
        c.types == nullptr ? std::string_view(file_type)
                           : (typed ? c.types->GetView(row) : std::string_view());
    const std::vector<PropertyColumn>* columns = nullptr;
    int64_t property_row = 0;
    if (!by_type.empty()) {
      // Properties are sought only in the table of the edge's own type, so a row with the same
      // UUID in another type's table is ignored. No match leaves columns null, meaning an empty
      // map.
      if (const auto table = by_type.find(type); table != by_type.end()) {
        if (const RowRef* found = table->second.second.find(uuid_at(uuid)); found != nullptr) {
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
    // The two endpoints are written under different names and in a fixed order, so reversing an
    // edge changes its fingerprint.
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
  // Resolves the columns of the pending batches, builds and sends their records, then releases the
  // batches. With nothing pending it has no rows to build.
  const auto flush = [&]() -> Status {
    // Starting from fresh entries drops the pointers into the batches of the previous round, which
    // are gone by now.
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
      // The type column may be absent, but one that is present with another type than string is an
      // error, not a reason to fall back to the file's name.
      if (c.edge_uuids == nullptr || c.src == nullptr || c.dst == nullptr ||
          (types != nullptr && c.types == nullptr) || c.edge_uuids->byte_width() != 16 ||
          c.src->byte_width() != 16 || c.dst->byte_width() != 16) {
        return fail(graph_mismatch("logical graph UUID column is incompatible"));
      }
      c.src_ids = dynamic_cast<const arrow::UInt64Array*>(batch->GetColumnByName("src_id").get());
      c.dst_ids = dynamic_cast<const arrow::UInt64Array*>(batch->GetColumnByName("dst_id").get());
      // Chosen per batch: ids are used only if the node set kept them and both id columns are
      // there. Otherwise the UUID set has to exist before build asks for it, which the next line
      // ensures.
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
    // The columns of a row group are decoded side by side on the CPU pool.
    const bool side_by_side =
        threads != 1 && runtime::all_threads_started(*arrow::internal::GetCpuThreadPool());
    // The reader's own threading is turned off; spreading the columns over the pool is left to
    // decode_on_cpu_pool in the branch below.
    opened.reader->set_use_threads(false);
    file_type = stem;
    int64_t rows = 0;
    int64_t pending_rows = 0;
    // One row group per reader: a reader over the whole file buffers every row group's bytes
    // ahead and keeps them until it goes.
    const int groups = opened.reader->num_row_groups();
    for (int group = 0; group < groups; ++group) {
      std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
      if (side_by_side) {
        auto decoded = storage::decode_on_cpu_pool(*opened.reader, {}, group);
        if (!decoded.ok()) return fail(from_arrow(decoded.status(), &KwError::storage));
        arrow::TableBatchReader table_batches(**decoded);
        auto all = table_batches.ToRecordBatches();
        if (!all.ok()) return fail(from_arrow(all.status(), &KwError::storage));
        batches = *std::move(all);
      } else {
        auto reader = opened.reader->GetRecordBatchReader(std::vector<int>{group});
        if (!reader.ok()) return fail(from_arrow(reader.status(), &KwError::storage));
        while (true) {
          std::shared_ptr<arrow::RecordBatch> batch;
          if (const auto read = (*reader)->ReadNext(&batch); !read.ok()) {
            return fail(from_arrow(read, &KwError::storage));
          }
          if (batch == nullptr) break;
          batches.push_back(std::move(batch));
        }
      }
      for (auto& batch : batches) {
        // Every row counts towards the total that check_rows_read compares for the file, including
        // rows whose edges build later leaves out.
        rows += batch->num_rows();
        if (batch->num_rows() == 0) continue;
        pending_rows += batch->num_rows();
        pending.push_back(std::move(batch));
      }
      // Tested after a whole row group, so the rows held can exceed kPendingRows by up to one
      // group less a row. Small groups gather here until together they are worth a round.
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

Status stream_logical_graph_family(const KnotWright& engine, bool nodes,
                                   const CancellationToken* cancellation,
                                   const GraphRecordSink& sink, size_t threads,
                                   GraphRecordContent content) {
  // A false result means the direct stream declined without having sent anything, so the query can
  // start from the beginning and no record is delivered twice. An error, by contrast, is returned
  // at once and not retried through the query.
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
