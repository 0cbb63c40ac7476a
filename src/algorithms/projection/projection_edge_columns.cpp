// The fixed-width identity columns of a large edge or node file, decoded row group by row group
// on the CPU pool straight into one buffer per column. A single reader decodes a 10-million-row
// UUID column on one thread and then copies it once more to join the pieces; here each row group
// lands at its own rows, so the pieces never need joining, and its pages are decoded into
// place without an Arrow array between (each such array was fresh memory, paid for again in
// page faults on every first read).
#include <arrow/api.h>
#include <arrow/util/thread_pool.h>
#include <parquet/arrow/schema.h>
#include <parquet/column_reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <parquet/size_statistics.h>
#include <parquet/statistics.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>

#include "algorithms/projection/projection_reads.h"
#include "relational/parallel.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/catalog/file_utils.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/topology/file_stem.h"

namespace kw::algorithms::detail {

namespace {

// The key the single read keeps a set of the file's columns under.
storage::FileIdentity column_set_key(storage::FileIdentity identity,
                                     std::vector<std::string> names) {
  std::ranges::sort(names);
  const auto [first, last] = std::ranges::unique(names);
  names.erase(first, last);
  for (const auto& name : names) {
    identity.path += '\0';
    identity.path += name;
  }
  return identity;
}

// One column's values in file row order.
struct Column {
  int leaf = -1;
  int width = 0;
  // The stored type whose values are copied as they are: INT64 for UInt64, DOUBLE for Double.
  parquet::Type::type physical = parquet::Type::INT64;
  std::shared_ptr<arrow::Field> field;
  std::shared_ptr<arrow::Buffer> values;
};

// Decodes one column chunk of a row group straight into `out` (`rows` values of `width` bytes):
// the values go from the pages to their place, with no Arrow array made and copied in between.
// False when a value is null, the chunk is not the fixed-width type the schema names, or it
// holds another number of rows than its footer says.
bool decode_chunk(parquet::RowGroupReader& group, const Column& column, int64_t rows,
                  uint8_t* out) {
  const auto chunk = group.Column(column.leaf);
  const parquet::ColumnDescriptor* descriptor = chunk->descr();
  const bool optional = descriptor->max_definition_level() > 0;
  if (descriptor->max_repetition_level() != 0) return false;
  // Small batches keep the level and cell scratch in memory the allocator hands out again.
  constexpr int64_t kBatch = int64_t{1} << 12;
  std::vector<int16_t> levels(optional ? static_cast<size_t>(std::min(rows, kBatch)) : 0);
  int16_t* const definitions = optional ? levels.data() : nullptr;
  int64_t done = 0;
  // Eight-byte values straight from the pages.
  const auto read_plain = [&]<typename Reader, typename Value>(Reader& reader, Value* values) {
    while (done < rows) {
      int64_t read = 0;
      const int64_t levels_read =
          reader.ReadBatch(std::min(rows - done, kBatch), definitions, nullptr, values + done,
                           &read);
      if (levels_read <= 0 || read != levels_read) return false;
      done += read;
    }
    return true;
  };
  const auto physical = descriptor->physical_type();
  if (column.width == 8 && physical == parquet::Type::INT64 && column.physical == physical) {
    if (!read_plain(static_cast<parquet::Int64Reader&>(*chunk), reinterpret_cast<int64_t*>(out))) {
      return false;
    }
  } else if (column.width == 8 && physical == parquet::Type::DOUBLE &&
             column.physical == physical) {
    if (!read_plain(static_cast<parquet::DoubleReader&>(*chunk), reinterpret_cast<double*>(out))) {
      return false;
    }
  } else if (descriptor->physical_type() == parquet::Type::FIXED_LEN_BYTE_ARRAY &&
             descriptor->type_length() == column.width) {
    auto& reader = static_cast<parquet::FixedLenByteArrayReader&>(*chunk);
    std::vector<parquet::FixedLenByteArray> cells(static_cast<size_t>(std::min(rows, kBatch)));
    const auto width = static_cast<size_t>(column.width);
    while (done < rows) {
      int64_t read = 0;
      const int64_t levels_read = reader.ReadBatch(std::min(rows - done, kBatch), definitions,
                                                   nullptr, cells.data(), &read);
      if (levels_read <= 0 || read != levels_read) return false;
      uint8_t* at = out + static_cast<size_t>(done) * width;
      for (int64_t i = 0; i < read; ++i, at += width) {
        std::memcpy(at, cells[static_cast<size_t>(i)].ptr, width);
      }
      done += read;
    }
  } else {
    return false;
  }
  return !chunk->HasNext();
}

using Nothing = std::optional<storage::BatchList>;

// The named columns of the file at `path`, when neither the whole file nor a set in
// `single_reads` is cached under the file (the sets the single reads would keep) and `accepts`
// takes the file's schema and footer.
Nothing read_columns_by_groups(const std::filesystem::path& path,
                               const std::vector<std::string>& names,
                               const std::vector<std::vector<std::string>>& single_reads,
                               const std::function<bool(const arrow::Schema&,
                                                        const parquet::FileMetaData&)>& accepts,
                               const GroupedRead& shape,
                               const std::function<void(int64_t)>& on_rows) {
  // Within a look at the workspace its walk's status serves; the check after the read then also
  // sees a change since the walk.
  const auto before = storage::looked_file_identity(path);
  if (!before) return Nothing();
  auto& cache = storage::DecodedFileCache::shared();
  // The whole file kept, as a write of this process leaves it, serves the single reads.
  if (cache.find(*before)) return Nothing();
  for (const auto& set : single_reads) {
    if (cache.find(column_set_key(*before, set))) return Nothing();
  }
  try {
    auto opened = storage::open_parquet(path);
    if (!opened) return Nothing();
    const auto& metadata = *opened->reader->parquet_reader()->metadata();
    if (!accepts(*opened->schema, metadata)) return Nothing();
    // The footer's count decides: appended row groups are packed to well under a byte a row,
    // so the file's size says nothing of its rows.
    const int64_t rows = metadata.num_rows();
    if (rows < shape.min_rows) return Nothing();
    if (on_rows) on_rows(rows);
    const auto& manifest = opened->reader->manifest();
    std::vector<Column> columns(names.size());
    for (size_t c = 0; c < names.size(); ++c) {
      const int field = opened->schema->GetFieldIndex(names[c]);
      if (field < 0 || static_cast<size_t>(field) >= manifest.schema_fields.size()) {
        return Nothing();
      }
      const auto& schema_field = manifest.schema_fields[static_cast<size_t>(field)];
      if (schema_field.column_index < 0 || !schema_field.children.empty()) return Nothing();
      columns[c].leaf = schema_field.column_index;
      columns[c].field = opened->schema->field(field);
      const auto& type = *columns[c].field->type();
      if (type.id() == arrow::Type::UINT64) {
        columns[c].width = 8;
      } else if (type.id() == arrow::Type::DOUBLE) {
        columns[c].width = 8;
        columns[c].physical = parquet::Type::DOUBLE;
      } else if (type.id() == arrow::Type::FIXED_SIZE_BINARY) {
        columns[c].width = static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width();
      } else {
        return Nothing();
      }
      auto buffer = arrow::AllocateBuffer(rows * columns[c].width);
      if (!buffer.ok()) return Nothing();
      columns[c].values = std::move(*buffer);
    }
    const int groups = metadata.num_row_groups();
    std::vector<int64_t> first_row(static_cast<size_t>(groups) + 1, 0);
    for (int g = 0; g < groups; ++g) {
      first_row[static_cast<size_t>(g) + 1] = first_row[static_cast<size_t>(g)] +
                                               metadata.RowGroup(g)->num_rows();
    }
    if (first_row.back() != rows) return Nothing();
    const size_t per_task = std::max<size_t>(1, shape.groups_per_task);
    const size_t tasks = (static_cast<size_t>(groups) + per_task - 1) / per_task;
    std::vector<uint8_t> done(tasks, 0);
    const size_t threads =
        static_cast<size_t>(std::max(1, arrow::internal::GetCpuThreadPool()->GetCapacity()));
    (void)relational::parallel_for(tasks, threads, [&](size_t t) -> relational::RelStatus {
      try {
        // A reader of its own per task: readers are not shared between threads. The first
        // task uses the one that read the footer.
        std::optional<Result<storage::OpenedParquet>> fresh;
        const storage::OpenedParquet* own = &*opened;
        if (t != 0) {
          fresh.emplace(storage::open_parquet(path));
          if (!*fresh) return {};
          own = &**fresh;
        }
        const int from = static_cast<int>(t * per_task);
        const int to = std::min(groups, static_cast<int>((t + 1) * per_task));
        for (int g = from; g < to; ++g) {
          const auto group = own->reader->parquet_reader()->RowGroup(g);
          const auto at = static_cast<size_t>(g);
          const int64_t rows_in = first_row[at + 1] - first_row[at];
          if (group->metadata()->num_rows() != rows_in) return {};
          for (const auto& column : columns) {
            uint8_t* out = column.values->mutable_data() + first_row[at] * column.width;
            if (!decode_chunk(*group, column, rows_in, out)) return {};
          }
        }
        done[t] = 1;
      } catch (...) {
        // Left undone: the single read meets the same fault and reports it.
      }
      return {};
    });
    if (std::ranges::find(done, 0) != done.end()) return Nothing();
    if (storage::regular_file_identity(path) != before) return Nothing();
    arrow::FieldVector fields;
    arrow::ArrayVector arrays;
    for (const auto& column : columns) {
      fields.push_back(column.field);
      arrays.push_back(arrow::MakeArray(arrow::ArrayData::Make(
          column.field->type(), rows, {nullptr, column.values}, /*null_count=*/0)));
    }
    return storage::BatchList{
        arrow::RecordBatch::Make(arrow::schema(std::move(fields)), rows, std::move(arrays))};
  } catch (const std::exception&) {
    return Nothing();
  }
}

// Whether the footer shows that no row of the named leaf column is null: a required column, or
// every row group's statistics or level histogram counting no null.
bool footer_shows_no_null(const parquet::FileMetaData& metadata, const std::string& name) {
  int leaf = -1;
  for (int c = 0; c < metadata.num_columns(); ++c) {
    if (metadata.schema()->Column(c)->path()->ToDotString() != name) continue;
    if (leaf >= 0) return false;
    leaf = c;
  }
  if (leaf < 0) return false;
  const auto* descriptor = metadata.schema()->Column(leaf);
  if (descriptor->max_repetition_level() != 0) return false;
  if (descriptor->max_definition_level() == 0) return true;
  for (int g = 0; g < metadata.num_row_groups(); ++g) {
    const auto chunk = metadata.RowGroup(g)->ColumnChunk(leaf);
    const auto stats = chunk->encoded_statistics();
    if (stats != nullptr && stats->has_null_count && stats->null_count == 0) continue;
    const auto sizes = chunk->size_statistics();
    if (sizes != nullptr && !sizes->definition_level_histogram.empty() &&
        sizes->definition_level_histogram.front() == 0) {
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

std::optional<storage::BatchList> read_edge_columns_by_groups(
    const std::filesystem::path& root, std::string_view rel, bool typed,
    const std::vector<std::string>& names, const GroupedRead& shape,
    const std::function<void(int64_t)>& on_rows) {
  if (names.empty() || (typed && (rel == storage::kAnyRelation ||
                                  !storage::is_plain_file_stem(rel)))) {
    return Nothing();
  }
  if (!storage::check_workspace_dirs(root, storage::topology_edges_relative())) {
    return Nothing();
  }
  const auto stem = typed ? std::string(rel) : std::string(storage::kExploratoryStem);
  // The single read takes each column on its own.
  std::vector<std::vector<std::string>> single_reads;
  for (const auto& name : names) single_reads.push_back({name});
  return read_columns_by_groups(storage::topology_edge_file(root, stem), names,
                                single_reads,
                                [](const arrow::Schema&, const parquet::FileMetaData&) {
                                  return true;
                                },
                                shape, on_rows);
}

std::optional<storage::BatchList> read_edge_ends_by_groups(const std::filesystem::path& root,
                                                           std::string_view rel, bool typed,
                                                           const GroupedRead& shape) {
  if (typed && (rel == storage::kAnyRelation || !storage::is_plain_file_stem(rel))) {
    return Nothing();
  }
  if (!storage::check_workspace_dirs(root, storage::topology_edges_relative())) {
    return Nothing();
  }
  const auto stem = typed ? std::string(rel) : std::string(storage::kExploratoryStem);
  // A column any single read kept decoded is found there by the single read.
  std::vector<std::vector<std::string>> single_reads;
  for (const char* name : {"edge_id", "src_id", "dst_id", "edge_uuid"}) {
    single_reads.push_back({name});
  }
  // The rows' ids and UUIDs only say whether a row has them: a footer that shows none is null
  // says so without their pages. The single read reports a column of another type.
  const auto identities = [](const arrow::Schema& schema, const parquet::FileMetaData& metadata) {
    const auto id = schema.GetFieldByName("edge_id");
    const auto uuid = schema.GetFieldByName("edge_uuid");
    return id != nullptr && id->type()->id() == arrow::Type::UINT64 && uuid != nullptr &&
           uuid->type()->id() == arrow::Type::FIXED_SIZE_BINARY &&
           footer_shows_no_null(metadata, "edge_id") &&
           footer_shows_no_null(metadata, "edge_uuid");
  };
  return read_columns_by_groups(storage::topology_edge_file(root, stem), {"src_id", "dst_id"},
                                single_reads, identities, shape, {});
}

std::optional<storage::BatchList> read_edge_property_columns_by_groups(
    const std::filesystem::path& root, std::string_view rel,
    const std::vector<std::string>& names, const GroupedRead& shape) {
  if (names.empty() || !storage::is_plain_file_stem(rel)) return Nothing();
  if (!storage::check_workspace_dirs(root, "edge_properties")) return Nothing();
  // The single read keeps no set of columns apart from the whole file.
  return read_columns_by_groups(root / "edge_properties" / (std::string(rel) + ".parquet"), names,
                                {},
                                [](const arrow::Schema&, const parquet::FileMetaData&) {
                                  return true;
                                },
                                shape, {});
}

std::optional<storage::BatchList> read_node_identities_by_groups(const std::filesystem::path& root,
                                                                 const GroupedRead& shape) {
  if (!storage::check_workspace_dirs(root, "topology")) return Nothing();
  // The single read takes the type lists too: it fails on a file whose type lists are not lists
  // of UInt32 and reports a null list as null identity data. Such a file is left to it, and so
  // is one whose footer cannot show that no list is null.
  const auto lists = [](const arrow::Schema& schema, const parquet::FileMetaData& metadata) {
    const auto field = schema.GetFieldByName("type_ids");
    if (field == nullptr || field->type()->id() != arrow::Type::LIST ||
        static_cast<const arrow::ListType&>(*field->type()).value_type()->id() !=
            arrow::Type::UINT32) {
      return false;
    }
    if (!field->nullable()) return true;  // a required column holds no null list
    int leaf = -1;
    for (int c = 0; c < metadata.num_columns(); ++c) {
      if (metadata.schema()->Column(c)->path()->ToDotVector().front() != "type_ids") continue;
      if (leaf >= 0) return false;
      leaf = c;
    }
    if (leaf < 0) return false;
    for (int g = 0; g < metadata.num_row_groups(); ++g) {
      const auto chunk = metadata.RowGroup(g)->ColumnChunk(leaf);
      // Level 0 of a top-level optional list is a null list; empty lists and items lie above.
      const auto sizes = chunk->size_statistics();
      if (sizes == nullptr || sizes->definition_level_histogram.empty() ||
          sizes->definition_level_histogram.front() != 0) {
        return false;
      }
    }
    return true;
  };
  return read_columns_by_groups(storage::topology_nodes_path(root), {"node_uuid", "node_id"},
                                {{"node_uuid", "node_id", "type_ids"}}, lists, shape, {});
}

}  // namespace kw::algorithms::detail
