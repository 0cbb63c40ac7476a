#include "provenance/provenance_append.h"

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/file_writer.h>
#include <parquet/metadata.h>

#include <cstring>
#include <exception>

#include "contract/arrow_bytes.h"

namespace kw::provenance {
namespace {

constexpr int64_t kTrailer = 8;  // footer length (4 bytes, little endian) and "PAR1"

KwError storage_error(const arrow::Status& s) { return KwError::storage(s.message()); }

// The Parquet writer records every page position as it finds it on its sink, so a sink that
// reports positions from `base` makes the new row group's footer entries valid at the place where
// its bytes are put in the combined file. The writer insists on starting a file at position 0, so
// the shift begins with the first byte written (its leading magic).
class OffsetSink final : public arrow::io::OutputStream {
 public:
  OffsetSink(std::shared_ptr<arrow::io::BufferOutputStream> inner, int64_t base)
      : inner_(std::move(inner)), base_(base) {}
  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }
  arrow::Result<int64_t> Tell() const override {
    ARROW_ASSIGN_OR_RAISE(const int64_t at, inner_->Tell());
    return at == 0 ? 0 : base_ + at;
  }
  arrow::Status Write(const void* data, int64_t nbytes) override {
    return inner_->Write(data, nbytes);
  }
  using arrow::io::OutputStream::Write;

 private:
  std::shared_ptr<arrow::io::BufferOutputStream> inner_;
  int64_t base_;
  bool closed_ = false;
};

// Where the row data of a Parquet file ends and its footer begins.
Result<int64_t> footer_start(std::string_view file) {
  const auto size = static_cast<int64_t>(file.size());
  if (size < 4 + kTrailer || file.substr(file.size() - 4) != "PAR1") {
    return fail(KwError::validation("invalid provenance parquet: not a Parquet file"));
  }
  uint32_t footer = 0;
  std::memcpy(&footer, file.data() + size - kTrailer, sizeof footer);  // little endian host
  const int64_t start = size - kTrailer - static_cast<int64_t>(footer);
  if (start < 4) return fail(KwError::validation("invalid provenance parquet: footer size"));
  return start;
}

Result<std::string> append_row_group(const std::string& committed,
                                     const std::shared_ptr<arrow::Schema>& schema,
                                     const arrow::RecordBatch& rows) {
  KW_ASSIGN_OR_RETURN(const int64_t data_end, footer_start(committed));
  std::shared_ptr<parquet::FileMetaData> combined = parquet::ReadMetaData(borrowed_buffer_reader(committed));

  auto scratch = arrow::io::BufferOutputStream::Create();
  if (!scratch.ok()) return fail(storage_error(scratch.status()));
  auto sink = std::make_shared<OffsetSink>(*scratch, data_end);
  auto writer = parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), sink);
  if (!writer.ok()) return fail(storage_error(writer.status()));
  if (auto st = (*writer)->WriteRecordBatch(rows); !st.ok()) return fail(storage_error(st));
  if (auto st = (*writer)->Close(); !st.ok()) return fail(storage_error(st));
  auto appended = (*scratch)->Finish();
  if (!appended.ok()) return fail(storage_error(appended.status()));
  const std::string part_bytes = (*appended)->ToString();
  KW_ASSIGN_OR_RETURN(const int64_t part_end, footer_start(part_bytes));
  combined->AppendRowGroups(*(*writer)->metadata());

  // The new part's leading "PAR1" stays between the two runs of row groups; readers go by the
  // footer's positions only.
  auto out = arrow::io::BufferOutputStream::Create(
      static_cast<int64_t>(committed.size() + part_bytes.size()));
  if (!out.ok()) return fail(storage_error(out.status()));
  if (auto st = (*out)->Write(committed.data(), data_end); !st.ok()) return fail(storage_error(st));
  if (auto st = (*out)->Write(part_bytes.data(), part_end); !st.ok()) {
    return fail(storage_error(st));
  }
  parquet::WriteFileMetaData(*combined, out->get());
  auto file = (*out)->Finish();
  if (!file.ok()) return fail(storage_error(file.status()));
  return (*file)->ToString();
}

}  // namespace

Result<std::string> append_parquet_row_group(const std::string& committed,
                                             const std::shared_ptr<arrow::Schema>& schema,
                                             const arrow::RecordBatch& rows) {
  // The Parquet library reports footer and schema faults by throwing; none may leave here.
  try {
    return append_row_group(committed, schema, rows);
  } catch (const std::exception& e) {
    return fail(KwError::validation(std::string("invalid provenance parquet: ") + e.what()));
  }
}

Result<ParquetContentShape> parquet_content_shape(const std::string& content) {
  try {
    auto reader = parquet::arrow::OpenFile(borrowed_buffer_reader(content), arrow::default_memory_pool());
    if (!reader.ok()) {
      return fail(KwError::validation("invalid provenance parquet: " + reader.status().ToString()));
    }
    ParquetContentShape shape;
    if (auto st = (*reader)->GetSchema(&shape.schema); !st.ok()) {
      return fail(KwError::validation("invalid provenance parquet: " + st.ToString()));
    }
    shape.row_groups = (*reader)->num_row_groups();
    return shape;
  } catch (const std::exception& e) {
    return fail(KwError::validation(std::string("invalid provenance parquet: ") + e.what()));
  }
}

}  // namespace kw::provenance
