// Growing a Parquet file by row groups without decoding what it holds: the stored row groups stay
// byte for byte, the new ones are encoded behind them, and one footer covers both.
#pragma once

#include <arrow/result.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace parquet {
class FileMetaData;
}

namespace kw::storage {

// Where the row data of a Parquet file's bytes ends and its footer begins; none when the bytes
// do not end like a Parquet file.
std::optional<int64_t> parquet_data_end(std::string_view bytes);

// Writes the new row groups to the sink it is given (a whole Parquet file as the writer makes
// it) and answers the writer's metadata.
using RowGroupWriter = std::function<arrow::Result<std::shared_ptr<parquet::FileMetaData>>(
    std::shared_ptr<arrow::io::OutputStream>)>;

// `stored` with the row groups `write` makes appended, or none when either part does not end
// like a Parquet file. The Parquet library may throw on a damaged footer; callers catch.
arrow::Result<std::optional<std::string>> splice_row_groups(std::string_view stored,
                                                            const RowGroupWriter& write);
// The same with the footer of `stored` already parsed (`stored_metadata`, which the splice grows
// by the new row groups): a caller that read it to decide on the splice does not read it twice.
// `expected_bytes` is what the new row groups are expected to take, so their buffer is not grown
// (and copied) on the way there.
arrow::Result<std::optional<std::string>> splice_row_groups(
    std::string_view stored, const RowGroupWriter& write,
    std::shared_ptr<parquet::FileMetaData> stored_metadata, int64_t expected_bytes = 0);

// What a splice written to a descriptor leaves: the combined footer (metadata, length and magic)
// and, when asked for, the new row groups' bytes as they lie in the file.
struct SplicedTail {
  std::shared_ptr<arrow::Buffer> footer;
  std::optional<std::string> part;
};

// The same splice made in the file as it goes: the descriptor already holds the stored file's
// row data (its first `stored_end` bytes), the new row groups are encoded straight behind them
// and the combined footer ends the file, so neither part is ever held whole in memory. The new
// row groups' bytes are copied into `part` only while they stay within `part_copy_limit` bytes
// (none past it). None when the new part does not end like a Parquet file. The descriptor stays
// open; its position is left undefined.
arrow::Result<std::optional<SplicedTail>> splice_row_groups_into(
    int fd, int64_t stored_end, const RowGroupWriter& write,
    std::shared_ptr<parquet::FileMetaData> stored_metadata, uint64_t part_copy_limit = 0);

// An append to a file that holds as many row groups as it may: the leading row groups it keeps
// byte for byte (`groups` of them, whose bytes end at `end`), while the ones behind them are
// decoded and encoded again with the new rows. The trailing row groups merged are the small
// ones appends left, at least half the bound's worth, and then each one no larger than the rows
// merged behind it, so a row is encoded again a few times rather than at every bound the table
// reaches. A kept row group's column and offset indexes must lie before the cut (a writer puts
// them after the last of its row groups), so the row groups written beside the first merged one
// are merged too. None when the whole file is to be written anew: every row group would be
// merged, or the kept ones and the merged rows (cut at `group_rows`) would leave no room for the
// next append.
struct KeptRowGroups {
  int groups = 0;
  int64_t end = 0;
};
std::optional<KeptRowGroups> row_groups_kept_by_merge(const parquet::FileMetaData& stored,
                                                      int64_t new_rows, int max_row_groups,
                                                      int64_t group_rows);

}  // namespace kw::storage
