#include "storage/embeddings/vector_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <limits>
#include <optional>
#include <span>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include "contract/thread_storage.h"
#include "relational/parallel.h"
#include "storage/project/file_io.h"
#include "storage/search/build_tree.h"
#include "storage/topology/parquet_io.h"

namespace kw::storage {

namespace {

using E = SearchStorageError;
namespace fs = std::filesystem;

static_assert(sizeof(Uuid) == 16, "rows hand UUIDs to Arrow as one flat buffer");

SearchResult<void> consult(const VectorProgressCheck& check) {
  if (check) return check();
  return {};
}

bool cells_fit(uint64_t rows, uint64_t d, uint64_t limit) {
  if (d != 0 && rows > std::numeric_limits<uint64_t>::max() / d) return false;
  return rows * d <= limit;
}

// Passes every write to the file and, when given a hasher, through it: the Parquet writer only
// appends, so the hash is the file's.
class HashingOutputStream final : public arrow::io::OutputStream {
 public:
  HashingOutputStream(std::shared_ptr<arrow::io::OutputStream> file, Sha256Hasher* hasher)
      : file_(std::move(file)), hasher_(hasher) {}
  arrow::Status Close() override { return file_->Close(); }
  bool closed() const override { return file_->closed(); }
  arrow::Result<int64_t> Tell() const override { return file_->Tell(); }
  arrow::Status Write(const void* data, int64_t nbytes) override {
    if (hasher_ && nbytes > 0) {
      hasher_->update(std::span<const uint8_t>(static_cast<const uint8_t*>(data),
                                               static_cast<size_t>(nbytes)));
    }
    return file_->Write(data, nbytes);
  }
  arrow::Status Flush() override { return file_->Flush(); }

 private:
  std::shared_ptr<arrow::io::OutputStream> file_;
  Sha256Hasher* hasher_;
};

// Rows per row group: about 8 MiB of values each, so the groups of a large snapshot encode in
// parallel while the ones waiting to be written stay small.
int64_t vector_row_group_rows(uint64_t dimension) {
  constexpr uint64_t kCellsPerGroup = uint64_t{1} << 21;
  return static_cast<int64_t>(
      std::max<uint64_t>(1, kCellsPerGroup / std::max<uint64_t>(dimension, 1)));
}

arrow::Result<std::unique_ptr<parquet::arrow::FileWriter>> open_vector_writer(
    std::shared_ptr<arrow::io::OutputStream> sink, const std::shared_ptr<arrow::Schema>& schema,
    int64_t group_rows) {
  parquet::WriterProperties::Builder props;
  props.compression(parquet::Compression::ZSTD);
  // Vector values are floats of full precision: zstd saves under a tenth of their bytes and
  // costs more time than every other step of the write, and again on every read.
  props.compression("vector.list.item", parquet::Compression::UNCOMPRESSED);
  // Nothing reads value statistics of these columns.
  props.disable_statistics();
  // UUIDs are unique and vector values rarely repeat: a dictionary attempt on them is built
  // and then given up. The one publication time of every row is what a dictionary is for.
  props.disable_dictionary();
  props.enable_dictionary("updated_at");
  // Values handed to the column writer in large runs, and pages of 8 MiB, so that per-call
  // and per-page work stays small beside the bytes.
  props.write_batch_size(1 << 16);
  props.data_pagesize(8 << 20);
  props.max_row_group_length(group_rows);
  parquet::ArrowWriterProperties::Builder arrow_props;
  // The list child keeps its name "item" in the file, so the schema reads back exactly.
  arrow_props.store_schema()->disable_compliant_nested_types();
  return parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), std::move(sink),
                                          props.build(), arrow_props.build());
}

// Hashes written bytes on a thread of its own, in the order they were written, so the writer
// waits neither for the hash nor the hash for the disk. A few pieces wait at most: the writer is
// held back rather than the encoded row groups piling up. Without a thread to spare, each piece
// is hashed as it is handed in.
class BackgroundHasher final {
 public:
  explicit BackgroundHasher(Sha256Hasher& hasher) : hasher_(hasher) {
    try {
      thread_ = std::jthread([this] {
        warm_thread_storage();
        run();
      });
    } catch (const std::system_error&) {
    }
  }
  ~BackgroundHasher() { finish(); }
  BackgroundHasher(const BackgroundHasher&) = delete;
  BackgroundHasher& operator=(const BackgroundHasher&) = delete;

  void add(std::string_view bytes, std::shared_ptr<const void> holder) {
    if (!thread_.joinable()) {
      update(bytes);
      return;
    }
    if (!holder) {
      auto copy = std::make_shared<const std::string>(bytes);
      bytes = *copy;
      holder = std::move(copy);
    }
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return waiting_.size() < kMostWaiting; });
    waiting_.push_back({bytes, std::move(holder)});
    ready_.notify_one();
  }

  // Every piece handed in is hashed when this returns.
  void finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      ready_.notify_one();
    }
    thread_.join();
  }

 private:
  static constexpr size_t kMostWaiting = 8;
  struct Piece {
    std::string_view bytes;
    std::shared_ptr<const void> holder;
  };

  void update(std::string_view bytes) {
    hasher_.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            bytes.size()));
  }

  void run() {
    while (true) {
      Piece piece;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !waiting_.empty() || closed_; });
        if (waiting_.empty()) return;
        piece = std::move(waiting_.front());
        waiting_.pop_front();
        room_.notify_one();
      }
      update(piece.bytes);
    }
  }

  Sha256Hasher& hasher_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Piece> waiting_;
  bool closed_ = false;
  std::jthread thread_;  // last: started once the rest is in place, joined before it goes
};

SearchStorageError corrupt(const fs::path& path, std::string reason) {
  return E::corrupt_primary_vectors(path, std::move(reason));
}

}  // namespace

SearchResult<void> validate_stored_vector_rows(const VectorSnapshotView& rows, uint64_t dimension,
                                               const VectorLimits& limits, const fs::path& path) {
  if (rows.size() > limits.stored_vectors) {
    return search_fail(E::resource_exhausted("stored_vectors", limits.stored_vectors));
  }
  auto schema = validate_vector_batch(dimension, limits);
  if (!schema) return std::unexpected(schema.error());
  if (!cells_fit(rows.size(), dimension, limits.vector_cells)) {
    return search_fail(E::resource_exhausted("vector_cells", limits.vector_cells));
  }
  if (rows.values.size() != rows.size() * dimension || rows.updated_at.size() != rows.size()) {
    return search_fail(corrupt(path, "row columns have different lengths"));
  }
  // The fast check of every row, on Arrow's CPU pool a MiB of values at a time; only rows of a
  // failing table are checked one by one below, for the error of the first.
  std::atomic<bool> values_pass = true;
  const size_t piece = std::max<size_t>(1, (size_t{1} << 18) / std::max<uint64_t>(dimension, 1));
  relational::parallel_ranges(rows.size(), piece, [&](size_t begin, size_t end) {
    if (!values_pass.load(std::memory_order_relaxed)) return;
    const std::span<const float> part(rows.values.data() + begin * dimension,
                                      (end - begin) * dimension);
    if (!vector_rows_pass_value_checks(part, dimension, limits)) values_pass = false;
  });
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::span<const float> v(rows.values.data() + i * dimension, dimension);
    if (auto checked = values_pass ? SearchResult<double>(1.0) : check_vector_values(v, limits);
        !checked) {
      return search_fail(wrap_primary_vector_error(path, checked.error()));
    }
    if (i > 0 && !(rows.uuids[i - 1].bytes() < rows.uuids[i].bytes())) {
      return search_fail(corrupt(path, rows.uuids[i - 1] == rows.uuids[i]
                                           ? "duplicate node_uuid"
                                           : "rows are not sorted by ascending node_uuid"));
    }
  }
  return {};
}

SearchResult<VectorSnapshotRows> load_vector_snapshot(const fs::path& dir, uint64_t dimension,
                                                      const VectorLimits& limits,
                                                      const VectorProgressCheck& check) {
  if (auto c = consult(check); !c) return std::unexpected(c.error());
  const fs::path path = dir / "vectors.parquet";
  // Opened before its size is taken, never through a link, never blocking on a FIFO: the size
  // checked is that of the file read.
  auto fd = open_regular_file(path);
  if (!fd) return search_fail(corrupt(path, fd.error().text));
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) {
    return search_fail(corrupt(path, IoError::from_errno(errno).text));
  }
  if (static_cast<uint64_t>(st.st_size) > limits.vector_parquet_bytes) {
    return search_fail(E::resource_exhausted("vector_parquet_bytes", limits.vector_parquet_bytes));
  }
  auto expected = validate_vector_batch(dimension, limits);
  if (!expected) return std::unexpected(expected.error());
  auto file = arrow::io::ReadableFile::Open(fd->release());
  if (!file.ok()) return search_fail(corrupt(path, file.status().message()));
  std::unique_ptr<parquet::arrow::FileReader> reader;
  std::shared_ptr<arrow::RecordBatchReader> batches;
  try {
    parquet::arrow::FileReaderBuilder builder;
    if (auto s = builder.Open(*file); !s.ok()) {
      return search_fail(corrupt(path, "open Parquet: " + s.message()));
    }
    auto built = builder.Build();
    if (!built.ok()) {
      return search_fail(corrupt(path, "build Parquet reader: " + built.status().message()));
    }
    reader = std::move(*built);
    auto made = reader->GetRecordBatchReader();
    if (!made.ok()) {
      return search_fail(corrupt(path, "build Parquet reader: " + made.status().message()));
    }
    batches = std::move(*made);
  } catch (const std::exception& e) {
    return search_fail(corrupt(path, std::string("open Parquet: ") + e.what()));
  }
  VectorSnapshotRows rows;
  while (true) {
    if (auto c = consult(check); !c) return std::unexpected(c.error());
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status s;
    try {
      s = batches->ReadNext(&batch);
    } catch (const std::exception& e) {
      s = arrow::Status::IOError(e.what());
    }
    if (!s.ok()) return search_fail(corrupt(path, "read Parquet: " + s.message()));
    if (!batch) break;
    if (!batch->schema()->Equals(**expected, /*check_metadata=*/true)) {
      return search_fail(corrupt(path, "schema mismatch: expected " + (*expected)->ToString() +
                                           ", found " + batch->schema()->ToString()));
    }
    const uint64_t n = static_cast<uint64_t>(batch->num_rows());
    const uint64_t total = rows.size() + n;
    if (total > limits.stored_vectors) {
      return search_fail(E::resource_exhausted("stored_vectors", limits.stored_vectors));
    }
    if (!cells_fit(total, dimension, limits.vector_cells)) {
      return search_fail(E::resource_exhausted("vector_cells", limits.vector_cells));
    }
    const auto* uuid = dynamic_cast<const arrow::FixedSizeBinaryArray*>(batch->column(0).get());
    if (!uuid) return search_fail(corrupt(path, "column node_uuid has the wrong Arrow type"));
    const auto* list = dynamic_cast<const arrow::FixedSizeListArray*>(batch->column(1).get());
    if (!list) return search_fail(corrupt(path, "column vector has the wrong Arrow type"));
    const auto* stamp = dynamic_cast<const arrow::TimestampArray*>(batch->column(2).get());
    if (!stamp) return search_fail(corrupt(path, "column updated_at has the wrong Arrow type"));
    const auto* child = dynamic_cast<const arrow::FloatArray*>(list->values().get());
    if (!child) return search_fail(corrupt(path, "vector child is not Float32"));
    if (uuid->null_count() || list->null_count() || child->null_count() || stamp->null_count()) {
      return search_fail(corrupt(path, "vector snapshot contains NULL values"));
    }
    if (uuid->byte_width() != 16) return search_fail(corrupt(path, "node_uuid is not 16 bytes"));
    const uint64_t first = static_cast<uint64_t>(list->value_offset(0));
    if (n > 0 && (first > static_cast<uint64_t>(child->length()) ||
                  n * dimension > static_cast<uint64_t>(child->length()) - first)) {
      return search_fail(corrupt(path, "vector child length is truncated"));
    }
    if (check) {
      for (uint64_t i = 0; i < n; ++i) {
        if (auto c = check(); !c) return std::unexpected(c.error());
      }
    }
    // The batch's columns are copied whole: UUIDs, values and stamps lie in their stored order.
    const size_t had = rows.uuids.size();
    rows.uuids.resize(total);
    if (n > 0) std::memcpy(rows.uuids.data() + had, uuid->GetValue(0), 16 * n);
    const float* v = child->raw_values() + first;
    rows.values.insert(rows.values.end(), v, v + n * dimension);
    const int64_t* stamps = stamp->raw_values();
    rows.updated_at.insert(rows.updated_at.end(), stamps, stamps + n);
  }
  if (auto valid = validate_stored_vector_rows(rows, dimension, limits, path); !valid) {
    return std::unexpected(valid.error());
  }
  return rows;
}

SearchResult<fs::path> write_vector_snapshot(const fs::path& dir, const VectorSnapshotView& rows,
                                             uint64_t dimension, const VectorLimits& limits,
                                             const VectorProgressCheck& check,
                                             Sha256Digest* written) {
  if (auto c = consult(check); !c) return std::unexpected(c.error());
  if (auto valid = validate_stored_vector_rows(rows, dimension, limits, dir); !valid) {
    return std::unexpected(valid.error());
  }
  auto schema = validate_vector_batch(dimension, limits);
  if (!schema) return std::unexpected(schema.error());
  const int64_t n = static_cast<int64_t>(rows.size());
  // The rows are already in their stored layout: the arrays wrap them instead of copying.
  auto uuid_data = arrow::Buffer::Wrap(reinterpret_cast<const uint8_t*>(rows.uuids.data()),
                                       static_cast<int64_t>(rows.uuids.size() * 16));
  auto value_data = arrow::Buffer::Wrap(rows.values.data(), rows.values.size());
  auto stamp_data = arrow::Buffer::Wrap(rows.updated_at.data(), rows.updated_at.size());
  auto uuids = std::make_shared<arrow::FixedSizeBinaryArray>(arrow::fixed_size_binary(16), n,
                                                             uuid_data);
  auto values = std::make_shared<arrow::FloatArray>(static_cast<int64_t>(rows.values.size()),
                                                    value_data);
  auto lists = std::make_shared<arrow::FixedSizeListArray>((*schema)->field(1)->type(), n, values);
  auto stamps = std::make_shared<arrow::TimestampArray>((*schema)->field(2)->type(), n,
                                                        stamp_data);
  if (check) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (auto c = check(); !c) return std::unexpected(c.error());
    }
  }
  auto batch = arrow::RecordBatch::Make(*schema, n, {uuids, lists, stamps});
  if (auto s = batch->ValidateFull(); !s.ok()) {
    return search_fail(E::build("construct vector record batch: " + s.message()));
  }
  const fs::path path = dir / "vectors.parquet";
  if (auto fault = io_fault_point("create", path); !fault) {
    return search_fail(search_io_failure("create vector snapshot", path, fault.error()));
  }
  auto fd = create_or_truncate_file(path);
  if (!fd) return search_fail(search_io_failure("create vector snapshot", path, fd.error()));
  std::optional<Sha256Hasher> hasher;
  if (written) hasher.emplace();
  const int64_t group_rows = vector_row_group_rows(dimension);
  const ParquetPartWriterOpener open = [schema = *schema, group_rows](
                                           std::shared_ptr<arrow::io::OutputStream> sink) {
    return open_vector_writer(std::move(sink), schema, group_rows);
  };
  std::optional<BackgroundHasher> hashing;
  if (n > group_rows) {
    // Row groups encoded at the same time; each part's bytes are handed to the disk as soon
    // as they are written, so the flush below waits for little, and hashed beside the writing
    // and the flush.
    if (hasher) hashing.emplace(*hasher);
    int64_t at = 0;
    const int raw_fd = fd->get();
    const auto observe = [&](std::string_view bytes, const std::shared_ptr<const void>& holder) {
      if (hashing) hashing->add(bytes, holder);
      (void)::sync_file_range(raw_fd, at, static_cast<off64_t>(bytes.size()),
                              SYNC_FILE_RANGE_WRITE);
      at += static_cast<int64_t>(bytes.size());
    };
    Result<bool> apart = false;
    try {
      apart = write_parquet_row_groups_apart(raw_fd, path, *schema, {&batch, 1}, group_rows, open,
                                             observe, parquet_encoding_threads());
    } catch (const std::exception& e) {
      apart = fail(KwError::storage(e.what()));
    }
    if (!apart) {
      return search_fail(E::build("write vector Parquet batch: " + apart.error().message()));
    }
    if (!*apart && hasher) {
      hashing.reset();
      hasher.emplace();
    }
    if (*apart) {
      if (auto c = consult(check); !c) return std::unexpected(c.error());
      if (::close(fd->release()) != 0) {
        return search_fail(E::build(std::string("close vector Parquet writer: ") +
                                    std::strerror(errno)));
      }
    }
  }
  if (fd->valid()) {
    auto file_sink = arrow::io::FileOutputStream::Open(fd->release());
    if (!file_sink.ok()) {
      return search_fail(E::io("create vector snapshot", path, file_sink.status().message()));
    }
    auto sink = std::make_shared<HashingOutputStream>(*file_sink, hasher ? &*hasher : nullptr);
    try {
      auto writer = open(sink);
      if (!writer.ok()) {
        return search_fail(E::build("create vector Parquet writer: " + writer.status().message()));
      }
      if (n > 0) {
        // As a table, the row group's pages stream to the file instead of being gathered in
        // memory first.
        auto table = arrow::Table::FromRecordBatches(*schema, {batch});
        if (!table.ok()) {
          return search_fail(E::build("write vector Parquet batch: " + table.status().message()));
        }
        if (auto s = (*writer)->WriteTable(**table, group_rows); !s.ok()) {
          return search_fail(E::build("write vector Parquet batch: " + s.message()));
        }
      }
      if (auto c = consult(check); !c) return std::unexpected(c.error());
      if (auto s = (*writer)->Close(); !s.ok()) {
        return search_fail(E::build("close vector Parquet writer: " + s.message()));
      }
      if (auto s = sink->Close(); !s.ok()) {
        return search_fail(E::build("close vector Parquet writer: " + s.message()));
      }
    } catch (const std::exception& e) {
      return search_fail(E::build(std::string("write vector Parquet batch: ") + e.what()));
    }
  }
  if (auto fault = io_fault_point("fsync", path); !fault) {
    return search_fail(search_io_failure("sync vector snapshot", path, fault.error()));
  }
  if (auto synced = sync_vector_snapshot(path); !synced) return std::unexpected(synced.error());
  if (hashing) hashing->finish();
  if (hasher) *written = hasher->finish();
  auto st = stat_no_follow(path);
  if (!st) return search_fail(search_io_failure("inspect vector snapshot", path, st.error()));
  if (static_cast<uint64_t>(st->st_size) > limits.vector_parquet_bytes) {
    return search_fail(E::resource_exhausted("vector_parquet_bytes", limits.vector_parquet_bytes));
  }
  return path;
}

}  // namespace kw::storage
