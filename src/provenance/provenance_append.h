// Growing a committed provenance table by one Parquet row group: the committed row groups are
// carried byte for byte and only the new rows are encoded, so a write costs what it adds, not
// what the project has recorded before it.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>
#include <string>

#include "contract/error.h"

namespace parquet {
class FileMetaData;
}

namespace kw::provenance {

// `committed` is the Parquet content of a provenance table written with `schema`; the result is
// one Parquet file holding its row groups followed by `rows` as a new row group. The caller
// guarantees that `rows` follow the committed rows in the table's canonical order.
Result<std::string> append_parquet_row_group(const std::string& committed,
                                             const std::shared_ptr<arrow::Schema>& schema,
                                             const arrow::RecordBatch& rows);

// What a provenance table's Parquet footer says, read without its rows.
struct ParquetContentShape {
  std::shared_ptr<arrow::Schema> schema;
  int row_groups = 0;
  std::shared_ptr<parquet::FileMetaData> metadata;  // the footer as parsed
};
Result<ParquetContentShape> parquet_content_shape(const std::string& content);
// `append_parquet_row_group` for the committed content whose shape was just read; the shape's
// footer is used up by it.
Result<std::string> append_parquet_row_group(const std::string& committed,
                                             ParquetContentShape& shape,
                                             const std::shared_ptr<arrow::Schema>& schema,
                                             const arrow::RecordBatch& rows);

}  // namespace kw::provenance
