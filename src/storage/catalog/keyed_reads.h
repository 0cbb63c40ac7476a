#pragma once

#include <arrow/type_fwd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "contract/error.h"
#include "contract/uuid/uuid.h"
#include "storage/catalog/filtered_read.h"

namespace kw::storage {

// The rows of one file whose key is in `keys`; an empty key set or a missing file gives one
// empty batch of `expected_schema` without touching the file.
Result<BatchList> read_rows_by_keys(const std::filesystem::path& path,
                                    const std::shared_ptr<arrow::Schema>& expected_schema,
                                    const std::string& key_column,
                                    const std::shared_ptr<const KeySet>& keys, KeyKind kind,
                                    const std::shared_ptr<ScanObserver>& observer = nullptr);

Result<BatchList> read_edges_by_ids(const std::filesystem::path& root, std::string_view rel,
                                    bool typed, const std::shared_ptr<const KeySet>& keys,
                                    const std::shared_ptr<ScanObserver>& observer = nullptr);

Result<BatchList> read_nodes_by_ids(const std::filesystem::path& root,
                                    const std::shared_ptr<const KeySet>& keys,
                                    const std::shared_ptr<ScanObserver>& observer = nullptr);

// The named columns of every edge of one relation type (`typed` layout, "*": every type) or of
// the exploratory file, and of every node, as `read_edge_batches` and `read_topology_nodes` would
// give them but without the other columns.
Result<BatchList> read_edge_columns(const std::filesystem::path& root, std::string_view rel,
                                    bool typed, const std::vector<std::string>& names);
Result<BatchList> read_node_columns(const std::filesystem::path& root,
                                    const std::vector<std::string>& names);

// Removes from `uuids` each UUID held by the 16-byte `column` of one table file (a missing file
// holds none). The decoded column is kept per file version and, from the second look-up of that
// version on, a row index beside it, so a write checking a few UUIDs against an unchanged table
// finds them without walking the column. A column that is missing or not 16 bytes wide fails with
// "graph has malformed {column} data", one holding a null with "graph has null {column} data"
// (both KW_VALIDATION); a failed read is a storage error (KW_IO) with the reader's message.
Status remove_held_uuids(const std::filesystem::path& path,
                         const std::shared_ptr<arrow::Schema>& schema, const std::string& column,
                         std::set<Uuid>& uuids);

}  // namespace kw::storage

namespace kw::storage {

struct FileIdentity;

// The row of each node UUID in one decoded node table. Built once per file identity and kept
// beside the decoded file, so a few nodes are found without hashing every row of the table.
class UuidRowIndex {
 public:
  // None when the column is not FixedSizeBinary(16) or a UUID occurs twice (a lookup could
  // then not name one row).
  static std::shared_ptr<const UuidRowIndex> build(const arrow::Array& uuids);
  // The row holding the 16 bytes at `uuid`, or -1.
  int64_t find(const uint8_t* uuid) const;
  uint64_t bytes() const { return entries_.size() * sizeof(Entry); }
  size_t rows() const { return rows_; }

 private:
  struct Entry {
    uint64_t hi = 0;
    uint64_t lo = 0;
    int64_t row = 0;
  };
  std::vector<Entry> entries_;  // ordered by (hi, lo)
  size_t rows_ = 0;
};

// One inclusive or exclusive end of a value range.
struct ValueBound {
  std::shared_ptr<arrow::Scalar> value;
  bool inclusive = true;
};

// The rows of one column's non-null values in value order: integer columns (compared as
// signed 64-bit numbers) and string columns (equality only).
class ValueRowIndex {
 public:
  // None for a column of another type.
  static std::shared_ptr<const ValueRowIndex> build(const std::shared_ptr<arrow::Array>& values);
  // The rows whose value lies between the bounds (an absent bound is open), ascending. None when
  // a bound's type cannot be compared with the column here: the caller then filters every row.
  std::optional<std::vector<int64_t>> rows_between(const std::optional<ValueBound>& lower,
                                                   const std::optional<ValueBound>& upper) const;
  // The same rows found by reading every value of `values`, without an index.
  static std::optional<std::vector<int64_t>> scan_rows_between(
      const arrow::Array& values, const std::optional<ValueBound>& lower,
      const std::optional<ValueBound>& upper);
  uint64_t bytes() const;

 private:
  bool strings_ = false;
  std::vector<int64_t> integers_;  // sorted values of an integer column, beside `rows_`
  std::shared_ptr<arrow::Array> strings_array_;
  std::vector<int64_t> rows_;  // rows in value order (ties in row order)
};

// The index of a decoded file's column, kept beside the file under its identity: none on the
// first look-up of an identity (one read is answered quicker by scanning the column), built on
// the second and taken from there on. None as well when the column cannot be indexed.
std::shared_ptr<const UuidRowIndex> uuid_row_index(const FileIdentity& identity,
                                                   const std::string& column_name,
                                                   const arrow::Array& column);
std::shared_ptr<const ValueRowIndex> value_row_index(const FileIdentity& identity,
                                                     const std::string& column_name,
                                                     const std::shared_ptr<arrow::Array>& column);

}  // namespace kw::storage
