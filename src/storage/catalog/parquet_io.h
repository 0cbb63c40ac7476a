#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <arrow/io/type_fwd.h>
#include <arrow/result.h>
#include <arrow/type_fwd.h>

#include "contract/error.h"

namespace parquet::arrow {
class FileWriter;
}  // namespace parquet::arrow

namespace kw::storage {

struct FileIdentity;

inline constexpr int64_t kTopologyRowGroupRows = 65536;

// How the row groups of a file are encoded; the file's bytes are the same either way.
enum class RowGroupEncoding {
  kApart,   // several row groups at the same time, each on its own, joined under one footer
  kInTurn,  // one writer, one row group after another (its columns at the same time)
};

// Whether another file is encoded on the same pool while this one is (a load's table and its
// properties): each then encodes fewer row groups at a time, which holds less memory.
enum class FileBeside {
  kNone,
  kAnother,
};

// Writes the batches as one Parquet file with the Arrow schema stored in its metadata, so the
// file reads back with exactly this schema. `row_group_rows` of 0 keeps the writer's default.
// The descriptor is taken over and closed.
Status write_parquet_fd(int fd, const std::filesystem::path& path,
                        const std::shared_ptr<arrow::Schema>& schema,
                        std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                        int64_t row_group_rows,
                        RowGroupEncoding encoding = RowGroupEncoding::kApart,
                        FileBeside beside = FileBeside::kNone);

// Writes to the descriptor the Parquet file `stored` (written by this module with `schema`)
// followed by `batches` as further row groups: the stored row groups are copied byte for byte
// and only the new rows are encoded, so an append costs what it adds. At `max_row_groups` row
// groups the leading ones are still copied, and the small ones behind them are decoded and
// encoded again with the new rows (see `row_groups_kept_by_merge`). False, with nothing written,
// when `stored` has another schema, or it is at the bound and nothing would be kept: the caller
// rewrites the whole table, which packs the row groups again. The descriptor is taken over and
// closed. `stored_status`, when given, is `stored`'s status as the caller just took it: the bytes
// this process wrote under that identity are then taken instead of reading the file again. The
// written file's bytes and its schema are kept for the next steps of the write; its status, taken
// once written, goes to `written_status` when given (none when it could not be taken).
Result<bool> append_parquet_row_groups(const std::filesystem::path& stored, int fd,
                                       const std::filesystem::path& path,
                                       const std::shared_ptr<arrow::Schema>& schema,
                                       std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                                       int max_row_groups,
                                       const struct stat* stored_status = nullptr,
                                       std::optional<struct stat>* written_status = nullptr);

// Opens the writer that one row group of a file is encoded with, as a file of its own on the
// sink. Called on the encoding pool's threads, several at a time.
using ParquetPartWriterOpener =
    std::function<arrow::Result<std::unique_ptr<parquet::arrow::FileWriter>>(
        std::shared_ptr<arrow::io::OutputStream>)>;

// Sees bytes just written, with what keeps them alive (none for static bytes): an observer may
// hold on to `holder` to read the bytes after it returns.
using ParquetBytesObserver =
    std::function<void(std::string_view bytes, const std::shared_ptr<const void>& holder)>;

// Writes the batches to the descriptor (at its position, which must be 0) as one Parquet file of
// `row_group_rows`-row groups, up to `window` of them encoded at the same time on the encoding
// pool, each by a writer from `open`, and joined under one footer. `written`, when given, sees
// every byte in file order. False, with the file emptied again and the descriptor at 0, when the
// rows make fewer than two row groups or the parts cannot be joined: the caller then writes the
// file with one writer (and forgets what `written` saw). The descriptor stays open.
Result<bool> write_parquet_row_groups_apart(
    int fd, const std::filesystem::path& path, const std::shared_ptr<arrow::Schema>& schema,
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches, int64_t row_group_rows,
    const ParquetPartWriterOpener& open, const ParquetBytesObserver& written, size_t window);

// Makes the rows [begin, end) of one row group as a batch of the file's schema; called on the
// encoding pool's threads, several at a time.
using ParquetRowGroupMaker = std::function<arrow::Result<std::shared_ptr<arrow::RecordBatch>>(
    int64_t begin, int64_t end)>;

// As `write_parquet_row_groups_apart` over `rows` rows, each row group's batch made by `make`
// only when that group is encoded: rows gathered from elsewhere are never held whole. The
// bytes are those the whole table written in one batch gives. Each group's encoded bytes are
// held in memory from `pool`.
Result<bool> write_parquet_made_row_groups_apart(
    int fd, const std::filesystem::path& path, const std::shared_ptr<arrow::Schema>& schema,
    int64_t rows, int64_t row_group_rows, const ParquetRowGroupMaker& make,
    const ParquetPartWriterOpener& open, const ParquetBytesObserver& written, size_t window,
    arrow::MemoryPool* pool);

// One batch of a table's rows that is made only where it is read: `make(offset, length)` gives
// its rows [offset, offset + length) under the file's schema. Called on the encoding pool's
// threads, several at a time.
struct MadeBatch {
  int64_t rows = 0;
  std::function<arrow::Result<std::shared_ptr<arrow::RecordBatch>>(int64_t offset,
                                                                   int64_t length)>
      make;
};

// As `write_parquet_fd` over the batches given one after another, each row group's slices made
// only when that group is encoded, so columns the batches derive (ids, repeated values) are
// never held whole: the bytes are those `write_parquet_fd` writes for the made batches. Where
// the row groups cannot be encoded apart, every batch is made whole once and written that way;
// `made` then gets them (it stays empty otherwise). The descriptor is taken over and closed.
Status write_made_parquet_fd(int fd, const std::filesystem::path& path,
                             const std::shared_ptr<arrow::Schema>& schema,
                             std::span<const MadeBatch> batches, int64_t row_group_rows,
                             std::vector<std::shared_ptr<arrow::RecordBatch>>* made,
                             FileBeside beside = FileBeside::kNone);

// How many row groups the encoding pool encodes at once.
size_t parquet_encoding_threads();

// While one lives, the encoding threads keep what a row group's encoding frees for their next
// row group instead of handing it back to the system after each one: a large write then does
// not have the kernel zero every page again. When the last one ends, each encoding thread gives
// back what it kept, so nothing is held past the writes it served.
class HeldEncodingMemory final {
 public:
  HeldEncodingMemory();
  ~HeldEncodingMemory();
  HeldEncodingMemory(const HeldEncodingMemory&) = delete;
  HeldEncodingMemory& operator=(const HeldEncodingMemory&) = delete;
};

// Creates or truncates the file in place and writes it.
Status write_parquet_file(const std::filesystem::path& path,
                          const std::shared_ptr<arrow::Schema>& schema,
                          std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                          int64_t row_group_rows);

// The whole file as one batch of its own stored schema (zero rows when the file has none);
// none only when the file does not exist. Any other failure, a damaged file included, is a
// storage error: a table that cannot be read is never taken for an empty one.
Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> read_parquet_if_exists(
    const std::filesystem::path& path);

// Whether a file written with `schema` reads back with exactly that schema (types, nullability,
// field and schema metadata), the reader's footer checks included. Worked out once per schema
// on a file of no rows in memory.
bool reads_back_as_written(const std::shared_ptr<arrow::Schema>& schema);

// The Arrow schema stored in the file, or null when the file is missing or unreadable.
std::shared_ptr<arrow::Schema> read_parquet_schema(const std::filesystem::path& path);
// After `temp` was renamed over `target` (whose identity is now `target_identity`): the schema
// kept for `temp` now names `target`.
void refile_kept_parquet_schema(const std::filesystem::path& temp,
                                const FileIdentity& target_identity);
// `temp` was deleted: no schema kept for it may stay.
void forget_kept_parquet_schema(const std::filesystem::path& temp);

// Whether anything (a link included) exists at the path; failing to find out (other than "not
// found") is a storage error.
Result<bool> table_file_exists(const std::filesystem::path& path);

}  // namespace kw::storage
