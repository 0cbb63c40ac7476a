/*
 * Adds rows to a Parquet file held in memory and reads a file's footer into a shape. Both append
 * overloads share one helper, which tests the end of the file and then gives the splice a callback
 * that encodes just the new rows. The overload with a shape passes on a footer that
 * parquet_content_shape has already parsed. Standard exceptions are caught at each entry point and
 * become error results, with refused memory kept apart from invalid content.
 */
#include "provenance/provenance_append.h"

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/arrow/writer.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/file_writer.h>
#include <parquet/metadata.h>

#include <cstring>
#include <exception>

#include "contract/arrow_bytes.h"
#include "contract/arrow_status.h"
#include "contract/parquet_writer_pool.h"
#include "storage/catalog/parquet_splice.h"

namespace kw::provenance {
namespace {

// Serves failures of writing and splicing, where anything but refused memory is a storage error
// and not a verdict on the content.
KwError storage_error(const arrow::Status& s) {
  if (refused_memory(s)) return from_arrow(s);
  return KwError::storage(s.message());
}

// What a throw out of the Parquet library means: memory that was refused is the statement's
// resource error, never a fault of the committed file.
KwError thrown_error(const std::exception& e) {
  // Turning the exception back into a status lets one test for refused memory serve thrown and
  // returned failures alike.
  const arrow::Status status = parquet_exception_status(e);
  if (refused_memory(status)) return from_arrow(status);
  return KwError::validation(std::string("invalid provenance parquet: ") + e.what());
}

// The committed bytes with `rows` appended as one row group; a file that does not end like a
// Parquet file is refused with the reason.
Result<std::string> append_row_group(const std::string& committed,
                                     const std::shared_ptr<arrow::Schema>& schema,
                                     const arrow::RecordBatch& rows,
                                     std::shared_ptr<parquet::FileMetaData> metadata) {
  // Twelve bytes hold the least frame of a Parquet file: the leading magic, the footer length and
  // the closing magic, four bytes each. The size test has to come first, because with three bytes
  // the subtraction would wrap around and substr would throw.
  if (committed.size() < 12 || std::string_view(committed).substr(committed.size() - 4) != "PAR1") {
    return fail(KwError::validation("invalid provenance parquet: not a Parquet file"));
  }
  // Refuses a footer length that does not fit the content before any new row is encoded.
  if (!storage::parquet_data_end(committed)) {
    return fail(KwError::validation("invalid provenance parquet: footer size"));
  }
  // Writes the new rows as a complete Parquet file of their own into the sink the splice supplies.
  // The metadata is fetched after Close(), since the footer is final only then.
  const auto write = [&](std::shared_ptr<arrow::io::OutputStream> sink)
      -> arrow::Result<std::shared_ptr<parquet::FileMetaData>> {
    ARROW_ASSIGN_OR_RAISE(auto writer, parquet::arrow::FileWriter::Open(
                                           *schema, arrow::default_memory_pool(), sink,
                                           default_parquet_writer_properties()));
    ARROW_RETURN_NOT_OK(writer->WriteRecordBatch(rows));
    ARROW_RETURN_NOT_OK(writer->Close());
    return writer->metadata();
  };
  auto spliced = metadata ? storage::splice_row_groups(committed, write, std::move(metadata))
                          : storage::splice_row_groups(committed, write);
  if (!spliced.ok()) return fail(storage_error(spliced.status()));
  // A splice can end without an error and still without content. Below, the first star opens the
  // Arrow result and the second the optional inside it.
  if (!*spliced) return fail(KwError::validation("invalid provenance parquet: footer size"));
  return std::move(**spliced);
}

}  // namespace

Result<std::string> append_parquet_row_group(const std::string& committed,
                                             const std::shared_ptr<arrow::Schema>& schema,
                                             const arrow::RecordBatch& rows) {
  // The Parquet library reports footer and schema faults by throwing; none may leave here.
  try {
    return append_row_group(committed, schema, rows, nullptr);
  } catch (const std::exception& e) {
    return fail(thrown_error(e));
  }
}

Result<std::string> append_parquet_row_group(const std::string& committed,
                                             ParquetContentShape& shape,
                                             const std::shared_ptr<arrow::Schema>& schema,
                                             const arrow::RecordBatch& rows) {
  try {
    // The move empties shape.metadata even if the append then fails; the schema and the row group
    // count stay readable.
    return append_row_group(committed, schema, rows, std::move(shape.metadata));
  } catch (const std::exception& e) {
    return fail(thrown_error(e));
  }
}

Result<ParquetContentShape> parquet_content_shape(const std::string& content) {
  try {
    ParquetContentShape shape;
    // The reader borrows the string without copying it, so content has to stay in place during the
    // call.
    shape.metadata = parquet::ReadMetaData(borrowed_buffer_reader(content));
    // This call reports through a status, while ReadMetaData above throws, so both ways of failing
    // are handled here.
    if (auto st = parquet::arrow::FromParquetSchema(
            shape.metadata->schema(), parquet::default_arrow_reader_properties(),
            shape.metadata->key_value_metadata(), &shape.schema);
        !st.ok()) {
      return fail(KwError::validation("invalid provenance parquet: " + st.ToString()));
    }
    shape.row_groups = shape.metadata->num_row_groups();
    return shape;
  } catch (const std::exception& e) {
    return fail(thrown_error(e));
  }
}

}  // namespace kw::provenance
