#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>
#include <parquet/arrow/reader.h>

#include "contract/error.h"

namespace kw::storage {

using BatchList = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// What a look at a table file found. Only a missing file may read as an empty table: a link, a
// FIFO or device, a path through a file, no access or an I/O error is reported, so that a
// damaged table is never mistaken for an empty one and rewritten.
enum class FileProbe : uint8_t { kPresent, kMissing };
Result<FileProbe> probe_file(const std::filesystem::path& path);

// Below this many rows a table's columns are encoded and decoded on the caller's thread: the
// work is smaller than handing it out, and the pool's threads are not started for it.
constexpr int64_t kParallelColumnsFromRows = int64_t{1} << 16;

// An opened Parquet file: the reader and the Arrow schema stored in the file.
struct OpenedParquet {
  std::unique_ptr<parquet::arrow::FileReader> reader;
  std::shared_ptr<arrow::Schema> schema;
};
// Opens the file (never through a link, regular files only) and reads its footer (optionally
// with the page index); page checksums are verified as pages are read. Failures are storage
// errors carrying the I/O or Parquet text; a missing file is one of them. With `in_place`, a
// large file is read on the calling thread too, without pre-buffering on the I/O pool: for a
// reader that is one of several decoding parts of a file side by side.
Result<OpenedParquet> open_parquet(const std::filesystem::path& path, bool with_page_index = false,
                                   bool in_place = false);
// The same, with none for a missing file. The reader's buffers come from `pool` (Arrow's default
// pool when null).
Result<std::optional<OpenedParquet>> open_parquet_if_exists(const std::filesystem::path& path,
                                                            bool with_page_index = false,
                                                            bool in_place = false,
                                                            arrow::MemoryPool* pool = nullptr);

// The same, reading the footer alone whatever the file's size: for a caller that asks only what
// the footer holds (the schema), not the rows.
Result<std::optional<OpenedParquet>> open_parquet_footer_if_exists(
    const std::filesystem::path& path);

// The same for the bytes of a file held in memory, `name` naming it in errors.
Result<OpenedParquet> open_parquet_bytes(const std::shared_ptr<arrow::Buffer>& bytes,
                                         const std::filesystem::path& name);

// A read that yielded another number of rows than the footer counts is a damaged file.
Status check_rows_read(const OpenedParquet& opened, int64_t rows,
                       const std::filesystem::path& path);

// The whole file as exactly one batch of the file's schema. A missing file is one empty batch of
// `fallback`.
Result<BatchList> read_parquet_batches(const std::filesystem::path& path,
                                       const std::shared_ptr<arrow::Schema>& fallback);

// The whole file as `read_parquet_batches` gives it, with one footer read; none when the file is
// missing.
Result<std::optional<BatchList>> read_parquet_batches_if_exists(const std::filesystem::path& path);

// Only the named columns of the whole file, as one batch in the file's column order, kept in
// the decoded-file cache per file and column set (the whole file kept there serves any set
// without a decoding of its own). None when the file lacks one of them; a
// missing file is one empty batch of those columns of `fallback`.
Result<std::optional<BatchList>> read_parquet_columns(const std::filesystem::path& path,
                                                      const std::shared_ptr<arrow::Schema>& fallback,
                                                      const std::vector<std::string>& names);

// The same columns for a caller that keeps only what it derives from them: served from the
// decoded-file cache when it holds them (or the whole file), never added to it, and decoded into
// buffers of `pool`.
Result<std::optional<BatchList>> read_parquet_columns_unkept(
    const std::filesystem::path& path, const std::shared_ptr<arrow::Schema>& fallback,
    const std::vector<std::string>& names, arrow::MemoryPool* pool);

// The named columns of a file (those it lacks left out), a batch of at most a row group at a
// time: each batch goes before the next is decoded, so a caller that keeps only what it derives
// from the rows never holds them whole. Served from the decoded-file cache when it holds the
// whole file, never added to it. A file without rows gives one empty batch; false when the file
// is missing.
using ParquetBatchVisit = std::function<Status(const std::shared_ptr<arrow::RecordBatch>&)>;
Result<bool> visit_parquet_columns(const std::filesystem::path& path,
                                   const std::vector<std::string>& names,
                                   const ParquetBatchVisit& visit);

// Several column sets of one file, each as `read_parquet_columns` gives it, with the footer read
// once for the sets the decoded-file cache does not hold.
Result<std::vector<std::optional<BatchList>>> read_parquet_column_sets(
    const std::filesystem::path& path, const std::shared_ptr<arrow::Schema>& fallback,
    const std::vector<std::vector<std::string>>& sets);

// Whether the file is a regular file small enough to be read in place, on the caller's thread
// and without pre-buffering.
bool reads_in_place(const std::filesystem::path& path);
// `reads_in_place`, and for such a file whether `cached_parquet_batches` holds it, from one look.
struct InPlaceLook {
  bool in_place = false;
  bool decoded = false;
};
InPlaceLook look_in_place(const std::filesystem::path& path);

struct FileIdentity;
// The content identity of a regular file at `path`, not through a link; none when it cannot be
// told. Graph files are replaced by rename, never rewritten in place, so a workspace rollback's
// links, which move only the change time, leave what is kept under it valid.
std::optional<FileIdentity> regular_file_identity(const std::filesystem::path& path);

// The identity of the file as this thread's workspace look found it, else as
// `regular_file_identity` finds it now. For choosing how to read a file only: what is served
// from the decoded-file cache is looked up under the identity the read itself takes.
std::optional<FileIdentity> looked_file_identity(const std::filesystem::path& path);

// The batches `read_parquet_batches` decoded last time for the file as it is now; none when the
// decoded-file cache does not hold them.
std::optional<BatchList> cached_parquet_batches(const std::filesystem::path& path);

// Sorted stems of the "*.parquet" entries of a directory; a missing directory lists nothing, a
// linked or unreadable one is a storage error.
Result<std::vector<std::string>> list_parquet_stems(const std::filesystem::path& dir);

// One batch with zero rows of `schema`.
std::shared_ptr<arrow::RecordBatch> empty_batch(const std::shared_ptr<arrow::Schema>& schema);

// The whole of a file already opened, as `read_parquet_if_exists` decodes it.
Result<std::shared_ptr<arrow::RecordBatch>> read_opened_parquet(
    OpenedParquet& opened, const std::filesystem::path& path);
// Only the leaf columns `leaves` (every column when null) of a file already opened, decoded the
// same way: the batch is those columns of the one the whole read gives. The combined columns
// come from `pool` (Arrow's default pool when null).
Result<std::shared_ptr<arrow::RecordBatch>> read_opened_parquet_leaves(
    OpenedParquet& opened, const std::filesystem::path& path, const std::vector<int>* leaves,
    arrow::MemoryPool* pool = nullptr);

}  // namespace kw::storage
