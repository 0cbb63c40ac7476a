#include "storage/topology/parquet_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <thread>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/io/memory.h>
#include <arrow/util/thread_pool.h>
#include <parquet/file_reader.h>
#include <parquet/file_writer.h>
#include <parquet/metadata.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include "contract/arrow_bytes.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/parquet_splice.h"
#include "storage/project/file_io.h"

namespace kw::storage {

namespace {

KwError storage_error(const arrow::Status& status) { return KwError::storage(status.ToString()); }

arrow::internal::Executor* encoding_pool() {
  static const std::shared_ptr<arrow::internal::ThreadPool> pool = [] {
    const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    auto made = arrow::internal::ThreadPool::Make(threads);
    return made.ok() ? *std::move(made) : nullptr;
  }();
  return pool ? pool.get() : arrow::internal::GetCpuThreadPool();
}

// The Parquet writer that every table of the topology is written with.
arrow::Result<std::unique_ptr<parquet::arrow::FileWriter>> open_writer(
    std::shared_ptr<arrow::io::OutputStream> sink, const std::shared_ptr<arrow::Schema>& schema,
    int64_t row_group_rows) {
  parquet::WriterProperties::Builder props;
  // Every page carries a CRC, so a damaged page fails its read instead of decoding to other rows.
  props.enable_page_checksum();
  if (row_group_rows > 0) props.max_row_group_length(row_group_rows);
  // Identities and dense ids are unique per row: a dictionary of them only costs a hash insert
  // per value and a larger file.
  for (const auto& field : schema->fields()) {
    const auto id = field->type()->id();
    const bool identity = id == arrow::Type::FIXED_SIZE_BINARY || id == arrow::Type::UINT64;
    if (identity) props.disable_dictionary(field->name());
  }
  // Columns of a row group are encoded in parallel on a pool of the writer's own: a writer
  // called from a task of Arrow's CPU pool must not wait on that same pool.
  const auto arrow_props = parquet::ArrowWriterProperties::Builder()
                               .store_schema()
                               ->disable_compliant_nested_types()
                               ->set_use_threads(true)
                               ->set_executor(encoding_pool())
                               ->build();
  return parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), std::move(sink),
                                          props.build(), arrow_props);
}

// The batches go in one by one: each row group is encoded and written before the next is
// started, so no copy of the whole table is made. Row groups and pages fall where a whole-table
// write puts them, since the writer sees the same pieces in the same order.
arrow::Status write_rows(parquet::arrow::FileWriter& writer,
                         const std::shared_ptr<arrow::Schema>& schema,
                         std::span<const std::shared_ptr<arrow::RecordBatch>> batches) {
  for (size_t i = 0; i < batches.size(); ++i) {
    if (!batches[i]->schema()->Equals(*schema, false)) {
      return arrow::Status::Invalid("Schema at index ", i, " was different: \n",
                                    schema->ToString(), "\nvs\n", batches[i]->schema()->ToString());
    }
  }
  for (const auto& batch : batches) {
    if (batch->num_rows() == 0) continue;
    ARROW_RETURN_NOT_OK(writer.WriteRecordBatch(*batch));
  }
  return arrow::Status::OK();
}

arrow::Status write_to(std::shared_ptr<arrow::io::OutputStream> sink,
                       const std::shared_ptr<arrow::Schema>& schema,
                       std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                       int64_t row_group_rows) {
  ARROW_ASSIGN_OR_RAISE(auto writer, open_writer(sink, schema, row_group_rows));
  ARROW_RETURN_NOT_OK(write_rows(*writer, schema, batches));
  ARROW_RETURN_NOT_OK(writer->Close());
  return sink->Close();
}

// The combined bytes, or none when `stored` cannot take the append.
arrow::Result<std::optional<std::string>> appended_bytes(
    const std::string& stored, const std::shared_ptr<arrow::Schema>& schema,
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches, int max_row_groups) {
  using Out = std::optional<std::string>;
  if (!parquet_data_end(stored)) return Out{};
  std::unique_ptr<parquet::arrow::FileReader> reader;
  ARROW_ASSIGN_OR_RAISE(reader, parquet::arrow::OpenFile(borrowed_buffer_reader(stored),
                                                         arrow::default_memory_pool()));
  std::shared_ptr<arrow::Schema> stored_schema;
  ARROW_RETURN_NOT_OK(reader->GetSchema(&stored_schema));
  if (!stored_schema->Equals(*schema, /*check_metadata=*/true)) return Out{};
  if (reader->num_row_groups() >= max_row_groups) return Out{};

  return splice_row_groups(
      stored, [&](std::shared_ptr<arrow::io::OutputStream> sink)
                  -> arrow::Result<std::shared_ptr<parquet::FileMetaData>> {
        ARROW_ASSIGN_OR_RAISE(auto writer, open_writer(sink, schema, kTopologyRowGroupRows));
        ARROW_RETURN_NOT_OK(write_rows(*writer, schema, batches));
        ARROW_RETURN_NOT_OK(writer->Close());
        return writer->metadata();
      });
}

}  // namespace

Status write_parquet_fd(int fd, const std::filesystem::path& path,
                        const std::shared_ptr<arrow::Schema>& schema,
                        std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                        int64_t row_group_rows) {
  auto sink = arrow::io::FileOutputStream::Open(fd);
  if (!sink.ok()) {
    ::close(fd);
    return fail(storage_error(sink.status()));
  }
  if (arrow::Status s = write_to(*sink, schema, batches, row_group_rows); !s.ok()) {
    (void)(*sink)->Close();
    return fail(KwError::storage(s.ToString() + " (" + path.string() + ")"));
  }
  return ok();
}

Status write_parquet_file(const std::filesystem::path& path,
                          const std::shared_ptr<arrow::Schema>& schema,
                          std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                          int64_t row_group_rows) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(KwError::storage(path.string() + ": " + std::strerror(errno)));
  return write_parquet_fd(fd, path, schema, batches, row_group_rows);
}

Result<bool> append_parquet_row_groups(const std::filesystem::path& stored, int fd,
                                       const std::filesystem::path& path,
                                       const std::shared_ptr<arrow::Schema>& schema,
                                       std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                                       int max_row_groups) {
  auto bytes = read_bounded_file(stored, std::numeric_limits<uint64_t>::max());
  if (!bytes) {
    ::close(fd);
    return fail(KwError::storage(stored.string() + ": " + bytes.error().text));
  }
  arrow::Result<std::optional<std::string>> combined;
  try {
    combined = appended_bytes(*bytes, schema, batches, max_row_groups);
  } catch (const std::exception& e) {
    combined = arrow::Status::IOError(e.what());
  }
  if (!combined.ok()) {
    ::close(fd);
    return fail(KwError::storage(combined.status().ToString() + " (" + stored.string() + ")"));
  }
  if (!*combined) {
    ::close(fd);
    return false;
  }
  auto written = write_all(fd, **combined, path);
  const bool closed = ::close(fd) == 0;
  if (!written) return fail(KwError::storage(path.string() + ": " + written.error().text));
  if (!closed) return fail(KwError::storage(path.string() + ": " + std::strerror(errno)));
  return true;
}

Result<bool> table_file_exists(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(KwError::storage("cannot stat " + path.string() + ": " + std::strerror(errno)));
}

Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> read_parquet_if_exists(
    const std::filesystem::path& path) {
  KW_ASSIGN_OR_RETURN(std::optional<OpenedParquet> opened, open_parquet_if_exists(path));
  if (!opened) return std::optional<std::shared_ptr<arrow::RecordBatch>>();
  try {
    // Columns decode in parallel on Arrow's CPU pool, as pyarrow's reader does; a read made by
    // a task of that pool decodes on its own thread, since waiting there for the pool's other
    // tasks could wait for ever.
    opened->reader->set_use_threads(!arrow::internal::GetCpuThreadPool()->OwnsThisThread());
    auto table = opened->reader->ReadTable();
    if (!table.ok()) return fail(storage_error(table.status()));
    KW_TRY(check_rows_read(*opened, (*table)->num_rows(), path));
    auto batch = (*table)->CombineChunksToBatch(arrow::default_memory_pool());
    if (!batch.ok()) return fail(storage_error(batch.status()));
    return std::optional<std::shared_ptr<arrow::RecordBatch>>(std::move(*batch));
  } catch (const std::exception& e) {
    return fail(KwError::storage(e.what()));
  }
}

namespace {

struct KeptSchema {
  std::shared_ptr<arrow::Schema> schema;
};

// The identity under which a file's schema is kept beside its decoded rows.
std::optional<FileIdentity> schema_identity(const std::filesystem::path& path) {
  auto identity = regular_file_identity(path);
  if (identity) identity->path += "\x1fschema";
  return identity;
}

}  // namespace

std::shared_ptr<arrow::Schema> read_parquet_schema(const std::filesystem::path& path) {
  // Files are replaced, never changed in place, so an unchanged identity names the same footer:
  // statements that only need the columns of a table do not open it again.
  auto& cache = DecodedFileCache::shared();
  const auto before = schema_identity(path);
  if (before) {
    if (const auto kept = std::static_pointer_cast<const KeptSchema>(cache.find_derived(*before))) {
      return kept->schema;
    }
  }
  auto opened = open_parquet_if_exists(path);
  if (!opened || !*opened) return nullptr;
  auto schema = (*opened)->schema;
  // Kept only when the file read is still the one looked at before.
  if (before && schema_identity(path) == before) {
    cache.keep_derived(*before, std::make_shared<const KeptSchema>(KeptSchema{schema}),
                       sizeof(KeptSchema));
  }
  return schema;
}

}  // namespace kw::storage
