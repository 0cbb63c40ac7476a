#include "algorithms/framework/property_materialization.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "algorithms/framework/algorithm_output_checks.h"
#include "rel/values/mixed_values.h"
#include "rel/values/user_values.h"
#include "storage/catalog/topology_reads.h"
#include "storage/properties/property_files.h"

namespace kw::algorithms {

namespace {

AlgorithmError materialization_error(std::string_view detail) {
  return AlgorithmError::execution_failed("invalid algorithm property materialization: " +
                                          std::string(detail));
}

constexpr uint32_t kNoRow = UINT32_MAX;

// Row of each 16-byte node UUID in one table: open addressing over the column's own bytes, so
// no key is copied and no node is allocated per row.
class UuidRowIndex final {
 public:
  explicit UuidRowIndex(std::shared_ptr<arrow::FixedSizeBinaryArray> column)
      : column_(std::move(column)) {
    size_t capacity = 16;
    while (capacity < 2 * static_cast<size_t>(column_->length())) capacity *= 2;
    slots_.assign(capacity, kNoRow);
  }
  // False when the UUID is already present.
  bool insert(uint32_t row) {
    const uint8_t* key = column_->GetValue(row);
    for (size_t i = hash(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == kNoRow) {
        slots_[i] = row;
        return true;
      }
      if (std::memcmp(column_->GetValue(slots_[i]), key, 16) == 0) return false;
    }
  }
  uint32_t find(const uint8_t* key) const {
    for (size_t i = hash(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == kNoRow) return kNoRow;
      if (std::memcmp(column_->GetValue(slots_[i]), key, 16) == 0) return slots_[i];
    }
  }

 private:
  size_t hash(const uint8_t* key) const {
    uint64_t high = 0;
    uint64_t low = 0;
    std::memcpy(&high, key, 8);
    std::memcpy(&low, key + 8, 8);
    // Time-ordered UUIDs share their leading bytes; mixing both halves spreads them.
    uint64_t h = (high * 0x9E3779B97F4A7C15ULL) ^ low;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 32;
    return static_cast<size_t>(h) & (slots_.size() - 1);
  }

  std::shared_ptr<arrow::FixedSizeBinaryArray> column_;
  std::vector<uint32_t> slots_;
};

struct PropertyColumn {
  std::shared_ptr<arrow::Field> field;
  std::shared_ptr<arrow::Array> column;
  // Null for a table whose rows are the result's rows.
  std::shared_ptr<const UuidRowIndex> index;
};

// Whether the table lists exactly the result's UUIDs in the result's order, none twice (the
// result's are `distinct`, or each is above the one before it), as a node property table and a
// result in node order do: then each result row's row is its own, found without an index.
bool lists_result_rows(const arrow::FixedSizeBinaryArray& table,
                       const arrow::FixedSizeBinaryArray& result, bool distinct) {
  const int64_t rows = table.length();
  if (rows != result.length() || table.null_count() != 0 || table.byte_width() != 16 ||
      result.byte_width() != 16) {
    return false;
  }
  if (rows == 0) return true;
  if (std::memcmp(table.GetValue(0), result.GetValue(0), static_cast<size_t>(rows) * 16) != 0) {
    return false;
  }
  if (distinct) return true;
  for (int64_t row = 1; row < rows; ++row) {
    if (std::memcmp(table.GetValue(row - 1), table.GetValue(row), 16) >= 0) return false;
  }
  return true;
}

}  // namespace

namespace {

// The tables in the order their values win, each once.
std::vector<std::string> distinct_labels(const std::vector<std::string>& labels) {
  std::vector<std::string> out;
  for (const auto& label : labels) {
    if (std::ranges::find(out, label) == out.end()) out.push_back(label);
  }
  return out;
}

// A node's value of the property out of the first table that holds one, as a Cypher read of
// the label coalesces the tables; tables that hold it as different kinds meet in one column of
// mixed kinds, given out as a query gives such a column (then with its own field).
std::expected<std::pair<std::shared_ptr<arrow::Array>, std::shared_ptr<arrow::Field>>,
              AlgorithmError>
coalesce_property_columns(const std::string& name, arrow::ArrayVector chain,
                          const std::vector<std::shared_ptr<arrow::DataType>>& types) {
  const bool mixed = std::any_of(types.begin(), types.end(),
                                 [&](const auto& type) { return !type->Equals(*types.front()); });
  if (mixed) {
    const rel::MixedShape shape = rel::mixed_shape(types);
    for (auto& values : chain) {
      auto converted = rel::to_mixed_type(shape, values);
      if (!converted) {
        return std::unexpected(materialization_error(converted.error().message()));
      }
      values = std::move(*converted);
    }
  }
  std::vector<arrow::Datum> inputs(chain.begin(), chain.end());
  auto merged = arrow::compute::CallFunction("coalesce", inputs);
  if (!merged.ok()) return std::unexpected(materialization_error(merged.status().message()));
  std::shared_ptr<arrow::Array> column = merged->make_array();
  if (!mixed) return std::pair{std::move(column), std::shared_ptr<arrow::Field>()};
  auto user = rel::to_user_values(column);
  if (!user.ok()) return std::unexpected(materialization_error(user.status().message()));
  auto field = arrow::field(name, (*user)->type(), true);
  return std::pair{std::move(*user), std::move(field)};
}

}  // namespace

std::expected<AttachedPropertyTables, AlgorithmError> read_attached_property_tables(
    const std::filesystem::path& workspace, const std::vector<std::string>& labels) {
  AttachedPropertyTables tables;
  for (auto& label : distinct_labels(labels)) {
    auto batches = storage::read_property_file(workspace, label);
    if (!batches) return std::unexpected(materialization_error(batches.error().message()));
    tables.push_back({std::move(label), std::move(*batches)});
  }
  return tables;
}

bool property_tables_read_aside(const std::filesystem::path& workspace,
                                const std::vector<std::string>& labels) {
  bool all_decoded = true;
  for (const auto& label : labels) {
    const auto look = storage::look_in_place(storage::property_file_path(workspace, label));
    if (!look.in_place) return false;
    all_decoded = all_decoded && look.decoded;
  }
  return !all_decoded;
}

std::expected<std::shared_ptr<arrow::RecordBatch>, AlgorithmError> materialize_algorithm_property(
    const std::filesystem::path& workspace, const std::vector<std::string>& labels,
    std::shared_ptr<arrow::RecordBatch> result, bool distinct_result_uuids) {
  auto uuids = node_uuid_column(*result, "algorithm result");
  if (!uuids) return std::unexpected(std::move(uuids).error());
  if ((*uuids)->null_count() > 0) {
    return std::unexpected(materialization_error("algorithm result contains a NULL node_uuid"));
  }
  auto tables = read_attached_property_tables(workspace, labels);
  if (!tables) return std::unexpected(std::move(tables).error());
  return attach_property_tables(*tables, std::move(result), distinct_result_uuids);
}

std::expected<std::shared_ptr<arrow::RecordBatch>, AlgorithmError> attach_property_tables(
    const AttachedPropertyTables& tables, std::shared_ptr<arrow::RecordBatch> result,
    bool distinct_result_uuids) {
  auto uuids = node_uuid_column(*result, "algorithm result");
  if (!uuids) return std::unexpected(std::move(uuids).error());
  if ((*uuids)->null_count() > 0) {
    return std::unexpected(materialization_error("algorithm result contains a NULL node_uuid"));
  }
  const std::vector<std::string> field_names = result->schema()->field_names();
  const std::set<std::string> result_names(field_names.begin(), field_names.end());
  // Each property name and the table that gave it first.
  std::map<std::string, std::string> taken;
  std::map<std::pair<std::string, std::string>, PropertyColumn> entries;
  // The same name's columns in the tables read after the one that gave it: a node's value there
  // counts only where the earlier tables hold none, as a Cypher read of the label coalesces them.
  std::map<std::pair<std::string, std::string>, std::vector<PropertyColumn>> fallbacks;
  const auto& result_uuids = **uuids;
  // The result rows' positions in one table, shared by all of that table's columns. A table
  // whose rows are the result's, in its order, as when both follow the nodes, gives its
  // columns as they are.
  std::map<const UuidRowIndex*, std::shared_ptr<arrow::Array>> positions_of;
  std::set<const UuidRowIndex*> in_result_order;
  // The column's values in the result's rows.
  auto values_of = [&](const PropertyColumn& entry)
      -> std::expected<std::shared_ptr<arrow::Array>, AlgorithmError> {
    if (entry.index == nullptr) return entry.column;
    auto& indices = positions_of[entry.index.get()];
    if (indices == nullptr) {
      bool same_order = entry.column->length() == result->num_rows();
      arrow::UInt32Builder positions;
      if (auto st = positions.Reserve(result->num_rows()); !st.ok()) {
        return std::unexpected(materialization_error(st.message()));
      }
      for (int64_t row = 0; row < result->num_rows(); ++row) {
        const uint32_t found = entry.index->find(result_uuids.GetValue(row));
        same_order = same_order && found == static_cast<uint32_t>(row);
        if (found == kNoRow) {
          positions.UnsafeAppendNull();
        } else {
          positions.UnsafeAppend(found);
        }
      }
      if (auto st = positions.Finish(&indices); !st.ok()) {
        return std::unexpected(materialization_error(st.message()));
      }
      if (same_order) in_result_order.insert(entry.index.get());
    }
    if (in_result_order.contains(entry.index.get())) return entry.column;
    auto taken_column = arrow::compute::Take(entry.column, indices);
    if (!taken_column.ok()) {
      return std::unexpected(materialization_error(taken_column.status().message()));
    }
    return taken_column->make_array();
  };
  for (const auto& [label, read] : tables) {
    const storage::BatchList* batches = &read;
    if (batches->empty()) continue;
    const auto& first = (*batches)[0]->schema();
    for (const auto& batch : *batches) {
      if (!batch->schema()->Equals(*first, /*check_metadata=*/true)) {
        return std::unexpected(materialization_error("property table " + label +
                                                      " returned inconsistent batch schemas"));
      }
    }
    // A table read whole is one batch already (the decoded-file cache holds it so).
    std::shared_ptr<arrow::RecordBatch> whole = batches->size() == 1 ? (*batches)[0] : nullptr;
    if (whole == nullptr) {
      auto table = arrow::Table::FromRecordBatches(first, *batches);
      if (!table.ok()) return std::unexpected(materialization_error(table.status().message()));
      auto combined = (*table)->CombineChunksToBatch();
      if (!combined.ok()) {
        return std::unexpected(materialization_error(combined.status().message()));
      }
      whole = std::move(*combined);
    }
    const std::string subject = "property table " + label;
    auto table_uuids = node_uuid_column(*whole, subject);
    if (!table_uuids) return std::unexpected(std::move(table_uuids).error());
    const auto& column = **table_uuids;
    if (whole->num_rows() > (int64_t{1} << 32)) {
      return std::unexpected(materialization_error(subject + " exceeds the row limit"));
    }
    std::shared_ptr<UuidRowIndex> index;
    if (!lists_result_rows(column, **uuids, distinct_result_uuids)) {
      index = std::make_shared<UuidRowIndex>(*table_uuids);
      for (int64_t row = 0; row < whole->num_rows(); ++row) {
        if (column.IsNull(row)) {
          return std::unexpected(materialization_error(subject + " contains a NULL node_uuid"));
        }
        if (!index->insert(static_cast<uint32_t>(row))) {
          return std::unexpected(
              materialization_error(subject + " contains duplicate rows for one node_uuid"));
        }
      }
    }
    // Without an ontology every label's nodes keep their properties in one table: a column of it
    // is the label's only where one of the result's nodes holds a value there.
    const bool shared = label == storage::kUntypedTableKey;
    for (int i = 0; i < whole->num_columns(); ++i) {
      const auto& field = whole->schema()->field(i);
      if (field->name() == "node_uuid") continue;
      PropertyColumn entry{field, whole->column(i), index};
      if (shared) {
        auto values = values_of(entry);
        if (!values) return std::unexpected(std::move(values).error());
        if ((*values)->null_count() == (*values)->length()) continue;
        entry.column = std::move(*values);
        entry.index = nullptr;
      }
      // Beside a result column of its name, the answer could hold only one of the two.
      if (result_names.contains(field->name())) {
        return std::unexpected(materialization_error("property column " + field->name() +
                                                      " is ambiguous across selected tables or "
                                                      "result fields"));
      }
      const auto [holder, first] = taken.emplace(field->name(), label);
      if (!first) {
        fallbacks[std::pair{holder->second, field->name()}].push_back(std::move(entry));
        continue;
      }
      entries.emplace(std::pair{label, field->name()}, std::move(entry));
    }
  }

  arrow::FieldVector fields = result->schema()->fields();
  arrow::ArrayVector columns = result->columns();
  for (const auto& [key, entry] : entries) {
    auto values = values_of(entry);
    if (!values) return std::unexpected(std::move(values).error());
    std::shared_ptr<arrow::Array> column = std::move(*values);
    std::shared_ptr<arrow::Field> field = entry.field->WithNullable(true);
    if (const auto later = fallbacks.find(key); later != fallbacks.end()) {
      arrow::ArrayVector chain{column};
      std::vector<std::shared_ptr<arrow::DataType>> types{entry.field->type()};
      for (const auto& fallback : later->second) {
        auto values = values_of(fallback);
        if (!values) return std::unexpected(std::move(values).error());
        chain.push_back(std::move(*values));
        types.push_back(fallback.field->type());
      }
      auto merged = coalesce_property_columns(key.second, std::move(chain), types);
      if (!merged) return std::unexpected(std::move(merged).error());
      column = std::move(merged->first);
      if (merged->second != nullptr) field = merged->second;
    }
    fields.push_back(std::move(field));
    columns.push_back(std::move(column));
  }
  auto schema = arrow::schema(std::move(fields), result->schema()->metadata());
  auto out = arrow::RecordBatch::Make(schema, result->num_rows(), std::move(columns));
  if (auto st = out->Validate(); !st.ok()) return std::unexpected(materialization_error(st.message()));
  return out;
}

}  // namespace kw::algorithms
