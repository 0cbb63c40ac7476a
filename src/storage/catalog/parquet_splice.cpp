#include "storage/catalog/parquet_splice.h"

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <parquet/file_reader.h>
#include <parquet/file_writer.h>
#include <parquet/metadata.h>

#include <algorithm>
#include <cstring>

#include "contract/arrow_bytes.h"

namespace kw::storage {
namespace {

constexpr int64_t kTrailer = 8;  // footer length (4 bytes, little endian) and "PAR1"

// The writer records every page position as its sink reports it; reporting positions from
// `base` makes the new row groups' footer entries valid where their bytes land behind the
// stored ones. The writer starts every file at position 0 with its magic, which the shift
// covers.
class ShiftedSink final : public arrow::io::OutputStream {
 public:
  ShiftedSink(std::shared_ptr<arrow::io::BufferOutputStream> inner, int64_t base)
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

}  // namespace

std::optional<int64_t> parquet_data_end(std::string_view bytes) {
  const auto size = static_cast<int64_t>(bytes.size());
  if (size < 4 + kTrailer || bytes.substr(bytes.size() - 4) != "PAR1") return std::nullopt;
  uint32_t footer = 0;
  std::memcpy(&footer, bytes.data() + size - kTrailer, sizeof footer);  // little-endian host
  const int64_t start = size - kTrailer - static_cast<int64_t>(footer);
  if (start < 4) return std::nullopt;
  return start;
}

arrow::Result<std::optional<std::string>> splice_row_groups(std::string_view stored,
                                                            const RowGroupWriter& write) {
  if (!parquet_data_end(stored)) return std::optional<std::string>{};
  return splice_row_groups(stored, write, parquet::ReadMetaData(borrowed_buffer_reader(stored)));
}

arrow::Result<std::optional<std::string>> splice_row_groups(
    std::string_view stored, const RowGroupWriter& write,
    std::shared_ptr<parquet::FileMetaData> stored_metadata, int64_t expected_bytes) {
  using Out = std::optional<std::string>;
  const auto stored_end = parquet_data_end(stored);
  if (!stored_end) return Out{};
  std::shared_ptr<parquet::FileMetaData> combined = std::move(stored_metadata);
  ARROW_ASSIGN_OR_RAISE(auto scratch,
                        arrow::io::BufferOutputStream::Create(std::max<int64_t>(expected_bytes, 4096)));
  ARROW_ASSIGN_OR_RAISE(auto written, write(std::make_shared<ShiftedSink>(scratch, *stored_end)));
  ARROW_ASSIGN_OR_RAISE(auto part, scratch->Finish());
  const std::string_view part_bytes(reinterpret_cast<const char*>(part->data()),
                                    static_cast<size_t>(part->size()));
  const auto part_end = parquet_data_end(part_bytes);
  if (!part_end) return Out{};
  combined->AppendRowGroups(*written);

  // The new part's leading magic stays between the two runs of row groups; readers go by the
  // footer's positions only. The file is laid out once, in the text it is returned as: a
  // buffer copied into it would hold the whole table a second time.
  ARROW_ASSIGN_OR_RAISE(auto footer_sink, arrow::io::BufferOutputStream::Create());
  parquet::WriteFileMetaData(*combined, footer_sink.get());
  ARROW_ASSIGN_OR_RAISE(auto footer, footer_sink->Finish());
  std::string file;
  file.reserve(static_cast<size_t>(*stored_end + *part_end + footer->size()));
  file.append(stored.data(), static_cast<size_t>(*stored_end));
  file.append(part_bytes.data(), static_cast<size_t>(*part_end));
  file.append(reinterpret_cast<const char*>(footer->data()), static_cast<size_t>(footer->size()));
  return Out{std::move(file)};
}

}  // namespace kw::storage
