// Growing a committed provenance table by one Parquet row group: the committed row groups are
// carried byte for byte and only the new rows are encoded, so a write costs what it adds, not
// what the project has recorded before it.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>
#include <string>

#include "contract/error.h"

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
};
Result<ParquetContentShape> parquet_content_shape(const std::string& content);

}  // namespace kw::provenance
