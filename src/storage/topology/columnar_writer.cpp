#include "storage/topology/columnar_writer.h"
#include "storage/properties/null_columns.h"

#include <algorithm>
#include <array>
#include <functional>
#include <climits>
#include <cstring>
#include <numeric>
#include <optional>

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include "contract/reserve_more.h"
#include "relational/parallel.h"
#include "relational/repeated_column.h"
#include "runtime/overlapped.h"
#include "runtime/side_task.h"
#include "storage/project/io_fault_state.h"
#include "storage/project/recovery/legacy_node_upgrade.h"
#include "storage/project/storage_errors.h"
#include "storage/properties/property_column.h"
#include "storage/properties/property_decode.h"
#include "storage/properties/property_files.h"
#include "storage/properties/property_table.h"
#include "storage/topology/file_stem.h"
#include "storage/topology/generation_counters.h"
#include "storage/topology/graph_projection_inputs.h"
#include "storage/topology/staged_files.h"
#include "storage/topology/table_growth.h"
#include "storage/topology/table_schemas.h"
#include "storage/topology/topology_writer.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

// Below this many new nodes, a write over stored tables grows the node table and the property
// table side by side.
constexpr int64_t kTablesSideBySideRows = int64_t{1} << 16;

using ArrayPtr = std::shared_ptr<arrow::Array>;
using Kind = PropertyColumnType::Kind;

template <typename T>
Result<T> unwrap(arrow::Result<T> r) {
  if (!r.ok()) return fail(storage_error_from_arrow(r.status()));
  return std::move(r).ValueUnsafe();
}

// One array of a column's chunks.
Result<ArrayPtr> concatenated_chunks(const std::vector<ArrayPtr>& chunks) {
  if (chunks.size() == 1) return chunks.front();
  if (chunks.empty()) return fail(KwError::storage("a columnar group holds no chunk"));
  return unwrap(arrow::Concatenate(chunks));
}

// Nesting of list types in a property column, bounded as the bulk contract bounds it.
constexpr int kMaxListDepth = 32;

// The stored Arrow type of an input column type and the column type it stands for.
Result<PropertyColumnType> stored_column_type(const arrow::DataType& type, int depth = 0) {
  switch (type.id()) {
    case arrow::Type::INT8:
    case arrow::Type::INT16:
    case arrow::Type::INT32:
    case arrow::Type::INT64:
    case arrow::Type::UINT8:
    case arrow::Type::UINT16:
    case arrow::Type::UINT32:
      return PropertyColumnType::of(Kind::kInt64);
    case arrow::Type::HALF_FLOAT:
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE:
      return PropertyColumnType::of(Kind::kFloat64);
    case arrow::Type::BOOL:
      return PropertyColumnType::of(Kind::kBoolean);
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::STRING_VIEW:
      return PropertyColumnType::of(Kind::kUtf8);
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST: {
      if (depth >= kMaxListDepth) break;
      KW_ASSIGN_OR_RETURN(auto element, stored_column_type(*type.field(0)->type(), depth + 1));
      return PropertyColumnType::list_of(std::move(element));
    }
    default:
      break;
  }
  return fail(KwError::storage("unsupported Arrow property type " + type.ToString()));
}

bool has_values(const std::vector<ArrayPtr>& chunks) {
  return std::any_of(chunks.begin(), chunks.end(),
                     [](const ArrayPtr& c) { return c->null_count() < c->length(); });
}

// One property column in its stored form. Without a type it holds no value at all, and its
// chunks are written as nulls of whatever type the table gives the column.
struct StoredColumn {
  std::string name;
  std::optional<PropertyColumnType> type;
  std::vector<ArrayPtr> chunks;
};

Result<StoredColumn> to_stored_column(ColumnarProperty property) {
  if (property.stored_type) {
    const auto arrow_type = property_column_arrow_type(*property.stored_type);
    for (const ArrayPtr& chunk : property.chunks) {
      if (!chunk->type()->Equals(*arrow_type)) {
        return fail(KwError::storage("property `" + property.name +
                                     "` is not in the form of its stored type"));
      }
    }
    return StoredColumn{std::move(property.name), std::move(property.stored_type),
                        std::move(property.chunks)};
  }
  StoredColumn out{std::move(property.name), std::nullopt, std::move(property.chunks)};
  if (out.chunks.empty() || !has_values(out.chunks)) return out;
  KW_ASSIGN_OR_RETURN(PropertyColumnType type, stored_column_type(*out.chunks.front()->type()));
  const auto arrow_type = property_column_arrow_type(type);
  KW_TRY(ensure_compute());
  for (ArrayPtr& chunk : out.chunks) {
    if (chunk->type()->Equals(*arrow_type)) continue;
    KW_ASSIGN_OR_RETURN(auto cast, unwrap(arrow::compute::Cast(*chunk, arrow_type)));
    chunk = std::move(cast);
  }
  if (type.kind != Kind::kList) {
    out.type = std::move(type);
    return out;
  }
  // A list column's element type is what its elements hold (nothing held: untyped), so each
  // cell is read once to find it, as the per-entity road does.
  const auto field = arrow::field(out.name, arrow_type);
  std::vector<std::vector<PropertyValue>> values(out.chunks.size());
  std::optional<PropertyColumnType> merged;
  for (size_t k = 0; k < out.chunks.size(); ++k) {
    const arrow::Array& chunk = *out.chunks[k];
    values[k].resize(static_cast<size_t>(chunk.length()));
    for (int64_t r = 0; r < chunk.length(); ++r) {
      if (chunk.IsNull(r)) continue;
      KW_ASSIGN_OR_RETURN(values[k][static_cast<size_t>(r)],
                          decode_property_cell(*field, chunk, r));
      const auto cell_type = property_column_type_of(values[k][static_cast<size_t>(r)]);
      if (!cell_type) continue;
      merged = merged ? merge_property_column_types(*merged, *cell_type) : *cell_type;
    }
  }
  out.type = merged;
  if (!merged) return out;
  for (size_t k = 0; k < out.chunks.size(); ++k) {
    std::vector<const PropertyValue*> cells(values[k].size());
    for (size_t r = 0; r < cells.size(); ++r) cells[r] = &values[k][r];
    KW_ASSIGN_OR_RETURN(out.chunks[k], build_property_values_column(*merged, cells));
  }
  return out;
}

std::shared_ptr<arrow::DataType> arrow_type_of(const StoredColumn& column) {
  return property_column_arrow_type(column.type ? *column.type
                                                : PropertyColumnType::of(Kind::kUtf8));
}

Result<ArrayPtr> nulls(const std::shared_ptr<arrow::DataType>& type, int64_t length) {
  return null_property_column(type, length);
}

// The chunk under the table's column type; only called when that type holds the column.
Result<ArrayPtr> chunk_as(const StoredColumn& column, size_t k,
                          const std::shared_ptr<arrow::DataType>& type) {
  const ArrayPtr& chunk = column.chunks[k];
  if (column.type) return chunk;
  return nulls(type, chunk->length());
}

struct PropertyTarget {
  fs::path path;
  std::string identity;
  std::string meta_key;
  std::string key;
  bool edge = false;
  // The input's columns are in the order the table takes them; otherwise they go by name.
  bool in_order = false;
};

// What a write of the target's new table keeps of its rows. A node property table is kept
// whenever the decoded-file cache admits it: every algorithm's result reads it whole right after
// a load, to attach the nodes' properties, and for a million nodes that read took about as long
// as the components it was attached to. Edge properties are read by columns or row groups.
KeptRows kept_rows_of(const PropertyTarget& target) {
  return target.edge ? KeptRows::kSmall : KeptRows::kAdmitted;
}

std::shared_ptr<arrow::Schema> property_schema(const PropertyTarget& target,
                                               arrow::FieldVector fields) {
  return arrow::schema(std::move(fields),
                       arrow::key_value_metadata({target.meta_key}, {target.key}));
}

// The stored rows with the new rows after them, rebuilt through property rows: the road taken
// only when a stored column's type cannot hold the new values.
Status rebuild_with_new_rows(StagedList& staged, const fs::path& root, const PropertyTarget& target,
                             const std::vector<std::shared_ptr<arrow::RecordBatch>>& stored,
                             const std::vector<ArrayPtr>& uuids,
                             const std::vector<StoredColumn>& columns) {
  KW_ASSIGN_OR_RETURN(auto decoded, target.edge ? decode_edge_property_rows(stored)
                                                : decode_node_property_rows(stored));
  std::vector<PropertyRow> rows = collapse_property_rows(std::move(decoded));
  for (size_t k = 0; k < uuids.size(); ++k) {
    const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(*uuids[k]);
    for (int64_t r = 0; r < ids.length(); ++r) {
      PropertyRow row;
      std::memcpy(row.uuid.data(), ids.GetValue(r), 16);
      for (const StoredColumn& column : columns) {
        const arrow::Array& chunk = *column.chunks[k];
        PropertyValue value;
        if (column.type && !chunk.IsNull(r)) {
          const auto field = arrow::field(column.name, chunk.type());
          KW_ASSIGN_OR_RETURN(value, decode_property_cell(*field, chunk, r));
        } else if (target.in_order) {
          // Such a row holds no entry for a name it does not give, so the names of the rebuilt
          // table come in the order the rows first give them.
          continue;
        }
        row.properties.insert_or_assign(column.name, std::move(value));
      }
      rows.push_back(std::move(row));
    }
  }
  KW_ASSIGN_OR_RETURN(const PropertyTableColumns table, target.edge
                                                     ? build_edge_property_table(target.key, rows)
                                                     : build_node_property_table(target.key, rows));
  return write_property_table(staged, root, target.edge ? kEdgePropertyDir : kNodePropertyDir,
                              target.key, table);
}

// What a group's property table becomes: untouched, the batches of its new file, or a rebuild
// through property rows (which writes as it goes).
struct PropertyPlan {
  enum class Kind { kNone, kWrite, kRebuild };
  Kind kind = Kind::kNone;
  std::shared_ptr<arrow::Schema> schema;                      // kWrite
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;   // kWrite
  std::vector<std::shared_ptr<arrow::RecordBatch>> stored;    // kRebuild
  std::vector<StoredColumn> columns;                          // kRebuild
};

// A group's property columns in their stored form, each chunked like the identities, in name
// order unless the target keeps the input's: property maps are ordered by name, so the
// per-entity road lays out the columns of rows that all hold every name this way.
Result<std::vector<StoredColumn>> stored_columns(const PropertyTarget& target,
                                                 const std::vector<ArrayPtr>& uuids,
                                                 std::vector<ColumnarProperty> input) {
  std::vector<StoredColumn> columns;
  columns.reserve(input.size());
  for (ColumnarProperty& property : input) {
    if (property.name == target.identity) {
      return fail(KwError::validation("property `" + property.name +
                                      "` has the name of the key column"));
    }
    const bool chunked_alike =
        property.chunks.size() == uuids.size() &&
        std::equal(uuids.begin(), uuids.end(), property.chunks.begin(),
                   [](const ArrayPtr& a, const ArrayPtr& b) { return a->length() == b->length(); });
    if (!chunked_alike) {
      return fail(KwError::storage("property `" + property.name +
                                   "` is not chunked like its identities"));
    }
    KW_ASSIGN_OR_RETURN(auto column, to_stored_column(std::move(property)));
    columns.push_back(std::move(column));
  }
  if (!target.in_order) {
    std::sort(columns.begin(), columns.end(),
              [](const StoredColumn& a, const StoredColumn& b) { return a.name < b.name; });
  }
  return columns;
}

Result<PropertyPlan> plan_properties(const StagedList& staged, const PropertyTarget& target,
                                     const std::vector<ArrayPtr>& uuids,
                                     std::vector<ColumnarProperty> input) {
  PropertyPlan plan;
  if (input.empty()) return plan;
  KW_ASSIGN_OR_RETURN(std::vector<StoredColumn> columns,
                      stored_columns(target, uuids, std::move(input)));

  KW_ASSIGN_OR_RETURN(const auto stored, read_property_table(staged, target.path));
  int64_t stored_rows = 0;
  for (const auto& batch : stored) stored_rows += batch->num_rows();

  const auto identity_field = arrow::field(target.identity, arrow::fixed_size_binary(16), false);
  std::vector<std::shared_ptr<arrow::RecordBatch>> out;
  std::shared_ptr<arrow::Schema> schema;
  if (stored_rows == 0) {
    arrow::FieldVector fields{identity_field};
    for (const StoredColumn& column : columns) {
      fields.push_back(arrow::field(column.name, arrow_type_of(column)));
    }
    schema = property_schema(target, std::move(fields));
  } else {
    const auto& existing = *stored.front()->schema();
    const int identity = existing.GetFieldIndex(target.identity);
    if (identity < 0 || !existing.field(identity)->type()->Equals(*identity_field->type())) {
      return fail(KwError::storage("property file missing " + target.identity + " column"));
    }
    arrow::FieldVector fields = existing.fields();
    for (const StoredColumn& column : columns) {
      const int index = existing.GetFieldIndex(column.name);
      if (index < 0) {
        fields.push_back(arrow::field(column.name, arrow_type_of(column)));
      } else if (column.type && !existing.field(index)->type()->Equals(*arrow_type_of(column))) {
        plan.kind = PropertyPlan::Kind::kRebuild;
        plan.stored = stored;
        plan.columns = std::move(columns);
        return plan;
      }
    }
    schema = property_schema(target, fields);
    // Stored rows keep their columns; the columns new to the table are null for them.
    for (const auto& batch : stored) {
      std::vector<ArrayPtr> arrays = batch->columns();
      for (size_t f = arrays.size(); f < fields.size(); ++f) {
        KW_ASSIGN_OR_RETURN(auto empty, nulls(fields[f]->type(), batch->num_rows()));
        arrays.push_back(std::move(empty));
      }
      out.push_back(arrow::RecordBatch::Make(schema, batch->num_rows(), std::move(arrays)));
    }
  }
  for (size_t k = 0; k < uuids.size(); ++k) {
    std::vector<ArrayPtr> arrays{uuids[k]};
    for (int f = 1; f < schema->num_fields(); ++f) {
      const auto& field = schema->field(f);
      const auto it = std::find_if(columns.begin(), columns.end(), [&](const StoredColumn& c) {
        return c.name == field->name();
      });
      ArrayPtr array;
      if (it == columns.end()) {
        KW_ASSIGN_OR_RETURN(array, nulls(field->type(), uuids[k]->length()));
      } else {
        KW_ASSIGN_OR_RETURN(array, chunk_as(*it, k, field->type()));
      }
      arrays.push_back(std::move(array));
    }
    out.push_back(arrow::RecordBatch::Make(schema, uuids[k]->length(), std::move(arrays)));
  }
  for (const auto& batch : out) {
    if (auto valid = batch->Validate(); !valid.ok()) return fail(storage_error_from_arrow(valid));
  }
  plan.kind = PropertyPlan::Kind::kWrite;
  plan.schema = std::move(schema);
  plan.batches = std::move(out);
  return plan;
}

Status carry_out(StagedList& staged, const fs::path& root, const PropertyTarget& target,
                 const std::vector<ArrayPtr>& uuids, PropertyPlan plan) {
  switch (plan.kind) {
    case PropertyPlan::Kind::kNone:
      return ok();
    case PropertyPlan::Kind::kWrite:
      return stage_table_file(staged, target.path, plan.schema, plan.batches, kept_rows_of(target));
    case PropertyPlan::Kind::kRebuild:
      return rebuild_with_new_rows(staged, root, target, plan.stored, uuids, plan.columns);
  }
  return ok();
}

Status append_columnar_properties(StagedList& staged, const fs::path& root,
                                  const PropertyTarget& target, const std::vector<ArrayPtr>& uuids,
                                  std::vector<ColumnarProperty> input) {
  KW_ASSIGN_OR_RETURN(PropertyPlan plan, plan_properties(staged, target, uuids, std::move(input)));
  return carry_out(staged, root, target, uuids, std::move(plan));
}

// New columns are filled in slices on the CPU pool, so several threads first touch their pages.
constexpr size_t kFillSlice = size_t{1} << 16;

arrow::Result<std::shared_ptr<arrow::Buffer>> allocate(int64_t bytes) {
  ARROW_ASSIGN_OR_RAISE(std::unique_ptr<arrow::Buffer> buffer, arrow::AllocateBuffer(bytes));
  return std::shared_ptr<arrow::Buffer>(std::move(buffer));
}

arrow::Result<ArrayPtr> id_range(uint64_t first, int64_t length) {
  ARROW_ASSIGN_OR_RAISE(auto values, allocate(length * static_cast<int64_t>(sizeof(uint64_t))));
  auto* out = reinterpret_cast<uint64_t*>(values->mutable_data());
  relational::parallel_ranges(static_cast<size_t>(length), kFillSlice, [&](size_t begin,
                                                                           size_t end) {
    const auto from = static_cast<int64_t>(begin);
    const auto to = static_cast<int64_t>(end);
    for (int64_t i = from; i < to; ++i) out[i] = first + static_cast<uint64_t>(i);
  });
  return std::make_shared<arrow::UInt64Array>(length, std::move(values));
}

// The write's timestamp on every row, as `repeated_timestamp_column` gives it.
arrow::Result<ArrayPtr> repeated_stamps(int64_t timestamp, int64_t length) {
  ARROW_ASSIGN_OR_RAISE(auto values, allocate(length * static_cast<int64_t>(sizeof(int64_t))));
  auto* out = reinterpret_cast<int64_t*>(values->mutable_data());
  relational::parallel_ranges(static_cast<size_t>(length), kFillSlice, [&](size_t begin,
                                                                           size_t end) {
    const auto from = static_cast<int64_t>(begin);
    const auto to = static_cast<int64_t>(end);
    std::fill(out + from, out + to, timestamp);
  });
  return std::make_shared<arrow::TimestampArray>(
      arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), length, std::move(values));
}

// One text on every row, as a string scalar made into an array gives it.
arrow::Result<ArrayPtr> repeated_text(const std::string& text, int64_t length) {
  const auto width = static_cast<int64_t>(text.size());
  if (width == 0 || width * length > INT32_MAX) {
    return arrow::MakeArrayFromScalar(arrow::StringScalar(text), length);
  }
  return relational::repeated_utf8(text, length);
}

// A column of one value repeated, `length` rows of it: a slice of `kept` where that is long
// enough, else made anew.
arrow::Result<ArrayPtr> repeated_slice(const ArrayPtr& kept, int64_t length,
                                       const std::function<arrow::Result<ArrayPtr>()>& make) {
  if (kept != nullptr && kept->length() >= length) return kept->Slice(0, length);
  return make();
}

int64_t longest_chunk(const std::vector<ArrayPtr>& chunks) {
  int64_t n = 0;
  for (const ArrayPtr& c : chunks) n = std::max(n, c->length());
  return n;
}

// A non-null list of one UInt32 per row, every list holding `type_id`.
Result<ArrayPtr> single_type_lists(uint32_t type_id, int64_t length) {
  const auto& type = topology_node_schema()->field(3)->type();
  KW_ASSIGN_OR_RETURN(auto values, unwrap(arrow::MakeArrayFromScalar(arrow::UInt32Scalar(type_id),
                                                                     length)));
  arrow::Int32Builder offsets;
  if (auto s = offsets.Reserve(length + 1); !s.ok()) return fail(storage_error_from_arrow(s));
  for (int64_t i = 0; i <= length; ++i) offsets.UnsafeAppend(static_cast<int32_t>(i));
  KW_ASSIGN_OR_RETURN(auto offset_array, unwrap(offsets.Finish()));
  auto data = arrow::ArrayData::Make(type, length, {nullptr, offset_array->data()->buffers[1]}, 0);
  data->child_data.push_back(values->data());
  return arrow::MakeArray(data);
}

// The stored rows of a topology table, this write's staged version first.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> stored_topology(const StagedList& staged,
                                                                         const fs::path& target,
                                                                         bool node_table) {
  KW_ASSIGN_OR_RETURN(auto stored, read_staged_table(staged, target));
  std::vector<std::shared_ptr<arrow::RecordBatch>> out;
  if (!stored) return out;
  std::shared_ptr<arrow::RecordBatch> batch = std::move(*stored);
  if (node_table) {
    KW_ASSIGN_OR_RETURN(batch, upgrade_legacy_node_batch(batch));
  }
  if (batch->num_rows() > 0) out.push_back(std::move(batch));
  return out;
}

// Stored rows read back under the file's own schema take the table's schema before a write.
Status conform_topology(const fs::path& target, const std::shared_ptr<arrow::Schema>& schema,
                        std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  for (auto& batch : batches) {
    // Stored rows read back under the file's own schema; the table's schema is the one written.
    if (!batch->schema()->Equals(*schema, false)) {
      if (batch->num_columns() != schema->num_fields()) {
        return fail(KwError::storage("topology table " + target.string() +
                                     " does not have the expected columns"));
      }
      batch = arrow::RecordBatch::Make(schema, batch->num_rows(), batch->columns());
    }
    if (auto valid = batch->Validate(); !valid.ok()) return fail(storage_error_from_arrow(valid));
  }
  return ok();
}

Status stage_topology(StagedList& staged, const fs::path& target,
                      const std::shared_ptr<arrow::Schema>& schema,
                      std::vector<std::shared_ptr<arrow::RecordBatch>> batches) {
  KW_TRY(conform_topology(target, schema, batches));
  return stage_table_file(staged, target, schema, batches);
}

// Writes a topology table's temporary file, alone or beside its property file.
using TopologyWrite = std::function<Result<fs::path>(FileBeside)>;

// Stages a topology table (written by `write_topology`) and then a group's property table, as
// staging the one and then `append_columnar_properties` would: same files, same staging order,
// and the failure the first of them meets. When the property table is a plain new file, the two
// files are written at the same time, the topology one on Arrow's CPU pool.
Status stage_with_properties(StagedList& staged, const fs::path& root, const fs::path& target,
                             const TopologyWrite& write_topology,
                             const PropertyTarget& property_target,
                             const std::vector<ArrayPtr>& uuids,
                             std::vector<ColumnarProperty> properties) {
  auto plan = plan_properties(staged, property_target, uuids, std::move(properties));
  if (!plan || plan->kind != PropertyPlan::Kind::kWrite) {
    KW_ASSIGN_OR_RETURN(fs::path temp, write_topology(FileBeside::kNone));
    record_staged_file(staged, std::move(temp), target);
    if (!plan) return fail(std::move(plan).error());
    return carry_out(staged, root, property_target, uuids, std::move(*plan));
  }
  runtime::SideTask<Result<fs::path>> topology(
      [&write_topology] { return write_topology(FileBeside::kAnother); });
  auto property = write_staged_parquet(property_target.path, plan->schema, plan->batches,
                                       kept_rows_of(property_target), FileBeside::kAnother);
  // Dropping a list deletes the files it holds: the property file goes should the topology
  // write fail or throw.
  StagedList pending;
  if (property) pending.push_back(StagedFile{*property, property_target.path});
  const Result<fs::path>& written = topology.get();
  if (!written) return fail(written.error());
  record_staged_file(staged, *written, target);
  if (!property) return fail(std::move(property).error());
  (void)pending.release();
  record_staged_file(staged, std::move(*property), property_target.path);
  return ok();
}

// One new chunk of an edge table's rows, as the builder holds it.
struct NewEdgeChunk {
  ArrayPtr uuids;
  ArrayPtr sources;
  ArrayPtr targets;
  ArrayPtr source_ids;
  ArrayPtr target_ids;
  uint64_t first_id = 0;
};

// The rows of an edge table as the writer encodes them: the stored batches as they were read,
// then the new chunks, whose edge ids, timestamps and (in an exploratory table) type names are
// made for each slice as its row group is encoded: held whole, they would be three more columns
// the size of the load beside everything else it holds.
std::vector<MadeBatch> made_edge_batches(const std::shared_ptr<arrow::Schema>& schema,
                                         std::vector<std::shared_ptr<arrow::RecordBatch>> stored,
                                         std::vector<NewEdgeChunk> chunks, int64_t timestamp,
                                         std::optional<std::string> rel_type, ArrayPtr stamps,
                                         ArrayPtr names) {
  std::vector<MadeBatch> out;
  for (auto& batch : stored) {
    const int64_t rows = batch->num_rows();
    out.push_back({rows, [batch = std::move(batch)](int64_t offset, int64_t length)
                             -> arrow::Result<std::shared_ptr<arrow::RecordBatch>> {
                     return batch->Slice(offset, length);
                   }});
  }
  struct Shared {
    std::shared_ptr<arrow::Schema> schema;
    int64_t timestamp;
    std::optional<std::string> rel_type;
    ArrayPtr stamps;
    ArrayPtr names;
  };
  auto shared = std::make_shared<const Shared>(
      Shared{schema, timestamp, std::move(rel_type), std::move(stamps), std::move(names)});
  for (auto& chunk : chunks) {
    const int64_t rows = chunk.uuids->length();
    out.push_back({rows, [shared, chunk = std::move(chunk)](int64_t offset, int64_t length)
                             -> arrow::Result<std::shared_ptr<arrow::RecordBatch>> {
                     const uint64_t first = chunk.first_id + static_cast<uint64_t>(offset);
                     ARROW_ASSIGN_OR_RAISE(auto ids, id_range(first, length));
                     ARROW_ASSIGN_OR_RAISE(
                         auto stamps, repeated_slice(shared->stamps, length, [&] {
                           return repeated_stamps(shared->timestamp, length);
                         }));
                     std::vector<ArrayPtr> columns{chunk.uuids->Slice(offset, length),
                                                   chunk.sources->Slice(offset, length),
                                                   chunk.targets->Slice(offset, length),
                                                   std::move(ids),
                                                   chunk.source_ids->Slice(offset, length),
                                                   chunk.target_ids->Slice(offset, length),
                                                   std::move(stamps)};
                     if (shared->rel_type) {
                       ARROW_ASSIGN_OR_RAISE(
                           auto names, repeated_slice(shared->names, length, [&] {
                             return repeated_text(*shared->rel_type, length);
                           }));
                       columns.push_back(std::move(names));
                     }
                     auto batch = arrow::RecordBatch::Make(shared->schema, length,
                                                           std::move(columns));
                     ARROW_RETURN_NOT_OK(batch->Validate());
                     return batch;
                   }});
  }
  return out;
}

// A group's property columns as a table of their own, as the build of the same nodes' property
// rows gives it: the identity column, then the columns in name order.
Result<PropertyTableColumns> fresh_property_table(const PropertyTarget& target,
                                                  const ArrayPtr& uuids,
                                                  const std::vector<StoredColumn>& columns) {
  PropertyTableColumns table;
  arrow::FieldVector fields{arrow::field(target.identity, arrow::fixed_size_binary(16), false)};
  table.columns.push_back(uuids);
  for (const StoredColumn& column : columns) {
    const auto type = arrow_type_of(column);
    fields.push_back(arrow::field(column.name, type));
    KW_ASSIGN_OR_RETURN(auto whole, column.type ? concatenated_chunks(column.chunks)
                                                : nulls(type, uuids->length()));
    table.columns.push_back(std::move(whole));
  }
  table.schema = property_schema(target, std::move(fields));
  return table;
}

// The property rows of new nodes laid over a stored property table as the per-entity road lays
// them: grown where the stored columns take them, else rebuilt through property rows.
// `chunks` are the identities as the group holds them, `uuids` the same as one array.
Status grow_property_table(StagedList& staged, const fs::path& root, const PropertyTarget& target,
                           const std::vector<ArrayPtr>& chunks, const ArrayPtr& uuids,
                           std::vector<ColumnarProperty> input) {
  if (input.empty()) return ok();
  // As the parts earlier appends kept, as the per-entity road reads them: joined, a table that
  // small appends grew would be copied whole at every append.
  KW_ASSIGN_OR_RETURN(const auto stored, read_staged_table_parts(staged, target.path));
  if (stored.empty()) {
    // A new table: what the per-entity road builds from the rows alone.
    return append_columnar_properties(staged, root, target, chunks, std::move(input));
  }
  KW_ASSIGN_OR_RETURN(const std::vector<StoredColumn> columns,
                      stored_columns(target, chunks, std::move(input)));
  KW_ASSIGN_OR_RETURN(const PropertyTableColumns fresh,
                      fresh_property_table(target, uuids, columns));
  KW_ASSIGN_OR_RETURN(auto append,
                      plan_property_append(target.edge, stored, fresh,
                                           known_property_identities(staged, target.path)));
  if (append) {
    return stage_grown_property_table(staged, root, target.edge, target.key, target.path, stored,
                                      std::move(*append));
  }
  return rebuild_with_new_rows(staged, root, target, stored, chunks, columns);
}

// One group of new nodes over stored tables, each table grown as the per-entity road grows it.
Status write_grown_nodes(const fs::path& root, bool typed_tables, int64_t timestamp,
                         ColumnarNodeGroup group, StagedList& staged) {
  KW_TRY(create_dir(root / "topology"));
  KW_ASSIGN_OR_RETURN(const ArrayPtr uuids, concatenated_chunks(group.uuids));
  const int64_t n = uuids->length();
  KW_ASSIGN_OR_RETURN(auto ids, unwrap(id_range(group.first_node_id, n)));
  KW_ASSIGN_OR_RETURN(auto type_id,
                      unwrap(arrow::MakeArrayFromScalar(arrow::UInt32Scalar(group.type_id), n)));
  KW_ASSIGN_OR_RETURN(auto type_ids, single_type_lists(group.type_id, n));
  KW_ASSIGN_OR_RETURN(const ArrayPtr stamps, unwrap(repeated_stamps(timestamp, n)));
  const auto& schema = topology_node_schema();
  auto batch = arrow::RecordBatch::Make(schema, n, {uuids, ids, type_id, type_ids, stamps, stamps});
  const fs::path nodes = node_table_path(root);
  const std::string key = typed_tables && !group.untyped_properties
                              ? group.label
                              : std::string(kUntypedTableKey);
  KW_ASSIGN_OR_RETURN(fs::path path, node_property_table_path(root, key));
  const PropertyTarget target{std::move(path), std::string(kNodeUuidColumn),
                              std::string(kEntityTypeMetadataKey), key, false,
                              group.properties_in_order};
  // A few rows grow both tables at once, as the per-entity road grows them: neither reads what
  // the other writes, and each copy of stored rows then waits beside the other's. Many rows grow
  // them in turn, so that the node table's encoding gives its pages back before the property
  // table's are taken. A thread with an I/O fault hook keeps every step on itself, in order.
  if (n < kTablesSideBySideRows && !io_fault_hook_installed() && !staged_path_of(staged, nodes) &&
      !staged_path_of(staged, target.path)) {
    StagedList grown_nodes;
    StagedList grown_properties;
    Status nodes_grown = ok();
    Status properties_grown = ok();
    {
      runtime::Overlapped growing([&] {
        nodes_grown =
            stage_grown_topology_table(grown_nodes, nodes, schema, std::move(batch), true);
      });
      properties_grown = grow_property_table(grown_properties, root, target, group.uuids, uuids,
                                             std::move(group.properties));
      growing.join();
    }
    // Staged in the order, and failed with the error, that growing one after the other gives.
    if (!nodes_grown) return nodes_grown;
    for (StagedFile& file : grown_nodes.release()) staged.push_back(std::move(file));
    if (!properties_grown) return properties_grown;
    for (StagedFile& file : grown_properties.release()) staged.push_back(std::move(file));
    return ok();
  }
  KW_TRY(stage_grown_topology_table(staged, nodes, schema, std::move(batch), true));
  // The pages the node table's encoding freed go back before the property table's are taken.
  arrow::default_memory_pool()->ReleaseUnused();
  return grow_property_table(staged, root, target, group.uuids, uuids,
                             std::move(group.properties));
}

// Whether a table has a version to grow: this write's staged one or a committed file.
Result<bool> has_current_version(const StagedList& staged, const fs::path& target) {
  if (staged_path_of(staged, target)) return true;
  return table_file_exists(target);
}

// One group of new edges over stored tables, each grown as the per-entity road grows it: the
// stored row groups are kept as they are and the new rows follow them.
Status write_grown_edges(const fs::path& root, const fs::path& target, bool exploratory,
                         int64_t timestamp, ColumnarEdgeGroup group, StagedList& staged,
                         std::vector<EdgeDelta>* deltas) {
  KW_ASSIGN_OR_RETURN(fs::path properties, edge_property_table_path(root, group.rel_type));
  KW_ASSIGN_OR_RETURN(const ArrayPtr uuids, concatenated_chunks(group.edge_uuids));
  KW_ASSIGN_OR_RETURN(const ArrayPtr sources, concatenated_chunks(group.src_uuids));
  KW_ASSIGN_OR_RETURN(const ArrayPtr targets, concatenated_chunks(group.dst_uuids));
  KW_ASSIGN_OR_RETURN(const ArrayPtr source_ids, concatenated_chunks(group.src_ids));
  KW_ASSIGN_OR_RETURN(const ArrayPtr target_ids, concatenated_chunks(group.dst_ids));
  const int64_t n = uuids->length();
  for (const ArrayPtr* column : {&sources, &targets, &source_ids, &target_ids}) {
    if ((*column)->length() != n) {
      return fail(KwError::storage("topology table " + target.string() +
                                   " is not chunked like its identities"));
    }
  }
  if (deltas != nullptr) {
    const auto& src = static_cast<const arrow::UInt64Array&>(*source_ids);
    const auto& dst = static_cast<const arrow::UInt64Array&>(*target_ids);
    reserve_more(*deltas, static_cast<size_t>(n));
    for (int64_t r = 0; r < n; ++r) {
      deltas->push_back(EdgeDelta{group.rel_type, group.first_edge_id + static_cast<uint64_t>(r),
                                  src.Value(r), dst.Value(r)});
    }
  }
  KW_ASSIGN_OR_RETURN(auto ids, unwrap(id_range(group.first_edge_id, n)));
  KW_ASSIGN_OR_RETURN(const ArrayPtr stamps, unwrap(repeated_stamps(timestamp, n)));
  std::vector<ArrayPtr> columns{uuids, sources, targets, std::move(ids), source_ids, target_ids,
                                stamps};
  if (exploratory) {
    KW_ASSIGN_OR_RETURN(auto names, unwrap(repeated_text(group.rel_type, n)));
    columns.push_back(std::move(names));
  }
  const auto& schema = exploratory ? topology_union_edge_schema() : topology_edge_schema();
  auto batch = arrow::RecordBatch::Make(schema, n, std::move(columns));
  if (auto valid = batch->Validate(); !valid.ok()) return fail(storage_error_from_arrow(valid));
  const PropertyTarget property_target{std::move(properties), std::string(kEdgeUuidColumn),
                                       std::string(kRelTypeMetadataKey), group.rel_type, true,
                                       group.properties_in_order};
  if (staged_path_of(staged, target) || staged_path_of(staged, property_target.path)) {
    // Each grows from what this write staged before.
    KW_TRY(stage_grown_topology_table(staged, target, schema, std::move(batch), false));
    return grow_property_table(staged, root, property_target, group.edge_uuids, uuids,
                               std::move(group.properties));
  }
  // Neither table reads what the other writes, so both grow at the same time, each into a list
  // of its own: staged in the order and with the failure growing one after the other gives.
  StagedList grown_topology;
  runtime::SideTask<Status> topology([&]() -> Status {
    return stage_grown_topology_table(grown_topology, target, schema, std::move(batch), false);
  });
  StagedList grown_properties;
  Status property = grow_property_table(grown_properties, root, property_target,
                                        group.edge_uuids, uuids, std::move(group.properties));
  const Status& topology_grown = topology.get();
  if (!topology_grown) return fail(topology_grown.error());
  for (StagedFile& file : grown_topology.release()) staged.push_back(std::move(file));
  if (!property) return property;
  for (StagedFile& file : grown_properties.release()) staged.push_back(std::move(file));
  return ok();
}

}  // namespace

Status write_columnar_nodes(const fs::path& root, bool typed_tables, int64_t timestamp,
                            std::vector<ColumnarNodeGroup> groups, StagedList& staged) {
  if (groups.empty()) return ok();
  if (groups.size() == 1 && groups.front().grown_as_rows) {
    // Over no stored table, writing the new rows whole is what growing would give.
    const auto& group = groups.front();
    KW_ASSIGN_OR_RETURN(const bool nodes_stored,
                        has_current_version(staged, node_table_path(root)));
    KW_ASSIGN_OR_RETURN(const fs::path properties,
                        node_property_table_path(root, typed_tables && !group.untyped_properties
                                                           ? std::string_view(group.label)
                                                           : kUntypedTableKey));
    KW_ASSIGN_OR_RETURN(const bool properties_stored, has_current_version(staged, properties));
    if (nodes_stored || properties_stored) {
      return write_grown_nodes(root, typed_tables, timestamp, std::move(groups.front()), staged);
    }
  }
  KW_TRY(create_dir(root / "topology"));
  const fs::path target = node_table_path(root);
  KW_ASSIGN_OR_RETURN(auto batches, stored_topology(staged, target, true));
  int64_t longest = 0;
  for (const auto& group : groups) longest = std::max(longest, longest_chunk(group.uuids));
  KW_ASSIGN_OR_RETURN(const ArrayPtr stamps, unwrap(repeated_stamps(timestamp, longest)));
  const auto& schema = topology_node_schema();
  for (const auto& group : groups) {
    uint64_t next = group.first_node_id;
    for (const ArrayPtr& uuids : group.uuids) {
      const int64_t n = uuids->length();
      KW_ASSIGN_OR_RETURN(auto ids, unwrap(id_range(next, n)));
      KW_ASSIGN_OR_RETURN(auto type_id,
                          unwrap(arrow::MakeArrayFromScalar(arrow::UInt32Scalar(group.type_id), n)));
      KW_ASSIGN_OR_RETURN(auto type_ids, single_type_lists(group.type_id, n));
      const ArrayPtr stamp = stamps->Slice(0, n);
      batches.push_back(arrow::RecordBatch::Make(schema, n, {uuids, ids, type_id, type_ids, stamp,
                                                             stamp}));
      next += static_cast<uint64_t>(n);
    }
  }
  bool topology_staged = false;
  for (auto& group : groups) {
    const std::string key = typed_tables && !group.untyped_properties
                                ? group.label
                                : std::string(kUntypedTableKey);
    auto path = node_property_table_path(root, key);
    if (!path) {
      if (!topology_staged) KW_TRY(stage_topology(staged, target, schema, std::move(batches)));
      return fail(std::move(path).error());
    }
    const PropertyTarget property_target{std::move(*path), std::string(kNodeUuidColumn),
                                         std::string(kEntityTypeMetadataKey), key, false,
                                         group.properties_in_order};
    if (!topology_staged) {
      topology_staged = true;
      KW_TRY(conform_topology(target, schema, batches));
      const TopologyWrite write = [&](FileBeside beside) {
        return write_staged_parquet(target, schema, batches, KeptRows::kSmall, beside);
      };
      KW_TRY(stage_with_properties(staged, root, target, write, property_target, group.uuids,
                                   std::move(group.properties)));
      continue;
    }
    KW_TRY(append_columnar_properties(staged, root, property_target, group.uuids,
                                      std::move(group.properties)));
  }
  return ok();
}

Status write_columnar_edges(const fs::path& root, bool typed_tables, int64_t timestamp,
                            std::vector<ColumnarEdgeGroup> groups, StagedList& staged,
                            std::vector<EdgeDelta>* deltas) {
  if (groups.empty()) return ok();
  const fs::path dir = edge_table_dir(root);
  KW_TRY(create_dir(dir));
  for (auto& group : groups) {
    const std::string key = typed_tables ? group.rel_type : std::string(kExploratoryTableKey);
    KW_TRY(require_plain_file_stem(key));
    const fs::path target = dir / (key + ".parquet");
    const bool exploratory = !typed_tables;
    if (group.grown_as_rows) {
      // Over no stored table, writing the new rows whole is what growing would give.
      KW_ASSIGN_OR_RETURN(const bool edges_stored, has_current_version(staged, target));
      KW_ASSIGN_OR_RETURN(const fs::path properties,
                          edge_property_table_path(root, group.rel_type));
      KW_ASSIGN_OR_RETURN(const bool properties_stored, has_current_version(staged, properties));
      if (edges_stored || properties_stored) {
        KW_TRY(write_grown_edges(root, target, exploratory, timestamp, std::move(group), staged,
                                 deltas));
        continue;
      }
    }
    const auto& schema = exploratory ? topology_union_edge_schema() : topology_edge_schema();
    KW_ASSIGN_OR_RETURN(auto stored, stored_topology(staged, target, false));
    KW_TRY(conform_topology(target, schema, stored));
    // Repeated values are sliced from columns one row group long.
    const int64_t longest = std::min(longest_chunk(group.edge_uuids), kTopologyRowGroupRows);
    KW_ASSIGN_OR_RETURN(ArrayPtr stamps, unwrap(repeated_stamps(timestamp, longest)));
    ArrayPtr names;
    if (exploratory) {
      KW_ASSIGN_OR_RETURN(names, unwrap(repeated_text(group.rel_type, longest)));
    }
    std::vector<NewEdgeChunk> chunks;
    uint64_t next = group.first_edge_id;
    for (size_t k = 0; k < group.edge_uuids.size(); ++k) {
      const int64_t n = group.edge_uuids[k]->length();
      const std::array<const ArrayPtr*, 4> others{&group.src_uuids[k], &group.dst_uuids[k],
                                                  &group.src_ids[k], &group.dst_ids[k]};
      for (const ArrayPtr* column : others) {
        if ((*column)->length() != n) {
          return fail(KwError::storage("topology table " + target.string() +
                                       " is not chunked like its identities"));
        }
      }
      if (deltas != nullptr) {
        const auto& src = static_cast<const arrow::UInt64Array&>(*group.src_ids[k]);
        const auto& dst = static_cast<const arrow::UInt64Array&>(*group.dst_ids[k]);
        for (int64_t r = 0; r < n; ++r) {
          deltas->push_back(EdgeDelta{group.rel_type, next + static_cast<uint64_t>(r),
                                      src.Value(r), dst.Value(r)});
        }
      }
      chunks.push_back({group.edge_uuids[k], group.src_uuids[k], group.dst_uuids[k],
                        group.src_ids[k], group.dst_ids[k], next});
      next += static_cast<uint64_t>(n);
    }
    const std::vector<MadeBatch> batches = made_edge_batches(
        schema, std::move(stored), std::move(chunks), timestamp,
        exploratory ? std::optional<std::string>(group.rel_type) : std::nullopt,
        std::move(stamps), std::move(names));
    const TopologyWrite write = [&](FileBeside beside) {
      return write_staged_made_parquet(target, schema, batches, beside);
    };
    auto path = edge_property_table_path(root, group.rel_type);
    if (!path) {
      KW_ASSIGN_OR_RETURN(fs::path temp, write(FileBeside::kNone));
      record_staged_file(staged, std::move(temp), target);
      return fail(std::move(path).error());
    }
    const PropertyTarget property_target{std::move(*path), std::string(kEdgeUuidColumn),
                                         std::string(kRelTypeMetadataKey), group.rel_type, true,
                                         group.properties_in_order};
    KW_TRY(stage_with_properties(staged, root, target, write, property_target, group.edge_uuids,
                                 std::move(group.properties)));
  }
  return ok();
}

}  // namespace kw::storage
