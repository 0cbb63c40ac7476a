#include "storage/catalog/keyed_reads.h"

#include <algorithm>
#include <string_view>
#include <variant>

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include "storage/catalog/decoded_file_cache.h"
#include "storage/catalog/file_utils.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/topology_reads.h"
#include "storage/topology/file_stem.h"
#include "storage/topology/table_schemas.h"

namespace kw::storage {

namespace fs = std::filesystem;

Result<BatchList> read_rows_by_keys(const fs::path& path,
                                    const std::shared_ptr<arrow::Schema>& expected_schema,
                                    const std::string& key_column,
                                    const std::shared_ptr<const KeySet>& keys, KeyKind kind,
                                    const std::shared_ptr<ScanObserver>& observer) {
  if (keys == nullptr || keys->empty()) return BatchList{empty_batch(expected_schema)};
  KW_ASSIGN_OR_RETURN(const FileProbe probe, probe_file(path));
  if (probe == FileProbe::kMissing) return BatchList{empty_batch(expected_schema)};
  // A file already decoded is filtered where it lies instead of being decoded again. Reads that
  // report what they scanned keep their own plan.
  if (observer == nullptr) {
    if (auto decoded = cached_parquet_batches(path)) {
      return filter_batches_by_keys(*decoded, expected_schema, key_column, *keys);
    }
  }
  return filtered_read(path, expected_schema, key_column, keys, kind, observer, true);
}

Result<BatchList> read_edges_by_ids(const fs::path& root, std::string_view rel, bool typed,
                                    const std::shared_ptr<const KeySet>& keys,
                                    const std::shared_ptr<ScanObserver>& observer) {
  if (typed && rel == kAnyRelation) return read_union_edges(root, keys, observer);
  KW_TRY(check_workspace_dirs(root, fs::path("topology") / "edges"));
  if (typed) {
    if (!is_plain_file_stem(rel)) return fail(invalid_relation_name(rel));
    return read_rows_by_keys(topology_edges_dir(root) / (std::string(rel) + ".parquet"),
                             topology_edge_schema(), "edge_id", keys, KeyKind::kEdge, observer);
  }
  return read_rows_by_keys(topology_edges_dir(root) / "_exploratory.parquet",
                           topology_union_edge_schema(), "edge_id", keys, KeyKind::kEdge,
                           observer);
}

Result<BatchList> read_nodes_by_ids(const fs::path& root,
                                    const std::shared_ptr<const KeySet>& keys,
                                    const std::shared_ptr<ScanObserver>& observer) {
  KW_ASSIGN_OR_RETURN(const BatchList batches,
                      read_rows_by_keys(topology_nodes_path(root), topology_node_schema(),
                                        "node_id", keys, KeyKind::kNode, observer));
  return upgrade_node_batches(batches);
}

namespace {

// The named columns of the batches; a column missing from them fails.
Result<BatchList> select_named(const BatchList& batches, const std::vector<std::string>& names) {
  BatchList out;
  for (const auto& batch : batches) {
    std::vector<int> fields;
    for (const auto& name : names) {
      const int i = batch->schema()->GetFieldIndex(name);
      if (i < 0) return fail(KwError::execution("table has no column " + name));
      fields.push_back(i);
    }
    auto selected = batch->SelectColumns(fields);
    if (!selected.ok()) return fail(KwError::execution(selected.status().ToString()));
    out.push_back(std::move(*selected));
  }
  return out;
}

}  // namespace

Result<BatchList> read_edge_columns(const fs::path& root, std::string_view rel, bool typed,
                                    const std::vector<std::string>& names) {
  if (!(typed && rel == kAnyRelation)) {
    KW_TRY(check_workspace_dirs(root, fs::path("topology") / "edges"));
    if (typed && !is_plain_file_stem(rel)) return fail(invalid_relation_name(rel));
    const auto path =
        topology_edges_dir(root) /
        ((typed ? std::string(rel) : std::string(kExploratoryStem)) + ".parquet");
    KW_ASSIGN_OR_RETURN(
        auto read, read_parquet_columns(path, typed ? topology_edge_schema()
                                                    : topology_union_edge_schema(), names));
    if (read) return select_named(*read, names);
  }
  KW_ASSIGN_OR_RETURN(const BatchList whole, read_edge_batches(root, rel, typed));
  return select_named(whole, names);
}

Result<BatchList> read_node_columns(const fs::path& root, const std::vector<std::string>& names) {
  KW_TRY(check_workspace_dirs(root, "topology"));
  KW_ASSIGN_OR_RETURN(auto read,
                      read_parquet_columns(topology_nodes_path(root), topology_node_schema(), names));
  if (read) return select_named(*read, names);
  // A file of the layout before "type_ids" is upgraded whole.
  KW_ASSIGN_OR_RETURN(const BatchList whole, read_topology_nodes(root));
  return select_named(whole, names);
}

namespace {

// A value as the index compares it: every integer width widened without loss, or text.
using IndexKey = std::variant<__int128, std::string_view>;

enum class ColumnKind : uint8_t { kSigned, kUnsigned, kText, kBytes };

std::optional<ColumnKind> column_kind(arrow::Type::type id) {
  switch (id) {
    case arrow::Type::INT8:
    case arrow::Type::INT16:
    case arrow::Type::INT32:
    case arrow::Type::INT64:
      return ColumnKind::kSigned;
    case arrow::Type::UINT8:
    case arrow::Type::UINT16:
    case arrow::Type::UINT32:
    case arrow::Type::UINT64:
      return ColumnKind::kUnsigned;
    case arrow::Type::STRING:
      return ColumnKind::kText;
    case arrow::Type::FIXED_SIZE_BINARY:
      return ColumnKind::kBytes;
    default:
      return std::nullopt;
  }
}

std::optional<IndexKey> scalar_key(const arrow::Scalar& value, ColumnKind kind) {
  if (!value.is_valid) return std::nullopt;
  const auto value_kind = column_kind(value.type->id());
  if (!value_kind) return std::nullopt;
  const bool value_integer =
      *value_kind == ColumnKind::kSigned || *value_kind == ColumnKind::kUnsigned;
  const bool column_integer = kind == ColumnKind::kSigned || kind == ColumnKind::kUnsigned;
  if (value_integer != column_integer || (!value_integer && *value_kind != kind)) {
    return std::nullopt;
  }
  if (!value_integer) {
    return IndexKey(std::string_view(*static_cast<const arrow::BaseBinaryScalar&>(value).value));
  }
  if (*value_kind == ColumnKind::kUnsigned) {
    auto widened = value.CastTo(arrow::uint64());
    if (!widened.ok()) return std::nullopt;
    return IndexKey(static_cast<__int128>(
        static_cast<const arrow::UInt64Scalar&>(**widened).value));
  }
  auto widened = value.CastTo(arrow::int64());
  if (!widened.ok()) return std::nullopt;
  return IndexKey(static_cast<__int128>(static_cast<const arrow::Int64Scalar&>(**widened).value));
}

// Reads the values of one column, widened as the index compares them, in place: a lookup must
// not pay for a pass over the whole column.
class ColumnKeys {
 public:
  explicit ColumnKeys(std::shared_ptr<arrow::Array> column) : array_(std::move(column)) {}
  bool is_null(int64_t row) const { return array_->IsNull(row); }
  IndexKey at(int64_t row) const {
    const arrow::Array& a = *array_;
    switch (a.type_id()) {
      case arrow::Type::INT8:
        return widen<arrow::Int8Array>(a, row);
      case arrow::Type::INT16:
        return widen<arrow::Int16Array>(a, row);
      case arrow::Type::INT32:
        return widen<arrow::Int32Array>(a, row);
      case arrow::Type::INT64:
        return widen<arrow::Int64Array>(a, row);
      case arrow::Type::UINT8:
        return widen<arrow::UInt8Array>(a, row);
      case arrow::Type::UINT16:
        return widen<arrow::UInt16Array>(a, row);
      case arrow::Type::UINT32:
        return widen<arrow::UInt32Array>(a, row);
      case arrow::Type::UINT64:
        return widen<arrow::UInt64Array>(a, row);
      case arrow::Type::STRING:
        return static_cast<const arrow::StringArray&>(a).GetView(row);
      default:
        break;
    }
    return static_cast<const arrow::FixedSizeBinaryArray&>(a).GetView(row);
  }
  int64_t length() const { return array_->length(); }

 private:
  template <typename ArrayType>
  static IndexKey widen(const arrow::Array& a, int64_t row) {
    return static_cast<__int128>(static_cast<const ArrayType&>(a).Value(row));
  }
  std::shared_ptr<arrow::Array> array_;
};

const std::shared_ptr<arrow::Schema>& ordering_schema() {
  static const auto schema = arrow::schema({arrow::field("row", arrow::int64(), false)});
  return schema;
}

// The non-null rows of the column ordered by value, ties in file order.
Result<BatchList> build_ordering(const ColumnKeys& keys) {
  std::vector<int64_t> rows;
  rows.reserve(static_cast<size_t>(keys.length()));
  for (int64_t row = 0; row < keys.length(); ++row) {
    if (!keys.is_null(row)) rows.push_back(row);
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [&](int64_t a, int64_t b) { return keys.at(a) < keys.at(b); });
  arrow::Int64Builder builder;
  if (auto st = builder.AppendValues(rows); !st.ok()) {
    return fail(KwError::execution(st.ToString()));
  }
  auto array = builder.Finish();
  if (!array.ok()) return fail(KwError::execution(array.status().ToString()));
  return BatchList{arrow::RecordBatch::Make(ordering_schema(), (*array)->length(), {*array})};
}

}  // namespace

Result<std::optional<BatchList>> read_rows_with_value(
    const fs::path& path, const std::shared_ptr<arrow::Schema>& fallback, const std::string& column,
    const arrow::Scalar& value) {
  const auto before = regular_file_identity(path);
  KW_ASSIGN_OR_RETURN(const BatchList batches, read_parquet_batches(path, fallback));
  // Whole-file reads come as exactly one batch, whose row positions the ordering holds.
  if (batches.size() != 1) return std::optional<BatchList>();
  const auto& batch = batches.front();
  const auto field = batch->schema()->GetFieldByName(column);
  if (field == nullptr) return std::optional<BatchList>();
  const auto kind = column_kind(field->type()->id());
  if (!kind) return std::optional<BatchList>();
  const auto key = scalar_key(value, *kind);
  if (!key) return std::optional<BatchList>();
  const ColumnKeys keys(batch->GetColumnByName(column));

  // Kept under its own name beside the file's batches; only an ordering of the file as it was
  // read (its identity unchanged across the read) is kept or taken.
  std::optional<BatchList> ordering;
  std::optional<FileIdentity> kept_as;
  if (before && regular_file_identity(path) == before) {
    kept_as = before;
    kept_as->path = path.string() + std::string(1, '\0') + "ordering" + std::string(1, '\0') +
                    column;
    ordering = DecodedFileCache::shared().find(*kept_as);
    // Whatever else a caller kept under that name is not an ordering of this batch.
    if (ordering && (ordering->size() != 1 ||
                     !ordering->front()->schema()->Equals(*ordering_schema()) ||
                     ordering->front()->num_rows() > batch->num_rows())) {
      ordering.reset();
    }
  }
  if (!ordering) {
    KW_ASSIGN_OR_RETURN(ordering, build_ordering(keys));
    if (kept_as) DecodedFileCache::shared().keep(*kept_as, *ordering);
  }
  const auto& rows = static_cast<const arrow::Int64Array&>(*ordering->front()->column(0));
  const int64_t* begin = rows.raw_values();
  const int64_t* end = begin + rows.length();
  const auto first = std::partition_point(begin, end, [&](int64_t r) { return keys.at(r) < *key; });
  const auto last =
      std::partition_point(first, end, [&](int64_t r) { return !(*key < keys.at(r)); });
  std::vector<int64_t> matches(first, last);
  std::sort(matches.begin(), matches.end());
  arrow::Int64Builder indices;
  if (auto st = indices.AppendValues(matches); !st.ok()) {
    return fail(KwError::execution(st.ToString()));
  }
  auto index_array = indices.Finish();
  if (!index_array.ok()) return fail(KwError::execution(index_array.status().ToString()));
  auto taken = arrow::compute::Take(batch, *index_array);
  if (!taken.ok()) return fail(KwError::execution(taken.status().ToString()));
  return std::optional<BatchList>(BatchList{taken->record_batch()});
}

}  // namespace kw::storage
