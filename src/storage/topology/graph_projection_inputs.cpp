/*
 * Reads, filters and writes the Parquet tables of a graph, and checks or clears a projection
 * target. The central path runs from a directory listing through one file at a time: the table is
 * read, rows are matched against the selection by their UUID key, and the matches are sorted and
 * written under the same file name. Tables keep their schema even when no row is selected.
 * Failures come back as errors, with missing source tables and directories treated as empty rather
 * than wrong.
 */
#include "storage/topology/graph_projection_inputs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/compute/initialize.h>

#include "storage/catalog/parquet_io.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/project/storage_errors.h"

namespace kw::storage {

namespace fs = std::filesystem;

// The function-local static makes the first call run the initialization, with concurrent callers
// waiting for it. The status is kept, so a failure is reported again on later calls instead of
// being retried.
Status ensure_compute() {
  static const arrow::Status status = arrow::compute::Initialize();
  if (!status.ok()) return fail(storage_error_from_arrow(status));
  return ok();
}

// A null schema fails before any rows are read. If the read then yields no batch, the result is an
// empty vector, so callers can loop over it without a special case.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_graph_parquet(const fs::path& path) {
  if (read_parquet_schema(path) == nullptr) {
    return fail(KwError::validation("cannot discover graph schema for " + path.string()));
  }
  KW_ASSIGN_OR_RETURN(auto batch, read_parquet_if_exists(path));
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  if (batch) batches.push_back(std::move(*batch));
  return batches;
}

// Copies the column in a single block, which works because fixed-width values lie next to each
// other. With 5 identities in `out` and a column of 3, `out` grows to 8 and 48 bytes land at
// position 5. The column must already be known to be FixedSizeBinary; the width test keeps the
// block length right.
Status append_graph_uuids(const arrow::Array& column, std::vector<EntityUuid>& out) {
  if (column.null_count() > 0) return fail(KwError::validation("graph UUID column contains null"));
  const auto& values = static_cast<const arrow::FixedSizeBinaryArray&>(column);
  if (values.byte_width() != 16) return fail(KwError::validation("graph UUID has invalid width"));
  const size_t first = out.size();
  out.resize(first + static_cast<size_t>(values.length()));
  // An empty column has no first value to point at, and `first` would then lie one past the end of
  // `out`.
  if (values.length() > 0) {
    std::memcpy(out[first].data(), values.GetValue(0), static_cast<size_t>(values.length()) * 16);
  }
  return ok();
}

// Looks the names up in the schema first, so the error can say which column is missing. Types are
// not tested here; project_graph does that with checked_uuid_column. `names` must not be empty,
// because its first entry is used for the error when the read returns nothing.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_graph_columns(
    const fs::path& path, const std::vector<std::string>& names) {
  const auto schema = read_parquet_schema(path);
  if (schema == nullptr) {
    return fail(KwError::validation("cannot discover graph schema for " + path.string()));
  }
  const auto missing = [](const std::string& name) {
    return KwError::validation("graph column " + name + " must be FixedSizeBinary(16)");
  };
  for (const auto& name : names) {
    if (schema->GetFieldIndex(name) < 0) return fail(missing(name));
  }
  KW_ASSIGN_OR_RETURN(auto batches, read_parquet_columns(path, schema, names));
  if (!batches) return fail(missing(names.front()));
  return std::move(*batches);
}

Result<std::vector<fs::path>> list_graph_parquet_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<fs::path>{};
    return fail(KwError::system(ec, ec.message() + ": " + dir.string()));
  }
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // Judged without following links, so that a link is seen as a link. It fails whatever its
    // extension, before the filters below can pass over it.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_symlink(status)) {
      return fail(KwError::validation("graph directory contains a symbolic link"));
    }
    if (fs::is_directory(status)) continue;
    if (it->path().extension() == ".parquet") files.push_back(it->path());
  }
  if (ec) return fail(KwError::system(ec, ec.message() + ": " + dir.string()));
  // Directory iteration has no defined order; sorting by name bytes gives the same sequence on
  // each run.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return files;
}

// Creates the missing parent directories, so callers can write into a target that has just been
// cleared. The batch must not be null; one with zero rows is fine and still carries its schema.
Status write_graph_parquet(const fs::path& path,
                           const std::shared_ptr<arrow::RecordBatch>& batch) {
  if (!path.has_parent_path()) {
    return fail(KwError::validation("graph parquet target has no parent"));
  }
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(KwError::system(ec, ec.message() + ": " + path.parent_path().string()));
  const std::shared_ptr<arrow::RecordBatch> batches[] = {batch};
  return write_parquet_file(path, batch->schema(), batches, 0);
}

// Writes nothing when the source table is missing, but writes a table without rows when nothing in
// it matches. A UUID found in several rows keeps them all, which a uniqueness test on the key
// would break for tables with more than one row per identity.
Status project_graph_table(const fs::path& source, const fs::path& target,
                           std::string_view key_column, const UuidSelection& selection) {
  KW_ASSIGN_OR_RETURN(const bool exists, table_file_exists(source));
  if (!exists) return ok();
  if (selection.empty()) {
    // Nothing is kept: the table's stored schema is all the copy needs, not its rows.
    const auto schema = read_parquet_schema(source);
    if (!schema) {
      return fail(KwError::validation("cannot discover graph schema for " + source.string()));
    }
    const auto key = schema->GetFieldByName(std::string(key_column));
    if (key == nullptr || key->type()->id() != arrow::Type::FIXED_SIZE_BINARY ||
        static_cast<const arrow::FixedSizeBinaryType&>(*key->type()).byte_width() != 16) {
      return fail(KwError::validation("graph column " + std::string(key_column) +
                                      " must be FixedSizeBinary(16)"));
    }
    auto empty = arrow::RecordBatch::MakeEmpty(schema);
    if (!empty.ok()) return fail(storage_error_from_arrow(empty.status()));
    return write_graph_parquet(target, *empty);
  }
  // Through the decoded-file cache: the graph's own reads keep the same tables.
  const auto schema = read_parquet_schema(source);
  if (schema == nullptr) {
    return fail(KwError::validation("cannot discover graph schema for " + source.string()));
  }
  KW_ASSIGN_OR_RETURN(auto batches, read_parquet_batches(source, schema));
  std::shared_ptr<arrow::RecordBatch> batch;
  // Take below works on one batch with row numbers counted over the whole table, so the batches
  // are joined first. With batches of 100 and 50 rows, the first row of the second one becomes row
  // 100.
  if (!batches.empty()) {
    auto table = arrow::Table::FromRecordBatches(batches.front()->schema(), batches);
    if (!table.ok()) return fail(storage_error_from_arrow(table.status()));
    auto combined = (*table)->CombineChunksToBatch();
    if (!combined.ok()) return fail(storage_error_from_arrow(combined.status()));
    batch = *combined;
  } else {
    const auto schema = read_parquet_schema(source);
    if (!schema) return fail(KwError::validation("graph parquet schema is unavailable"));
    auto empty = arrow::RecordBatch::MakeEmpty(schema);
    if (!empty.ok()) return fail(storage_error_from_arrow(empty.status()));
    batch = *empty;
  }
  const auto key = batch->GetColumnByName(std::string(key_column));
  if (key == nullptr || key->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
      static_cast<const arrow::FixedSizeBinaryType&>(*key->type()).byte_width() != 16) {
    return fail(KwError::validation("graph column " + std::string(key_column) +
                                    " must be FixedSizeBinary(16)"));
  }
  // The cast is valid because type and width were tested just above; the copies of 16 bytes below
  // depend on the same test.
  const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*key);
  std::vector<std::pair<EntityUuid, int64_t>> selected;
  // A hash probe per row: the table may hold millions of rows for a selection of thousands.
  UuidCountTable wanted(selection.size());
  for (const EntityUuid& uuid : selection) wanted.insert(uuid);
  if (uuids.null_count() > 0) return fail(KwError::validation("graph UUID column contains null"));
  for (int64_t row = 0; row < uuids.length(); ++row) {
    EntityUuid uuid;
    std::memcpy(uuid.data(), uuids.GetValue(row), 16);
    if (wanted.contains(uuid)) selected.emplace_back(uuid, row);
  }
  // The row number breaks ties, which makes the result fully determined although std::sort is not
  // stable. Matches (B, 7), (A, 5) and (B, 2) come out as rows 5, 2, 7.
  std::sort(selected.begin(), selected.end(), [](const auto& a, const auto& b) {
    if (!uuid_equal(a.first, b.first)) return uuid_less(a.first, b.first);
    return a.second < b.second;
  });
  arrow::UInt32Builder indices;
  for (const auto& [uuid, row] : selected) {
    // The index array is 32 bits wide, so a row number above 4294967295 would wrap in the cast and
    // pick another row.
    if (row > static_cast<int64_t>(UINT32_MAX)) {
      return fail(KwError::validation("graph projection row index exceeds UInt32"));
    }
    if (auto s = indices.Append(static_cast<uint32_t>(row)); !s.ok())
      return fail(storage_error_from_arrow(s));
  }
  std::shared_ptr<arrow::Array> index_array;
  if (auto s = indices.Finish(&index_array); !s.ok()) return fail(storage_error_from_arrow(s));
  // Take needs the registered compute kernels, so this has to come before it.
  KW_TRY(ensure_compute());
  auto taken = arrow::compute::Take(batch, index_array);
  if (!taken.ok()) return fail(storage_error_from_arrow(taken.status()));
  return write_graph_parquet(target, taken->record_batch());
}

// Applies the selection to one file at a time and keeps the file names, so rows are ordered within
// a file and not across files. A missing source directory lists no files, and then no target
// directory is created.
Status project_graph_table_dir(const fs::path& source_dir, const fs::path& target_dir,
                               std::string_view key_column, const UuidSelection& selection) {
  KW_ASSIGN_OR_RETURN(const auto files, list_graph_parquet_files(source_dir));
  for (const fs::path& file : files) {
    if (!file.has_filename()) {
      return fail(KwError::validation("graph parquet path has no file name"));
    }
    KW_TRY(project_graph_table(file, target_dir / file.filename(), key_column, selection));
  }
  return ok();
}

// A table with a schema and zero rows passes, which is what project_graph_table writes when
// nothing matches. An unreadable schema fails instead of counting as empty.
Status require_empty_graph_table(const fs::path& path) {
  KW_ASSIGN_OR_RETURN(const auto batches, read_graph_parquet(path));
  int64_t rows = 0;
  for (const auto& batch : batches) rows += batch->num_rows();
  if (rows != 0) {
    return fail(KwError::validation("graph projection target already contains graph rows"));
  }
  return ok();
}

// Deletes by name without looking at the content, so the caller must have checked the target
// first, as project_graph does. Names outside the two lists are left in place, and so is the
// target directory itself.
Status clear_projection_target(const fs::path& target) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) return ok();
  for (const char* name : {"topology", "properties", "edge_properties"}) {
    const fs::path dir = target / name;
    // Tested without following links, so a dangling link counts as present and is removed too;
    // remove_all deletes a link, not what it points to.
    if (!fs::exists(fs::symlink_status(dir, ec))) continue;
    fs::remove_all(dir, ec);
    if (ec) return fail(KwError::system(ec, ec.message() + ": " + dir.string()));
  }
  for (const char* name : {"knotwright.yaml", "ontology.yaml"}) {
    const fs::path file = target / name;
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    fs::remove(file, ec);
    if (ec) return fail(KwError::system(ec, ec.message() + ": " + file.string()));
  }
  return ok();
}

KwError missing_endpoint_error() {
  return KwError::validation("selected edge references a missing endpoint node");
}

}  // namespace kw::storage
