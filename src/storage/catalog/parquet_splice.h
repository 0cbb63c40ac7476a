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

}  // namespace kw::storage
