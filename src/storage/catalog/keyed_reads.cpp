/*
 * Reads graph tables by key or by column, and keeps sorted row indexes that spare later look-ups a
 * full column walk. The by-id readers choose which file or union of files holds the rows and pass
 * a single file to read_rows_by_keys, which filters decoded batches when the cache has them. The
 * column readers try a narrow read first and fall back to whole tables. The index classes are
 * built through kept_index, which stores each index in the shared DecodedFileCache under a key
 * derived from the file identity: the first look-up leaves a marker, a later one builds.
 */
#include "storage/catalog/keyed_reads.h"

#include <algorithm>
#include <string_view>

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <limits>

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
  // A null key set is treated like an empty one: it selects nothing, rather than everything.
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
  KW_TRY(check_workspace_dirs(root, topology_edges_relative()));
  if (typed) {
    // `rel` is about to become a file name; anything but a plain stem is refused before a path is
    // built from it.
    if (!is_plain_file_stem(rel)) return fail(invalid_relation_name(rel));
    return read_rows_by_keys(topology_edge_file(root, rel),
                             topology_edge_schema(), "edge_id", keys, KeyKind::kEdge, observer);
  }
  // In the untyped layout the exploratory file is enough only while no typed edge tables exist
  // beside it; otherwise the ids are looked up across the union. `rel` plays no part from here on.
  KW_ASSIGN_OR_RETURN(const bool mixed, has_typed_edge_tables(root));
  if (mixed) return read_union_edges(root, keys, observer);
  return read_rows_by_keys(topology_edge_file(root, kExploratoryStem),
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

KwError malformed_uuid_column(const std::string& column) {
  return KwError::validation("graph has malformed " + column + " data");
}

// The batch's `column` when it is FixedSizeBinary(16) without nulls.
Result<const arrow::FixedSizeBinaryArray*> uuid_column(const arrow::RecordBatch& batch,
                                                       const std::string& column) {
  const auto array = batch.GetColumnByName(column);
  // GetColumnByName gives null when the name is missing or occurs more than once, so both count as
  // malformed. The width test matters because callers read 16 bytes from each value.
  if (array == nullptr || array->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
      static_cast<const arrow::FixedSizeBinaryType&>(*array->type()).byte_width() != 16) {
    return fail(malformed_uuid_column(column));
  }
  if (array->null_count() > 0) {
    return fail(KwError::validation("graph has null " + column + " data"));
  }
  // The returned pointer owns nothing and points into the batch, so it may be used only while the
  // batch is alive.
  return static_cast<const arrow::FixedSizeBinaryArray*>(array.get());
}

}  // namespace

Status remove_held_uuids(const fs::path& path, const std::shared_ptr<arrow::Schema>& schema,
                         const std::string& column, std::set<Uuid>& uuids) {
  if (uuids.empty()) return ok();
  // The identity is taken before the read and compared again after it. If the file was replaced in
  // between, the two differ and the column is walked instead, which keeps rows of one version away
  // from an index of another.
  const auto before = regular_file_identity(path);
  auto read = read_parquet_columns(path, schema, {column});
  if (!read) return fail(KwError::storage(read.error().message()));
  if (!*read) return fail(malformed_uuid_column(column));
  const BatchList& batches = **read;
  // The index is only trusted for the file version the column was read from.
  if (before && batches.size() == 1 && regular_file_identity(path) == before) {
    KW_ASSIGN_OR_RETURN(const auto* values, uuid_column(*batches.front(), column));
    // Null on the first look-up of this version, and also when a UUID occurs twice in the column;
    // the walk below then gives the answer.
    if (const auto index = uuid_row_index(*before, column, *values)) {
      for (auto it = uuids.begin(); it != uuids.end();) {
        it = index->find(it->bytes().data()) >= 0 ? uuids.erase(it) : std::next(it);
      }
      return ok();
    }
  }
  for (const auto& batch : batches) {
    KW_ASSIGN_OR_RETURN(const auto* values, uuid_column(*batch, column));
    // The walk ends as soon as the set is empty, since no further row could change it.
    // Dereferencing the result of from_bytes relies on uuid_column having checked the 16-byte
    // width.
    for (int64_t row = 0; row < values->length() && !uuids.empty(); ++row) {
      uuids.erase(*Uuid::from_bytes({values->GetValue(row), 16}));
    }
    if (uuids.empty()) break;
  }
  return ok();
}

namespace {

// Whether the batch holds exactly the named columns, in that order, each name once.
bool holds_just(const arrow::RecordBatch& batch, const std::vector<std::string>& names) {
  const auto& schema = *batch.schema();
  if (static_cast<size_t>(schema.num_fields()) != names.size()) return false;
  for (size_t i = 0; i < names.size(); ++i) {
    // GetFieldIndex gives -1 for a missing or repeated name, so neither can pass. With names {a,
    // b}, a batch of b, a fails at i = 0, where the index found is 1.
    if (schema.GetFieldIndex(names[i]) != static_cast<int>(i)) return false;
  }
  return true;
}

// The named columns of the batches; a column missing from them fails.
Result<BatchList> select_named(const BatchList& batches, const std::vector<std::string>& names) {
  BatchList out;
  out.reserve(batches.size());
  for (const auto& batch : batches) {
    // A read of just these columns in this order gives them as they are to be selected.
    if (holds_just(*batch, names)) {
      out.push_back(batch);
      continue;
    }
    std::vector<int> fields;
    for (const auto& name : names) {
      const int i = batch->schema()->GetFieldIndex(name);
      if (i < 0) return fail(KwError::execution("table has no column " + name));
      // Indexes follow the order of `names`, so SelectColumns also reorders: a batch of a, b, c
      // asked for {c, a} yields fields 2, 0.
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
  const bool one_file = !(typed && rel == kAnyRelation);
  bool mixed = false;
  if (one_file) {
    KW_TRY(check_workspace_dirs(root, topology_edges_relative()));
    if (!typed) {
      KW_ASSIGN_OR_RETURN(mixed, has_typed_edge_tables(root));
    }
  }
  if (one_file && !mixed) {
    if (typed && !is_plain_file_stem(rel)) return fail(invalid_relation_name(rel));
    const auto path = topology_edge_file(root, typed ? rel : kExploratoryStem);
    KW_ASSIGN_OR_RETURN(
        auto read, read_parquet_columns(path, typed ? topology_edge_schema()
                                                    : topology_union_edge_schema(), names));
    // An unset result means the narrow read could not serve this file, so control falls to the
    // whole read, which also covers the union of every relation and the mixed layout.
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

}  // namespace kw::storage

namespace kw::storage {

namespace {

// The first byte ends up most significant, so comparing the numbers gives the same order as
// comparing the bytes. Six zero bytes followed by 01 02 give 0x0102, which is 258. Needs eight
// readable bytes.
uint64_t load_big_endian(const uint8_t* bytes) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | bytes[i];
  return v;
}

// The value of an integer scalar as a signed 64-bit number; none for another type, a null or
// an unsigned value beyond it.
std::optional<int64_t> integer_value(const arrow::Scalar& scalar) {
  if (!scalar.is_valid) return std::nullopt;
  switch (scalar.type->id()) {
    case arrow::Type::INT8:
      return static_cast<const arrow::Int8Scalar&>(scalar).value;
    case arrow::Type::INT16:
      return static_cast<const arrow::Int16Scalar&>(scalar).value;
    case arrow::Type::INT32:
      return static_cast<const arrow::Int32Scalar&>(scalar).value;
    case arrow::Type::INT64:
      return static_cast<const arrow::Int64Scalar&>(scalar).value;
    case arrow::Type::UINT8:
      return static_cast<const arrow::UInt8Scalar&>(scalar).value;
    case arrow::Type::UINT16:
      return static_cast<const arrow::UInt16Scalar&>(scalar).value;
    case arrow::Type::UINT32:
      return static_cast<const arrow::UInt32Scalar&>(scalar).value;
    // A UInt64 bound is accepted up to 2^63 - 1; a larger one has no signed 64-bit counterpart to
    // compare with.
    case arrow::Type::UINT64: {
      const uint64_t v = static_cast<const arrow::UInt64Scalar&>(scalar).value;
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(v);
    }
    default:
      return std::nullopt;
  }
}

// Every integer type but UInt64, whose values may pass what the index keeps.
bool is_indexed_integer(arrow::Type::type id) {
  return arrow::is_integer(id) && id != arrow::Type::UINT64;
}

std::optional<std::string_view> string_value(const arrow::Scalar& scalar) {
  if (!scalar.is_valid) return std::nullopt;
  if (scalar.type->id() != arrow::Type::STRING && scalar.type->id() != arrow::Type::LARGE_STRING) {
    return std::nullopt;
  }
  return static_cast<const arrow::BaseBinaryScalar&>(scalar).view();
}

// Any type but LARGE_STRING is cast to StringArray, so callers must have checked with
// is_string_column. The view borrows from the array.
std::string_view string_at(const arrow::Array& array, int64_t row) {
  if (array.type_id() == arrow::Type::LARGE_STRING) {
    return static_cast<const arrow::LargeStringArray&>(array).GetView(row);
  }
  return static_cast<const arrow::StringArray&>(array).GetView(row);
}

FileIdentity derived_key(FileIdentity identity, std::string_view what,
                         const std::string& column_name) {
  // A NUL byte cannot occur in a POSIX path, so the joined key differs from that of a plain file,
  // and the separators keep the index kind and the column name apart. The rest of the identity is
  // left as it is, so the key still changes whenever those fields do.
  identity.path += std::string(1, '\0') + std::string(what) + std::string(1, '\0') + column_name;
  return identity;
}

// The type joins the key so that one column decoded as two types gets two entries, not one index
// answering for both.
FileIdentity derived_key(FileIdentity identity, std::string_view what,
                         const std::string& column_name, const arrow::DataType& type) {
  return derived_key(std::move(identity), what, column_name + std::string(1, '\0') + type.ToString());
}

}  // namespace

std::shared_ptr<const UuidRowIndex> UuidRowIndex::build(const arrow::Array& uuids) {
  if (uuids.type_id() != arrow::Type::FIXED_SIZE_BINARY ||
      static_cast<const arrow::FixedSizeBinaryType&>(*uuids.type()).byte_width() != 16) {
    return nullptr;
  }
  const auto& column = static_cast<const arrow::FixedSizeBinaryArray&>(uuids);
  auto index = std::make_shared<UuidRowIndex>();
  index->rows_ = static_cast<size_t>(column.length());
  index->entries_.reserve(static_cast<size_t>(column.length() - column.null_count()));
  for (int64_t row = 0; row < column.length(); ++row) {
    if (column.IsNull(row)) continue;
    const uint8_t* bytes = column.GetValue(row);
    index->entries_.push_back(Entry{load_big_endian(bytes), load_big_endian(bytes + 8), row});
  }
  const auto by_key = [](const Entry& a, const Entry& b) {
    return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo;
  };
  // Time-ordered UUIDs are usually stored in order already.
  if (!std::is_sorted(index->entries_.begin(), index->entries_.end(), by_key)) {
    std::sort(index->entries_.begin(), index->entries_.end(), by_key);
  }
  const auto same = [](const Entry& a, const Entry& b) { return a.hi == b.hi && a.lo == b.lo; };
  // Sorting puts equal UUIDs side by side, so comparing neighbours finds any duplicate.
  if (std::adjacent_find(index->entries_.begin(), index->entries_.end(), same) !=
      index->entries_.end()) {
    return nullptr;
  }
  return index;
}

int64_t UuidRowIndex::find(const uint8_t* uuid) const {
  const Entry key{load_big_endian(uuid), load_big_endian(uuid + 8), 0};
  // This comparison has to match the order used in build, or the binary search misses entries.
  // lower_bound stops at the first entry not below the key, which may be a larger UUID, so both
  // halves are compared before its row is returned.
  const auto it = std::lower_bound(
      entries_.begin(), entries_.end(), key,
      [](const Entry& a, const Entry& b) { return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo; });
  if (it == entries_.end() || it->hi != key.hi || it->lo != key.lo) return -1;
  return it->row;
}

namespace {

// Bounds on an integer column as one closed range; `empty` when no value lies in it.
struct IntegerRange {
  int64_t low = std::numeric_limits<int64_t>::min();
  int64_t high = std::numeric_limits<int64_t>::max();
  bool empty = false;
};

// None when a bound is not an integer: the column cannot answer it here.
std::optional<IntegerRange> integer_range(const std::optional<ValueBound>& lower,
                                          const std::optional<ValueBound>& upper) {
  IntegerRange range;
  // `bound` is the address of one of the two parameters, which is how the branches below tell the
  // lower end from the upper.
  for (const auto* bound : {&lower, &upper}) {
    if (!*bound) continue;
    // A null bound compares with nothing: no row passes.
    if (!(*bound)->value->is_valid) {
      range.empty = true;
      continue;
    }
    const auto v = integer_value(*(*bound)->value);
    if (!v) return std::nullopt;
    const bool inclusive = (*bound)->inclusive;
    if (bound == &lower) {
      // Exclusive ends become inclusive ones by stepping one inwards: > 7 gives low 8. Above the
      // largest int64 nothing remains, so the range is marked empty and the step is dropped, since
      // adding 1 would overflow. The upper end mirrors this.
      if (!inclusive && *v == std::numeric_limits<int64_t>::max()) range.empty = true;
      range.low = inclusive ? *v : *v + (range.empty ? 0 : 1);
    } else {
      if (!inclusive && *v == std::numeric_limits<int64_t>::min()) range.empty = true;
      range.high = inclusive ? *v : *v - (range.empty ? 0 : 1);
    }
  }
  // Catches crossed bounds, such as > 7 with < 8, which become low 8 and high 7.
  if (range.low > range.high) range.empty = true;
  return range;
}

// The one value both string bounds name (equality), or none when they name a range.
std::optional<std::optional<std::string_view>> string_equality(
    const std::optional<ValueBound>& lower, const std::optional<ValueBound>& upper) {
  // The two optionals mean different things: an outer none says the bounds are not a string
  // equality and cannot be answered here, an inner none says they are an equality that no row
  // satisfies. The view borrows from the lower bound's scalar.
  if (!lower || !upper || !lower->inclusive || !upper->inclusive) return std::nullopt;
  if (!lower->value->is_valid || !upper->value->is_valid) {
    return std::optional<std::string_view>();  // nothing equals null
  }
  const auto low = string_value(*lower->value);
  const auto high = string_value(*upper->value);
  if (!low || !high || *low != *high) return std::nullopt;
  return std::optional<std::string_view>(*low);
}

bool is_string_column(const arrow::DataType& type) {
  return type.id() == arrow::Type::STRING || type.id() == arrow::Type::LARGE_STRING;
}

// An absent bound is fine, as it leaves that side open. A bound that is there but carries no
// scalar is refused, because the code after this check dereferences it.
bool bounds_present(const std::optional<ValueBound>& lower, const std::optional<ValueBound>& upper) {
  return !(lower && lower->value == nullptr) && !(upper && upper->value == nullptr);
}

}  // namespace

std::shared_ptr<const ValueRowIndex> ValueRowIndex::build(
    const std::shared_ptr<arrow::Array>& values) {
  if (values == nullptr) return nullptr;
  auto index = std::make_shared<ValueRowIndex>();
  const int64_t n = values->length();
  if (is_indexed_integer(values->type_id())) {
    // Every indexed integer type fits a signed 64-bit number.
    auto widened = arrow::compute::Cast(*values, arrow::int64());
    if (!widened.ok()) return nullptr;
    const auto& column = static_cast<const arrow::Int64Array&>(**widened);
    // Nulls are left out, so no bound can select them. For values {5, 3, null, 5, 9} the sorted
    // pairs are (3,1), (5,0), (5,3), (9,4), giving `integers_` 3, 5, 5, 9 and `rows_` 1, 0, 3, 4.
    std::vector<std::pair<int64_t, int64_t>> pairs;
    pairs.reserve(static_cast<size_t>(n - column.null_count()));
    for (int64_t row = 0; row < n; ++row) {
      if (column.IsValid(row)) pairs.emplace_back(column.Value(row), row);
    }
    const auto by_value = [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : a.second < b.second;
    };
    // Keys written in order (generated ids) are usually stored in order already.
    if (!std::is_sorted(pairs.begin(), pairs.end(), by_value)) {
      std::sort(pairs.begin(), pairs.end(), by_value);
    }
    // The two vectors run in parallel: position i in one belongs to position i in the other, which
    // rows_between relies on to turn positions into rows.
    index->integers_.reserve(pairs.size());
    index->rows_.reserve(pairs.size());
    for (const auto& [value, row] : pairs) {
      index->integers_.push_back(value);
      index->rows_.push_back(row);
    }
    return index;
  }
  if (is_string_column(*values->type())) {
    index->strings_ = true;
    // Only row numbers are sorted; the text stays in the array, so the index holds a reference to
    // it for later comparisons.
    index->strings_array_ = values;
    for (int64_t row = 0; row < n; ++row) {
      if (!values->IsNull(row)) index->rows_.push_back(row);
    }
    const arrow::Array& array = *values;
    // Rows were added in ascending order and a stable sort keeps equal strings that way, so an
    // equality look-up gets its rows ascending without sorting them again.
    std::stable_sort(index->rows_.begin(), index->rows_.end(), [&](int64_t a, int64_t b) {
      return string_at(array, a) < string_at(array, b);
    });
    return index;
  }
  return nullptr;
}

uint64_t ValueRowIndex::bytes() const {
  return (integers_.size() + rows_.size()) * sizeof(int64_t);
}

std::optional<std::vector<int64_t>> ValueRowIndex::rows_between(
    const std::optional<ValueBound>& lower, const std::optional<ValueBound>& upper) const {
  if (!bounds_present(lower, upper)) return std::nullopt;
  if (strings_) {
    const auto value = string_equality(lower, upper);
    if (!value) return std::nullopt;
    if (!*value) return std::vector<int64_t>{};
    const arrow::Array& array = *strings_array_;
    const auto range = std::equal_range(
        rows_.begin(), rows_.end(), **value, [&](const auto& a, const auto& b) {
          // equal_range calls this both as (row, text) and as (text, row). The type of the first
          // argument tells which, and only the matching branch is compiled.
          if constexpr (std::is_same_v<std::decay_t<decltype(a)>, int64_t>) {
            return string_at(array, a) < b;
          } else {
            return a < string_at(array, b);
          }
        });
    return std::vector<int64_t>(range.first, range.second);
  }
  const auto range = integer_range(lower, upper);
  if (!range) return std::nullopt;
  std::vector<int64_t> rows;
  if (range->empty) return rows;
  // For > 3 and <= 5 on the values {5, 3, null, 5, 9} the range is [4, 5]; `from` lands at
  // position 1 and `to` at 3, picking rows 0 and 3.
  const auto from = std::lower_bound(integers_.begin(), integers_.end(), range->low);
  const auto to = std::upper_bound(integers_.begin(), integers_.end(), range->high);
  if (from < to) {
    rows.assign(rows_.begin() + (from - integers_.begin()), rows_.begin() + (to - integers_.begin()));
    // Positions follow value order, not row order: >= 3 and <= 5 on the same values picks 1, 0, 3
    // and needs this sort to come out as 0, 1, 3.
    std::sort(rows.begin(), rows.end());
  }
  return rows;
}

// Uses the same bound helpers as rows_between, so the two agree on which bounds can be answered
// and which rows pass; a change to one has to be matched in the other. Rows come out ascending
// because they are visited in order.
std::optional<std::vector<int64_t>> ValueRowIndex::scan_rows_between(
    const arrow::Array& values, const std::optional<ValueBound>& lower,
    const std::optional<ValueBound>& upper) {
  if (!bounds_present(lower, upper)) return std::nullopt;
  std::vector<int64_t> rows;
  if (is_string_column(*values.type())) {
    const auto value = string_equality(lower, upper);
    if (!value) return std::nullopt;
    if (!*value) return rows;
    for (int64_t row = 0; row < values.length(); ++row) {
      if (values.IsValid(row) && string_at(values, row) == **value) rows.push_back(row);
    }
    return rows;
  }
  if (!is_indexed_integer(values.type_id())) return std::nullopt;
  const auto range = integer_range(lower, upper);
  if (!range) return std::nullopt;
  if (range->empty) return rows;
  auto widened = arrow::compute::Cast(values, arrow::int64());
  if (!widened.ok()) return std::nullopt;
  const auto& column = static_cast<const arrow::Int64Array&>(**widened);
  for (int64_t row = 0; row < column.length(); ++row) {
    if (column.IsValid(row) && column.Value(row) >= range->low && column.Value(row) <= range->high) {
      rows.push_back(row);
    }
  }
  return rows;
}

namespace {

// What is kept beside a file for one index: nothing built yet after the first look-up (a file
// read once is answered by scanning it), the index from the second on, or the note that the
// column cannot be indexed.
template <typename Index>
struct KeptIndex {
  std::shared_ptr<const Index> index;
  bool refused = false;
};

// Each look-up moves the entry on by one state: no entry becomes an empty marker, a marker becomes
// an index or a refusal, and those two are then answered as they stand. Should the cache drop the
// entry, the sequence starts over. `Index` must offer bytes().
template <typename Index, typename Build>
std::shared_ptr<const Index> kept_index(const FileIdentity& key, Build build) {
  auto& cache = DecodedFileCache::shared();
  // The cast is unchecked, so a key may serve one Index type only; the "uuid rows" and "value
  // rows" parts of the keys see to that.
  const auto kept = std::static_pointer_cast<const KeptIndex<Index>>(cache.find_derived(key));
  if (kept == nullptr) {
    cache.keep_derived(key, std::make_shared<const KeptIndex<Index>>(), sizeof(KeptIndex<Index>));
    return nullptr;
  }
  if (kept->index != nullptr || kept->refused) return kept->index;
  auto built = build();
  auto entry = std::make_shared<KeptIndex<Index>>();
  entry->index = built;
  entry->refused = built == nullptr;
  cache.keep_derived(key, std::move(entry), built ? built->bytes() : sizeof(KeptIndex<Index>));
  // Looking the key up again right after storing shows whether the cache held on to the entry. The
  // refusal stored instead is small, and the index just built still serves this one call.
  if (built != nullptr && cache.find_derived(key) == nullptr) {
    // Too large to keep: building it again for every read would cost more than scanning.
    auto refused = std::make_shared<KeptIndex<Index>>();
    refused->refused = true;
    cache.keep_derived(key, std::move(refused), sizeof(KeptIndex<Index>));
  }
  return built;
}

}  // namespace

std::shared_ptr<const UuidRowIndex> uuid_row_index(const FileIdentity& identity,
                                                   const std::string& column_name,
                                                   const arrow::Array& column) {
  // `column` is captured by reference, which holds because kept_index runs the builder, if at all,
  // before it returns.
  return kept_index<UuidRowIndex>(
      derived_key(identity, "uuid rows", column_name, *column.type()),
      [&] { return UuidRowIndex::build(column); });
}

std::shared_ptr<const ValueRowIndex> value_row_index(const FileIdentity& identity,
                                                     const std::string& column_name,
                                                     const std::shared_ptr<arrow::Array>& column) {
  // Checked before the key is made, as the key reads the column's type.
  if (column == nullptr) return nullptr;
  return kept_index<ValueRowIndex>(
      derived_key(identity, "value rows", column_name, *column->type()),
      [&] { return ValueRowIndex::build(column); });
}

}  // namespace kw::storage
