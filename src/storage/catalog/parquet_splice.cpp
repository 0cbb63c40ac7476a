#include "storage/catalog/parquet_splice.h"

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <parquet/file_reader.h>
#include <parquet/file_writer.h>
#include <parquet/metadata.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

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

// The new row groups written to a descriptor from `base` on, positions reported as
// `ShiftedSink` reports them. Writes are gathered into a buffer of a megabyte, so the encoder's
// small writes cost no system call each.
class DescriptorSink final : public arrow::io::OutputStream {
 public:
  DescriptorSink(int fd, int64_t base, uint64_t copy_limit)
      : fd_(fd), base_(base), copy_limit_(copy_limit) {
    if (copy_limit_ > 0) copy_.emplace();
  }
  arrow::Status Close() override {
    ARROW_RETURN_NOT_OK(Flush());
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }
  arrow::Result<int64_t> Tell() const override { return at_ == 0 ? 0 : base_ + at_; }
  arrow::Status Write(const void* data, int64_t nbytes) override {
    const auto* bytes = static_cast<const char*>(data);
    const auto size = static_cast<size_t>(nbytes);
    if (copy_) {
      if (copy_->size() + size > copy_limit_) {
        copy_.reset();
      } else {
        copy_->append(bytes, size);
      }
    }
    // The last eight bytes written: the part's footer length and magic once it is closed.
    for (size_t i = size > kTail ? size - kTail : 0; i < size; ++i) {
      std::memmove(trailer_, trailer_ + 1, kTail - 1);
      trailer_[kTail - 1] = bytes[i];
    }
    at_ += nbytes;
    buffer_.append(bytes, size);
    if (buffer_.size() >= kBuffered) return Flush();
    return arrow::Status::OK();
  }
  using arrow::io::OutputStream::Write;
  arrow::Status Flush() override {
    std::string_view pending(buffer_);
    int64_t offset = base_ + at_ - static_cast<int64_t>(pending.size());
    while (!pending.empty()) {
      const ssize_t written = ::pwrite(fd_, pending.data(), pending.size(), offset);
      if (written < 0) {
        if (errno == EINTR) continue;
        return arrow::Status::IOError("cannot write the new row groups: ", std::strerror(errno));
      }
      pending.remove_prefix(static_cast<size_t>(written));
      offset += written;
    }
    buffer_.clear();
    return arrow::Status::OK();
  }

  int64_t length() const { return at_; }
  std::string_view trailer() const { return {trailer_, kTail}; }
  std::optional<std::string> take_copy() { return std::move(copy_); }

 private:
  static constexpr size_t kBuffered = size_t{1} << 20;
  static constexpr size_t kTail = 8;
  int fd_;
  int64_t base_;
  int64_t at_ = 0;
  uint64_t copy_limit_;
  std::optional<std::string> copy_;
  std::string buffer_;
  char trailer_[kTail] = {};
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

arrow::Result<std::optional<SplicedTail>> splice_row_groups_into(
    int fd, int64_t stored_end, const RowGroupWriter& write,
    std::shared_ptr<parquet::FileMetaData> stored_metadata, uint64_t part_copy_limit) {
  using Out = std::optional<SplicedTail>;
  auto sink = std::make_shared<DescriptorSink>(fd, stored_end, part_copy_limit);
  ARROW_ASSIGN_OR_RAISE(auto written, write(sink));
  ARROW_RETURN_NOT_OK(sink->Flush());
  // As `parquet_data_end` reads a whole part: its footer length and magic end it.
  const std::string_view trailer = sink->trailer();
  if (sink->length() < 4 + kTrailer || trailer.substr(4) != "PAR1") return Out{};
  uint32_t part_footer = 0;
  std::memcpy(&part_footer, trailer.data(), sizeof part_footer);  // little-endian host
  const int64_t part_end = sink->length() - kTrailer - static_cast<int64_t>(part_footer);
  if (part_end < 4) return Out{};
  std::shared_ptr<parquet::FileMetaData> combined = std::move(stored_metadata);
  combined->AppendRowGroups(*written);
  // The combined footer takes the place of the part's own, as in the splice made in memory.
  ARROW_ASSIGN_OR_RAISE(auto footer_sink, arrow::io::BufferOutputStream::Create());
  parquet::WriteFileMetaData(*combined, footer_sink.get());
  ARROW_ASSIGN_OR_RAISE(auto footer, footer_sink->Finish());
  std::string_view pending(reinterpret_cast<const char*>(footer->data()),
                           static_cast<size_t>(footer->size()));
  int64_t offset = stored_end + part_end;
  while (!pending.empty()) {
    const ssize_t put = ::pwrite(fd, pending.data(), pending.size(), offset);
    if (put < 0) {
      if (errno == EINTR) continue;
      return arrow::Status::IOError("cannot write the combined footer: ", std::strerror(errno));
    }
    pending.remove_prefix(static_cast<size_t>(put));
    offset += put;
  }
  if (::ftruncate(fd, offset) != 0) {
    return arrow::Status::IOError("cannot end the appended file: ", std::strerror(errno));
  }
  SplicedTail out{std::move(footer), sink->take_copy()};
  if (out.part) out.part->resize(static_cast<size_t>(part_end));
  return Out{std::move(out)};
}

namespace {

// Where row group `g`'s first page begins.
int64_t row_group_begins(const parquet::FileMetaData& stored, int g) {
  const auto group = stored.RowGroup(g);
  int64_t begins = std::numeric_limits<int64_t>::max();
  for (int c = 0; c < group->num_columns(); ++c) {
    const auto chunk = group->ColumnChunk(c);
    int64_t at = chunk->data_page_offset();
    if (chunk->has_dictionary_page() && chunk->dictionary_page_offset() > 0) {
      at = std::min(at, chunk->dictionary_page_offset());
    }
    begins = std::min(begins, at);
  }
  return group->num_columns() == 0 ? -1 : begins;
}

// Where the column and offset indexes of row group `g` end; 0 when it has none. A writer puts
// the indexes of all its row groups after the last of them, so those of a group it wrote beside
// later ones lie past their pages.
int64_t row_group_indexes_end(const parquet::FileMetaData& stored, int g) {
  const auto group = stored.RowGroup(g);
  int64_t end = 0;
  for (int c = 0; c < group->num_columns(); ++c) {
    const auto chunk = group->ColumnChunk(c);
    for (const auto& index : {chunk->GetColumnIndexLocation(), chunk->GetOffsetIndexLocation()}) {
      if (index) end = std::max(end, index->offset + index->length);
    }
  }
  return end;
}

}  // namespace

std::optional<KeptRowGroups> row_groups_kept_by_merge(const parquet::FileMetaData& stored,
                                                      int64_t new_rows, int max_row_groups,
                                                      int64_t group_rows) {
  const int count = stored.num_row_groups();
  int kept = count;
  int64_t merged = new_rows;
  while (kept > 0) {
    const int64_t rows = stored.RowGroup(kept - 1)->num_rows();
    if (rows >= group_rows) break;
    if (rows > merged && count - kept >= max_row_groups / 2) break;
    merged += rows;
    --kept;
  }
  const auto leaves_room = [&] {
    const int64_t made = group_rows > 0 ? (merged + group_rows - 1) / group_rows : 1;
    return kept > 0 && kept + made + 1 < max_row_groups;
  };
  if (kept == count || !leaves_room()) return std::nullopt;
  // The file is cut where the first merged row group begins, and the kept row groups' footer
  // entries keep their index positions: a kept group whose indexes lie past the cut is merged
  // too, or its positions would point into the new rows' pages.
  int64_t begins = row_group_begins(stored, kept);
  while (kept > 0) {
    int64_t indexes_end = 0;
    for (int g = 0; g < kept; ++g) {
      indexes_end = std::max(indexes_end, row_group_indexes_end(stored, g));
    }
    if (indexes_end <= begins) break;
    --kept;
    merged += stored.RowGroup(kept)->num_rows();
    begins = row_group_begins(stored, kept);
  }
  if (!leaves_room() || begins < 4) return std::nullopt;
  return KeptRowGroups{kept, begins};
}

}  // namespace kw::storage
