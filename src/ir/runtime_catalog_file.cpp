/*
 * Stores a runtime catalog as one Parquet file and reads it back. Writing encodes the whole table
 * in memory first and only then hands the bytes to a replace step, so an encoding failure never
 * touches the stored file. Reading goes from file to Arrow table to a single record batch, which
 * RuntimeCatalog decodes and checks. Arrow statuses, Parquet exceptions and errno values all
 * become KwError results that carry a path where one is known.
 */
#include "ir/runtime_catalog_file.h"

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/io/memory.h>
#include <fcntl.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/exception.h>
#include <parquet/properties.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "contract/arrow_status.h"
#include "contract/parquet_writer_pool.h"

namespace kw::ir {

namespace {

std::string os_error_text(int err) { return std::generic_category().message(err); }

KwError read_failure(const std::filesystem::path& file, const std::string& cause) {
  return storage_error("failed to read " + file.string() + ": " + cause);
}

// A refused allocation (ENOMEM) is the resource error; any other number the storage error.
KwError read_failure(const std::filesystem::path& file, int err) {
  return KwError::system(err, "failed to read " + file.string() + ": " + os_error_text(err));
}

KwError write_failure(const std::filesystem::path& file, const std::string& cause) {
  return storage_error("failed to write " + file.string() + ": " + cause);
}

KwError write_failure(const std::filesystem::path& file, int err) {
  return KwError::system(err, "failed to write " + file.string() + ": " + os_error_text(err));
}

Result<std::shared_ptr<arrow::Buffer>> encode_parquet(const arrow::RecordBatch& batch) {
  // Slice(0) gives a shared pointer to a batch over the same columns, which FromRecordBatches
  // needs and the reference parameter cannot supply.
  auto table = arrow::Table::FromRecordBatches(batch.schema(), {batch.Slice(0)});
  if (!table.ok()) return fail(storage_error(table.status().ToString()));
  auto sink = arrow::io::BufferOutputStream::Create();
  if (!sink.ok()) return fail(storage_error(sink.status().ToString()));
  // store_schema embeds the Arrow schema in the file, so a reader can restore the exact Arrow
  // types.
  const auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  arrow::Status written;
  // The writer can report trouble by status or by exception; both end up in `written`, so the
  // checks below cover them alike.
  try {
    written = parquet::arrow::WriteTable(**table, arrow::default_memory_pool(), *sink,
                                         parquet::DEFAULT_MAX_ROW_GROUP_LENGTH,
                                         default_parquet_writer_properties(), arrow_props);
  } catch (const parquet::ParquetException& e) {
    written = parquet_exception_status(e);
  }
  if (refused_memory(written)) return fail(from_arrow(written));
  if (!written.ok()) return fail(storage_error(written.ToString()));
  auto buffer = (*sink)->Finish();
  if (!buffer.ok()) return fail(storage_error(buffer.status().ToString()));
  return *std::move(buffer);
}

// Writes all of `data` to a fresh file beside `target`, flushes it and renames it over
// `target`, then flushes the directory so the rename itself is durable. Without `durable` both
// flushes are left out and an existing target is swapped with the fresh file; the replacement
// stays atomic.
Status replace_file(const std::filesystem::path& target, const arrow::Buffer& data,
                    bool durable) {
  // The temporary file sits in the target's own directory because a rename cannot cross file
  // systems. For runtime_catalog.parquet and process 4321 the name is
  // ".runtime_catalog.parquet.tmp-4321". Calls for one target within a process share that name, so
  // they must run one after another.
  const std::filesystem::path temp =
      target.parent_path() / std::string(".")
                                 .append(target.filename().string())
                                 .append(".tmp-")
                                 .append(std::to_string(static_cast<long long>(::getpid())));
  // O_TRUNC lets a leftover file of the same name be reused, and O_NOFOLLOW makes the open fail if
  // the name is a symbolic link.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(write_failure(target, errno));
  // The error number comes in by value, so close and unlink cannot overwrite errno before it is
  // reported.
  const auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(write_failure(target, err));
  };
  const uint8_t* bytes = data.data();
  int64_t left = data.size();
  // A write may take only part of the data: with 10000 bytes left and 4096 accepted, the next
  // round offers the remaining 5904. An interrupted call is repeated, and an empty buffer skips
  // the loop.
  while (left > 0) {
    const ssize_t n = ::write(fd, bytes, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    bytes += n;
    left -= n;
  }
  // The data must reach the disk before the rename, or a crash could leave the target name on
  // incomplete contents.
  if (durable && ::fsync(fd) != 0) return abandon(errno);
  // Close can still report a delayed write error. `abandon` is not used here because it would
  // close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(write_failure(target, err));
  }
  // Unflushed, a swap with the old file keeps the new one from being written out at once, as a
  // rename over it would make the file system do; the old bytes go with the temporary name.
  if (!durable &&
      ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    if (::unlink(temp.c_str()) != 0) return fail(write_failure(temp, errno));
    return ok();
  }
  // Reached for every durable write, and also when the exchange fails, for instance because no
  // target exists yet to swap with.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(write_failure(target, err));
  }
  if (!durable) return ok();
  const int dir_fd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return fail(write_failure(target, errno));
  const int synced = ::fsync(dir_fd);
  // Saved before close, which may change errno; it has meaning only when the flush failed.
  const int err = errno;
  ::close(dir_fd);
  if (synced != 0) return fail(write_failure(target, err));
  return ok();
}

}  // namespace

Result<RuntimeCatalog> read_runtime_catalog(const std::filesystem::path& graph_dir) {
  const std::filesystem::path file = graph_dir / kRuntimeCatalogRelativePath;
  struct stat info {};
  // Asking for the file first separates "not there", which is a valid empty catalog, from every
  // later failure, which is an error.
  if (::stat(file.c_str(), &info) != 0) {
    if (errno == ENOENT) return RuntimeCatalog();
    return fail(read_failure(file, errno));
  }
  auto input = arrow::io::ReadableFile::Open(file.string());
  if (!input.ok()) return fail(read_failure(file, input.status().ToString()));
  auto reader = parquet::arrow::OpenFile(*input, arrow::default_memory_pool());
  if (!reader.ok()) return fail(read_failure(file, reader.status().ToString()));
  auto table = (*reader)->ReadTable();
  if (!table.ok()) return fail(read_failure(file, table.status().ToString()));
  // The decoder takes one batch, so columns that were read in several chunks are joined first.
  auto batch = (*table)->CombineChunksToBatch();
  if (!batch.ok()) return fail(read_failure(file, batch.status().ToString()));
  return RuntimeCatalog::from_record_batch(**batch);
}

Status write_runtime_catalog(const std::filesystem::path& graph_dir, const RuntimeCatalog& catalog,
                             bool durable) {
  const std::filesystem::path dir = graph_dir / "topology";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(KwError::system(ec, "failed to create " + dir.string() + ": " + ec.message()));
  const std::filesystem::path file = graph_dir / kRuntimeCatalogRelativePath;
  auto encoded = encode_parquet(*catalog.to_record_batch());
  if (!encoded) return fail(write_failure(file, encoded.error().message()));
  return replace_file(file, **encoded, durable);
}

}  // namespace kw::ir
