#include "storage/embeddings/vector_snapshot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/io/memory.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/properties.h>

#include "contract/arrow_status.h"
#include "contract/parquet_writer_pool.h"
#include "runtime/side_thread.h"
#include "relational/parallel.h"
#include "storage/catalog/parquet_io.h"
#include "storage/embeddings/large_buffer_pool.h"
#include "storage/embeddings/one_call_pool.h"
#include "storage/embeddings/ordered_part_hash.h"
#include "storage/project/file_io.h"
#include "storage/records/embedding_generation_manifest.h"
#include "storage/search/build_tree.h"
#include "storage/vectors/vector_blocks.h"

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
    int64_t group_rows, arrow::MemoryPool* encoder_pool) {
  parquet::WriterProperties::Builder props;
  props.memory_pool(encoder_pool);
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
  // The Arrow side of the writer takes the throwing pool too: a refusal it was handed back
  // would be dropped on the way (an empty column in a batch), and the write would fail as a
  // malformed batch instead of as memory it did not get.
  return parquet::arrow::FileWriter::Open(*schema, encoder_pool, std::move(sink), props.build(),
                                          arrow_props.build());
}

// Hashes written bytes on a thread of its own, in the order they were written, so the writer
// waits neither for the hash nor the hash for the disk. A few pieces wait at most: the writer is
// held back rather than the encoded row groups piling up. Without a thread to spare, each piece
// is hashed as it is handed in.
class BackgroundHasher final {
 public:
  explicit BackgroundHasher(Sha256Hasher& hasher) : hasher_(hasher) {
    try {
      thread_ = runtime::SideThread([this]() mutable {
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
  runtime::SideThread thread_;  // last: started once the rest is in place, joined before it goes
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
  const bool in_place = !rows.rows_in_place.empty();
  if ((in_place ? rows.rows_in_place.size() != rows.size() || !rows.values.empty()
                : rows.values.size() != rows.size() * dimension) ||
      rows.updated_at.size() != rows.size()) {
    return search_fail(corrupt(path, "row columns have different lengths"));
  }
  const auto row_values = [&](size_t i) {
    return in_place ? std::span<const float>(rows.rows_in_place[i], dimension)
                    : std::span<const float>(rows.values.data() + i * dimension, dimension);
  };
  // The fast check of every row, values and order, on Arrow's CPU pool a MiB of values at a
  // time; only rows of a failing table are checked one by one below, for the error of the first.
  std::atomic<bool> values_pass = true;
  std::atomic<bool> order_pass = true;
  const size_t piece = std::max<size_t>(1, (size_t{1} << 18) / std::max<uint64_t>(dimension, 1));
  relational::parallel_ranges(rows.size(), piece, [&](size_t begin, size_t end) {
    if (!values_pass.load(std::memory_order_relaxed) ||
        !order_pass.load(std::memory_order_relaxed)) {
      return;
    }
    if (!rows.values_checked && in_place) {
      for (size_t i = begin; i < end; ++i) {
        if (!vector_rows_pass_value_checks(row_values(i), dimension, limits)) {
          values_pass = false;
          break;
        }
      }
    } else if (!rows.values_checked) {
      const std::span<const float> part(rows.values.data() + begin * dimension,
                                        (end - begin) * dimension);
      if (!vector_rows_pass_value_checks(part, dimension, limits)) values_pass = false;
    }
    for (size_t i = std::max<size_t>(begin, 1); i < end; ++i) {
      if (!(rows.uuids[i - 1].bytes() < rows.uuids[i].bytes())) {
        order_pass = false;
        return;
      }
    }
  });
  if (values_pass && order_pass) return {};
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::span<const float> v = row_values(i);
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

namespace {

// The columns of one decoded batch, checked for what a copy out of them relies on.
struct BatchColumns {
  const arrow::FixedSizeBinaryArray* uuid = nullptr;
  const arrow::FloatArray* child = nullptr;
  const arrow::TimestampArray* stamp = nullptr;
  uint64_t first = 0;
};

SearchResult<BatchColumns> batch_columns(const arrow::RecordBatch& batch, uint64_t dimension,
                                         const fs::path& path) {
  BatchColumns out;
  const uint64_t n = static_cast<uint64_t>(batch.num_rows());
  out.uuid = dynamic_cast<const arrow::FixedSizeBinaryArray*>(batch.column(0).get());
  if (!out.uuid) return search_fail(corrupt(path, "column node_uuid has the wrong Arrow type"));
  const auto* list = dynamic_cast<const arrow::FixedSizeListArray*>(batch.column(1).get());
  if (!list) return search_fail(corrupt(path, "column vector has the wrong Arrow type"));
  out.stamp = dynamic_cast<const arrow::TimestampArray*>(batch.column(2).get());
  if (!out.stamp) return search_fail(corrupt(path, "column updated_at has the wrong Arrow type"));
  out.child = dynamic_cast<const arrow::FloatArray*>(list->values().get());
  if (!out.child) return search_fail(corrupt(path, "vector child is not Float32"));
  if (out.uuid->null_count() || list->null_count() || out.child->null_count() ||
      out.stamp->null_count()) {
    return search_fail(corrupt(path, "vector snapshot contains NULL values"));
  }
  if (out.uuid->byte_width() != 16) {
    return search_fail(corrupt(path, "node_uuid is not 16 bytes"));
  }
  out.first = static_cast<uint64_t>(list->value_offset(0));
  if (n > 0 && (out.first > static_cast<uint64_t>(out.child->length()) ||
                n * dimension > static_cast<uint64_t>(out.child->length()) - out.first)) {
    return search_fail(corrupt(path, "vector child length is truncated"));
  }
  return out;
}

// Copies a checked batch's columns whole to `at`: UUIDs, values and stamps lie in their stored
// order.
void copy_batch(const BatchColumns& c, uint64_t n, uint64_t dimension, VectorSnapshotRows& rows,
                size_t at) {
  if (n == 0) return;
  std::memcpy(rows.uuids.data() + at, c.uuid->GetValue(0), 16 * n);
  std::memcpy(rows.values.data() + at * dimension, c.child->raw_values() + c.first,
              sizeof(float) * n * dimension);
  std::memcpy(rows.updated_at.data() + at, c.stamp->raw_values(), sizeof(int64_t) * n);
}

void hash_content(Sha256Hasher& hasher, const VectorSnapshotRows& rows, size_t begin, size_t end,
                  uint64_t dimension) {
  update_embedding_content_digest(
      hasher, std::span<const Uuid>(rows.uuids.data() + begin, end - begin),
      std::span<const float>(rows.values.data() + begin * dimension, (end - begin) * dimension),
      static_cast<uint32_t>(dimension));
}

// A read of the file that failed: damage it found, or memory refused to it, which leaves as
// `std::bad_alloc` for the verb to answer with the statement's resource error.
SearchStorageError read_failure(const fs::path& path, const arrow::Status& status,
                                std::string_view doing) {
  if (refused_memory(status)) throw std::bad_alloc();
  return corrupt(path, std::string(doing) + status.message());
}

// Row groups in file order, one after another, checking each batch as it comes.
SearchResult<VectorSnapshotRows> load_rows_in_order(
    const std::shared_ptr<arrow::io::RandomAccessFile>& file, const fs::path& path,
    const std::shared_ptr<arrow::Schema>& expected, uint64_t dimension,
    const VectorLimits& limits, const VectorProgressCheck& check) {
  std::unique_ptr<parquet::arrow::FileReader> reader;
  std::shared_ptr<arrow::RecordBatchReader> batches;
  try {
    parquet::arrow::FileReaderBuilder builder;
    if (auto s = builder.Open(file); !s.ok()) {
      return search_fail(read_failure(path, s, "open Parquet: "));
    }
    auto built = builder.Build();
    if (!built.ok()) {
      return search_fail(read_failure(path, built.status(), "build Parquet reader: "));
    }
    reader = std::move(*built);
    auto made = reader->GetRecordBatchReader();
    if (!made.ok()) {
      return search_fail(read_failure(path, made.status(), "build Parquet reader: "));
    }
    batches = std::move(*made);
  } catch (const std::bad_alloc&) {
    throw;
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
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      s = arrow::Status::IOError(e.what());
    }
    if (!s.ok()) return search_fail(read_failure(path, s, "read Parquet: "));
    if (!batch) break;
    if (!batch->schema()->Equals(*expected, /*check_metadata=*/true)) {
      return search_fail(corrupt(path, "schema mismatch: expected " + expected->ToString() +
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
    auto columns = batch_columns(*batch, dimension, path);
    if (!columns) return std::unexpected(columns.error());
    if (check) {
      for (uint64_t i = 0; i < n; ++i) {
        if (auto c = check(); !c) return std::unexpected(c.error());
      }
    }
    const size_t had = rows.size();
    rows.uuids.resize(total);
    rows.values.resize(total * dimension);
    rows.updated_at.resize(total);
    copy_batch(*columns, n, dimension, rows, had);
  }
  return rows;
}

// The footer and row-group bounds the side-by-side loaders start from. Nothing when the schema
// is not the expected one, there are fewer than two groups, or the counts pass the limits.
struct SideBySideGroups {
  std::shared_ptr<parquet::FileMetaData> metadata;
  // Group g holds rows starts[g] up to starts[g + 1]; the last is the total.
  std::vector<size_t> starts{0};
  int count = 0;
};

std::optional<SideBySideGroups> side_by_side_groups(
    const std::shared_ptr<arrow::io::RandomAccessFile>& file,
    const std::shared_ptr<arrow::Schema>& expected, uint64_t dimension,
    const VectorLimits& limits, arrow::MemoryPool* pool) {
  auto opened = parquet::ParquetFileReader::Open(file);
  SideBySideGroups groups;
  groups.metadata = opened->metadata();
  auto first = parquet::arrow::FileReader::Make(pool, std::move(opened));
  if (!first.ok()) return std::nullopt;
  std::shared_ptr<arrow::Schema> schema;
  if (!(*first)->GetSchema(&schema).ok() ||
      !schema->Equals(*expected, /*check_metadata=*/true)) {
    return std::nullopt;
  }
  groups.count = groups.metadata->num_row_groups();
  if (groups.count < 2) return std::nullopt;
  // Counts are bounded before the rows are sized.
  uint64_t total = 0;
  for (int g = 0; g < groups.count; ++g) {
    const int64_t n = groups.metadata->RowGroup(g)->num_rows();
    if (n < 0 || static_cast<uint64_t>(n) > limits.stored_vectors - total) return std::nullopt;
    total += static_cast<uint64_t>(n);
    groups.starts.push_back(static_cast<size_t>(total));
  }
  if (!cells_fit(total, dimension, limits.vector_cells)) return std::nullopt;
  return groups;
}

// Every group through `decode` on `threads` of the pool, each outcome handed to `report`; false
// when a group failed or the run could not start. After a failure the rest are skipped.
template <typename Decode, typename Report>
bool decode_groups(int groups, size_t threads, const Decode& decode, const Report& report) {
  std::atomic<bool> all_ok = true;
  auto ran = relational::parallel_for(static_cast<size_t>(groups), threads,
                                      [&](size_t g) -> relational::RelStatus {
                                        const bool ok = all_ok && decode(g);
                                        if (!ok) all_ok = false;
                                        report(g, ok);
                                        return {};
                                      });
  return ran && all_ok;
}

// Row groups decoded side by side on Arrow's CPU pool, each straight into its place in the
// result. Nothing when anything about the file is off: the caller then reads it in order for
// the error that order meets first.
std::optional<VectorSnapshotRows> load_rows_side_by_side(
    const std::shared_ptr<arrow::io::RandomAccessFile>& file,
    const std::shared_ptr<arrow::Schema>& expected, uint64_t dimension,
    const VectorLimits& limits, std::optional<Sha256Digest>* content) {
  try {
    auto layout =
        side_by_side_groups(file, expected, dimension, limits, arrow::default_memory_pool());
    if (!layout) return std::nullopt;
    const std::shared_ptr<parquet::FileMetaData>& metadata = layout->metadata;
    const std::vector<size_t>& starts = layout->starts;
    const int groups = layout->count;
    const uint64_t total = starts.back();
    VectorSnapshotRows rows;
    rows.uuids.resize(total);
    rows.values.resize(total * dimension);
    rows.updated_at.resize(total);
    std::optional<OrderedPartHash> hashing;
    if (content) {
      hashing.emplace(static_cast<size_t>(groups), [&](Sha256Hasher& hasher, size_t g) {
        hash_content(hasher, rows, starts[g], starts[g + 1], dimension);
      });
    }
    const auto decode = [&](size_t g) -> bool {
      try {
        // A reader of its own per group, over the one footer already parsed.
        auto reader = parquet::arrow::FileReader::Make(
            arrow::default_memory_pool(),
            parquet::ParquetFileReader::Open(file, parquet::default_reader_properties(), metadata));
        if (!reader.ok()) return false;
        auto read = (*reader)->ReadRowGroup(static_cast<int>(g));
        if (!read.ok()) return false;
        const std::shared_ptr<arrow::Table> table = std::move(*read);
        if (!table->schema()->Equals(*expected, /*check_metadata=*/true)) return false;
        if (static_cast<uint64_t>(table->num_rows()) != starts[g + 1] - starts[g]) return false;
        arrow::TableBatchReader batches(*table);
        size_t at = starts[g];
        while (true) {
          std::shared_ptr<arrow::RecordBatch> batch;
          if (!batches.ReadNext(&batch).ok()) return false;
          if (!batch) break;
          auto columns = batch_columns(*batch, dimension, fs::path());
          if (!columns) return false;
          const auto n = static_cast<uint64_t>(batch->num_rows());
          copy_batch(*columns, n, dimension, rows, at);
          at += n;
        }
        return at == starts[g + 1];
      } catch (const std::exception&) {
        return false;
      }
    };
    // Half the pool decodes: the content hash and the caller's file hash take longer than the
    // decode and cannot be split, so they get the cores first.
    const auto threads = static_cast<size_t>(
        std::max(1, arrow::internal::GetCpuThreadPool()->GetCapacity() / 2));
    const auto report = [&](size_t g, bool ok) {
      if (hashing) hashing->filled(g, ok);
    };
    if (!decode_groups(groups, threads, decode, report)) return std::nullopt;
    if (hashing) *content = hashing->finish();
    return rows;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The bytes of a row group's column chunks (or of chunk `only`), for dropping its mapped pages
// once they are decoded; only advice, so offsets of a broken footer merely drop less or nothing.
std::pair<uint64_t, uint64_t> row_group_bytes(const parquet::FileMetaData& metadata, int g,
                                              int only = -1) {
  const auto group = metadata.RowGroup(g);
  int64_t begin = std::numeric_limits<int64_t>::max();
  int64_t end = 0;
  for (int c = 0; c < group->num_columns(); ++c) {
    if (only >= 0 && c != only) continue;
    const auto chunk = group->ColumnChunk(c);
    int64_t start = chunk->data_page_offset();
    if (chunk->has_dictionary_page()) start = std::min(start, chunk->dictionary_page_offset());
    begin = std::min(begin, start);
    end = std::max(end, start + chunk->total_compressed_size());
  }
  if (begin < 0 || end <= begin) return {0, 0};
  return {static_cast<uint64_t>(begin), static_cast<uint64_t>(end)};
}

// Where a decoder that has read `done` of a group's `rows` rows may drop the mapped pages of the
// values chunk [begin, end) up to: the values lie in row order at a fixed width, so the share of
// the rows is the share of the bytes; the margin covers the page headers and the levels ahead of
// the values, and a page dropped too early is only read back from the file.
uint64_t values_read_through(std::pair<uint64_t, uint64_t> chunk, uint64_t done, uint64_t rows) {
  constexpr uint64_t kMargin = uint64_t{256} << 10;
  const auto [begin, end] = chunk;
  if (rows == 0 || end <= begin) return begin;
  const uint64_t through =
      begin + static_cast<uint64_t>(static_cast<long double>(end - begin) * done / rows);
  return through > begin + kMargin ? through - kMargin : begin;
}

// Each decoder holds a data page beside its batch; a few keep pace with the two hashes.
constexpr int kMostBlockDecoders = 3;

// Rows of a decoded batch gathered back from the blocks for the content digest straight into the
// bytes it hashes: the digest reads rows in their stored order.
void hash_block_rows(Sha256Hasher& hasher, const VectorBlocks& blocks, size_t begin, size_t end) {
  update_embedding_content_digest(
      hasher, std::span<const Uuid>(blocks.uuids.data() + begin, end - begin),
      static_cast<uint32_t>(blocks.dimension),
      [&blocks, begin](size_t first, size_t count, float* out, size_t stride) {
        gather_vector_rows(blocks, begin + first, count, out, stride);
      });
}

// The content digest of rows that decoders place into the blocks, group by group in any order.
// The digest's one chain of SHA-256 is the slowest step of a load, so it does nothing else: one
// thread gathers the rows placed so far, in stored order, into the digest's bytes in a few small
// buffers, and a second only hashes those buffers. The hash starts with the first placed rows and
// ends soon after the last. No digest comes back when a thread could not start, a group failed,
// or a buffer could not be had: the caller then hashes the blocks on its own thread.
class PlacedRowsHash final {
 public:
  PlacedRowsHash(const VectorBlocks& blocks, const std::vector<size_t>& starts)
      : blocks_(blocks), starts_(starts), placed_(starts.size() - 1, 0) {
    try {
      hashing_ = runtime::SideThread([this]() mutable {
        hash_buffers();
      });
      gathering_ = runtime::SideThread([this]() mutable {
        gather_rows();
      });
    } catch (const std::system_error&) {
      stop();
    }
  }
  ~PlacedRowsHash() { stop(); }
  PlacedRowsHash(const PlacedRowsHash&) = delete;
  PlacedRowsHash& operator=(const PlacedRowsHash&) = delete;

  // The first `rows` rows of group g are in the blocks, their UUIDs too.
  void placed(size_t g, size_t rows) {
    std::lock_guard lock(mu_);
    placed_[g] = rows;
    changed_.notify_all();
  }
  // Nobody reads the digest now: both threads stop.
  void failed() {
    std::lock_guard lock(mu_);
    failed_ = true;
    changed_.notify_all();
  }
  // Waits for both threads; the digest of every row in order, or none (see above).
  std::optional<Sha256Digest> finish() {
    if (gathering_.joinable()) gathering_.join();
    if (hashing_.joinable()) hashing_.join();
    buffers_.clear();
    if (!complete_) return std::nullopt;
    return hasher_.finish();
  }

 private:
  // Buffers of about 1 MiB: the one being hashed stays in cache while the next is gathered.
  static constexpr size_t kBuffers = 3;
  static constexpr size_t kBufferBytes = size_t{1} << 20;

  void stop() {
    failed();
    if (gathering_.joinable()) gathering_.join();
    if (hashing_.joinable()) hashing_.join();
  }

  // A row is its 16 UUID bytes, four floats wide, then its values as little-endian binary32.
  void fill(float* out, size_t first, size_t count, size_t row_floats) const {
    for (size_t r = 0; r < count; ++r) {
      std::memcpy(out + r * row_floats, blocks_.uuids[first + r].bytes().data(), 16);
    }
    gather_vector_rows(blocks_, first, count, out + 4, row_floats);
    if constexpr (std::endian::native == std::endian::big) {
      for (size_t r = 0; r < count; ++r) {
        auto* values = reinterpret_cast<uint32_t*>(out + r * row_floats + 4);
        for (size_t i = 0; i < blocks_.dimension; ++i) values[i] = __builtin_bswap32(values[i]);
      }
    }
  }

  void gather_rows() {
    try {
      const size_t row_floats = 4 + static_cast<size_t>(blocks_.dimension);
      const size_t chunk_rows =
          std::max<size_t>(1, kBufferBytes / (row_floats * sizeof(float)));
      const size_t total = starts_.back();
      buffers_.resize(kBuffers);
      const size_t buffer_rows = std::min(chunk_rows, std::max<size_t>(total, 1));
      for (auto& b : buffers_) b.resize(buffer_rows * row_floats);
      size_t row = 0;
      size_t g = 0;
      size_t next = 0;  // the buffer filled next, in turn
      while (row < total) {
        while (row >= starts_[g + 1]) ++g;
        size_t ready_end = 0;
        {
          std::unique_lock lock(mu_);
          changed_.wait(lock, [&] {
            return failed_ || (starts_[g] + placed_[g] > row && in_use_ < kBuffers);
          });
          if (failed_) return;
          ready_end = starts_[g] + placed_[g];
        }
        const size_t n = std::min(chunk_rows, ready_end - row);
        fill(buffers_[next].data(), row, n, row_floats);
        {
          std::lock_guard lock(mu_);
          ++in_use_;
          queued_.push_back({reinterpret_cast<const uint8_t*>(buffers_[next].data()),
                             n * row_floats * sizeof(float)});
          changed_.notify_all();
        }
        next = (next + 1) % kBuffers;
        row += n;
      }
      std::lock_guard lock(mu_);
      gathered_ = true;
      changed_.notify_all();
    } catch (const std::exception&) {
      failed();
    }
  }

  void hash_buffers() {
    try {
      while (true) {
        std::span<const uint8_t> piece;
        {
          std::unique_lock lock(mu_);
          changed_.wait(lock, [&] { return failed_ || gathered_ || !queued_.empty(); });
          if (failed_) return;
          if (queued_.empty()) {
            complete_ = true;
            return;
          }
          piece = queued_.front();
        }
        hasher_.update(piece);
        std::lock_guard lock(mu_);
        queued_.pop_front();
        --in_use_;
        changed_.notify_all();
      }
    } catch (const std::exception&) {
      failed();
    }
  }

  const VectorBlocks& blocks_;
  const std::vector<size_t>& starts_;
  Sha256Hasher hasher_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<size_t> placed_;  // rows placed of each group, from its first
  // Owned here, not by the gathering thread, so that none goes while it is being hashed.
  std::vector<std::vector<float>> buffers_;
  std::deque<std::span<const uint8_t>> queued_;  // gathered, in order, not yet hashed
  size_t in_use_ = 0;  // buffers queued or being hashed
  bool gathered_ = false;
  bool failed_ = false;
  bool complete_ = false;
  // Last: started once the rest is in place.
  runtime::SideThread hashing_;
  runtime::SideThread gathering_;
};

// Row groups decoded side by side straight into the scoring layout, a batch of rows at a time,
// so nothing but a few batches is held beside the blocks; values are checked as they pass.
// Nothing when anything about the file is off, as for `load_rows_side_by_side`.
std::optional<VectorBlocks> load_blocks_side_by_side(
    const std::shared_ptr<arrow::io::RandomAccessFile>& file,
    const std::shared_ptr<arrow::Schema>& expected, uint64_t dimension,
    const VectorLimits& limits, arrow::MemoryPool* pool, std::optional<Sha256Digest>* content,
    const MappedVectorFile* mapped) {
  // Decoded batches of about 768 KiB of values at 384 dimensions: each decoder holds a few such
  // buffers beside the blocks.
  constexpr int64_t kBatchRows = 512;
  try {
    auto layout = side_by_side_groups(file, expected, dimension, limits, pool);
    if (!layout) return std::nullopt;
    const std::shared_ptr<parquet::FileMetaData>& metadata = layout->metadata;
    const std::vector<size_t>& starts = layout->starts;
    const int groups = layout->count;
    const uint64_t total = starts.back();
    VectorBlocks blocks = sized_vector_blocks(static_cast<size_t>(total), dimension);
    std::vector<uint8_t> normed(blocks.block_count(), 0);
    std::optional<PlacedRowsHash> hashing;
    if (content) hashing.emplace(blocks, starts);
    parquet::ArrowReaderProperties batches_of;
    batches_of.set_batch_size(kBatchRows);
    // Read page by page, not the whole row group ahead.
    batches_of.set_pre_buffer(false);
    // The page readers' own buffers come from the same pool as the batches.
    const parquet::ReaderProperties pages_from(pool);
    const auto decode = [&](size_t g) -> bool {
      try {
        auto reader = parquet::arrow::FileReader::Make(
            pool, parquet::ParquetFileReader::Open(file, pages_from, metadata), batches_of);
        if (!reader.ok()) return false;
        auto batches = (*reader)->GetRecordBatchReader({static_cast<int>(g)});
        if (!batches.ok()) return false;
        size_t at = starts[g];
        const auto values_chunk = row_group_bytes(*metadata, static_cast<int>(g), 1);
        while (true) {
          std::shared_ptr<arrow::RecordBatch> batch;
          if (!(*batches)->ReadNext(&batch).ok()) return false;
          if (!batch) break;
          // The mapped values behind this decoder go as it reads on, so only a little of each
          // group it is on stays resident, not the whole group until its end.
          if (mapped) {
            mapped->release(values_chunk.first,
                            values_read_through(values_chunk, at - starts[g],
                                                starts[g + 1] - starts[g]));
          }
          if (!batch->schema()->Equals(*expected, /*check_metadata=*/true)) return false;
          const auto n = static_cast<uint64_t>(batch->num_rows());
          if (n > starts[g + 1] - at) return false;
          auto columns = batch_columns(*batch, dimension, fs::path());
          if (!columns) return false;
          if (n == 0) continue;
          const float* values = columns->child->raw_values() + columns->first;
          if (!vector_rows_pass_value_checks(std::span<const float>(values, n * dimension),
                                             dimension, limits)) {
            return false;
          }
          std::memcpy(blocks.uuids.data() + at, columns->uuid->GetValue(0), 16 * n);
          place_vector_rows(blocks, at, values, n);
          if (hashing) hashing->placed(g, at + n - starts[g]);
          // The norms of the whole blocks just placed, while their values are at hand.
          const size_t first_block = (at + kVectorBlockRows - 1) / kVectorBlockRows;
          const size_t end_block = std::min((at + n) / kVectorBlockRows,
                                            blocks.size() / kVectorBlockRows);
          if (first_block < end_block) {
            norm_vector_blocks(blocks, first_block, end_block);
            std::fill(normed.begin() + static_cast<std::ptrdiff_t>(first_block),
                      normed.begin() + static_cast<std::ptrdiff_t>(end_block), uint8_t{1});
          }
          at += n;
        }
        if (mapped) {
          const auto [begin, end] = row_group_bytes(*metadata, static_cast<int>(g));
          mapped->release(begin, end);
        }
        return at == starts[g + 1];
      } catch (const std::exception&) {
        return false;
      }
    };
    const auto threads = static_cast<size_t>(std::clamp(
        arrow::internal::GetCpuThreadPool()->GetCapacity() / 2, 1, kMostBlockDecoders));
    const auto report = [&](size_t, bool ok) {
      if (hashing && !ok) hashing->failed();
    };
    if (!decode_groups(groups, threads, decode, report)) return std::nullopt;
    for (size_t i = 1; i < blocks.uuids.size(); ++i) {
      if (!(blocks.uuids[i - 1].bytes() < blocks.uuids[i].bytes())) return std::nullopt;
    }
    if (hashing) {
      *content = hashing->finish();
      // A hash that could not run is taken again from the blocks.
      if (!*content) {
        Sha256Hasher hasher;
        hash_block_rows(hasher, blocks, 0, blocks.size());
        *content = hasher.finish();
      }
    }
    finish_vector_blocks(blocks, normed);
    return blocks;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct OpenedSnapshot {
  fs::path path;
  std::shared_ptr<arrow::io::RandomAccessFile> file;
  std::shared_ptr<arrow::Schema> expected;
};

// Opened before its size is taken, never through a link, never blocking on a FIFO: the size
// checked is that of the file read.
SearchResult<OpenedSnapshot> open_vector_snapshot(
    const fs::path& dir, uint64_t dimension, const VectorLimits& limits,
    arrow::MemoryPool* pool = arrow::default_memory_pool()) {
  const fs::path path = dir / "vectors.parquet";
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
  auto file = arrow::io::ReadableFile::Open(fd->release(), pool);
  if (!file.ok()) return search_fail(read_failure(path, file.status(), ""));
  return OpenedSnapshot{path, *file, *expected};
}

SearchResult<VectorBlocks> load_rows_in_order_as_blocks(const OpenedSnapshot& opened,
                                                        uint64_t dimension,
                                                        const VectorLimits& limits,
                                                        Sha256Digest* content_digest) {
  auto rows = load_rows_in_order(opened.file, opened.path, opened.expected, dimension, limits,
                                 {});
  if (!rows) return std::unexpected(rows.error());
  if (auto valid = validate_stored_vector_rows(*rows, dimension, limits, opened.path); !valid) {
    return std::unexpected(valid.error());
  }
  if (content_digest) {
    *content_digest =
        embedding_content_digest(rows->uuids, rows->values, static_cast<uint32_t>(dimension));
  }
  return block_vector_rows(std::move(*rows), dimension);
}

// The blocks of a file opened (or mapped) and checked, side by side; a file that fails there is
// read again in order from `dir` for the error that order meets first.
SearchResult<VectorBlocks> load_opened_snapshot_blocks(
    const OpenedSnapshot& opened, const MappedVectorFile* mapped, const fs::path& dir,
    uint64_t dimension, const VectorLimits& limits, arrow::MemoryPool* pool,
    Sha256Digest* content_digest) {
  std::optional<Sha256Digest> content;
  auto blocks = load_blocks_side_by_side(opened.file, opened.expected, dimension, limits, pool,
                                         content_digest ? &content : nullptr, mapped);
  if (blocks) {
    if (content_digest) *content_digest = *content;
    return std::move(*blocks);
  }
  // The in-order read meets the file's first fault and reports it as a plain load does. It reads
  // ahead asynchronously, so its buffers come from the default pool, which outlives them.
  auto again = open_vector_snapshot(dir, dimension, limits);
  if (!again) return std::unexpected(again.error());
  return load_rows_in_order_as_blocks(*again, dimension, limits, content_digest);
}

// Buffers of the decoders: what they map goes back to the system with the pool, and the small
// ones come from the system allocator, whose freed pages are returned, rather than from Arrow's
// default pool, which keeps a large read's pages cached in every thread that took part.
OneCallPool::Handle block_reading_pool() {
  return OneCallPool::make(std::make_unique<LargeBufferPool>(
      3 * kMostBlockDecoders, arrow::system_memory_pool(), LargeBufferPool::Blocks::kMapped));
}

}  // namespace

std::optional<MappedVectorFile> MappedVectorFile::map(int fd, uint64_t size) {
  if (size == 0 || size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return std::nullopt;
  // The mapping lives as long as the last buffer sliced from it.
  class Mapping final : public arrow::Buffer {
   public:
    Mapping(const uint8_t* data, int64_t size) : arrow::Buffer(data, size) {}
    ~Mapping() override { ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(size_)); }
  };
  return MappedVectorFile(
      std::make_shared<Mapping>(static_cast<const uint8_t*>(p), static_cast<int64_t>(size)));
}

std::span<const uint8_t> MappedVectorFile::bytes() const {
  return {mapping_->data(), static_cast<size_t>(mapping_->size())};
}

void MappedVectorFile::release(uint64_t begin, uint64_t end) const {
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t size = static_cast<uint64_t>(mapping_->size());
  end = std::min(end, size);
  const uint64_t first = (begin + page - 1) / page * page;
  // The last page may be dropped whole once the range reaches the end of the file.
  const uint64_t last = end == size ? (size + page - 1) / page * page : end / page * page;
  if (last <= first) return;
  ::madvise(const_cast<uint8_t*>(mapping_->data()) + first, last - first, MADV_DONTNEED);
}

Sha256Digest MappedVectorFile::hash() const {
  constexpr size_t kPiece = size_t{1} << 20;
  Sha256Hasher hasher;
  const std::span<const uint8_t> all = bytes();
  for (size_t at = 0; at < all.size(); at += kPiece) {
    const size_t n = std::min(kPiece, all.size() - at);
    hasher.update(all.subspan(at, n));
    release(at, at + n);
  }
  return hasher.finish();
}

SearchResult<VectorBlocks> load_vector_snapshot_blocks(const fs::path& dir, uint64_t dimension,
                                                       const VectorLimits& limits,
                                                       Sha256Digest* content_digest) {
  const OneCallPool::Handle pool = block_reading_pool();
  auto opened = open_vector_snapshot(dir, dimension, limits, pool.get());
  if (!opened) return std::unexpected(opened.error());
  return load_opened_snapshot_blocks(*opened, nullptr, dir, dimension, limits, pool.get(),
                                     content_digest);
}

SearchResult<VectorBlocks> load_vector_snapshot_blocks(const MappedVectorFile& file,
                                                       const fs::path& dir, uint64_t dimension,
                                                       const VectorLimits& limits,
                                                       Sha256Digest* content_digest) {
  const OneCallPool::Handle pool = block_reading_pool();
  // The checks of an opened file, in its order, on the size that was mapped.
  const fs::path path = dir / "vectors.parquet";
  if (file.bytes().size() > limits.vector_parquet_bytes) {
    return search_fail(E::resource_exhausted("vector_parquet_bytes", limits.vector_parquet_bytes));
  }
  auto expected = validate_vector_batch(dimension, limits);
  if (!expected) return std::unexpected(expected.error());
  const OpenedSnapshot opened{path, std::make_shared<arrow::io::BufferReader>(file.buffer()),
                              *expected};
  return load_opened_snapshot_blocks(opened, &file, dir, dimension, limits, pool.get(),
                                     content_digest);
}


SearchResult<VectorSnapshotRows> load_vector_snapshot(const fs::path& dir, uint64_t dimension,
                                                      const VectorLimits& limits,
                                                      const VectorProgressCheck& check,
                                                      Sha256Digest* content_digest) {
  if (auto c = consult(check); !c) return std::unexpected(c.error());
  auto opened = open_vector_snapshot(dir, dimension, limits);
  if (!opened) return std::unexpected(opened.error());
  const fs::path& path = opened->path;
  const auto* file = &opened->file;
  const auto* expected = &opened->expected;
  std::optional<VectorSnapshotRows> rows;
  std::optional<Sha256Digest> content;
  if (!check) {
    rows = load_rows_side_by_side(*file, *expected, dimension, limits,
                                  content_digest ? &content : nullptr);
  }
  if (!rows) {
    content.reset();
    auto in_order = load_rows_in_order(*file, path, *expected, dimension, limits, check);
    if (!in_order) return std::unexpected(in_order.error());
    rows = std::move(*in_order);
  }
  if (auto valid = validate_stored_vector_rows(*rows, dimension, limits, path); !valid) {
    return std::unexpected(valid.error());
  }
  if (content_digest) {
    if (!content) {
      content = embedding_content_digest(rows->uuids, rows->values,
                                         static_cast<uint32_t>(dimension));
    }
    *content_digest = *content;
  }
  return std::move(*rows);
}

namespace {

// A build failure of the writer, except memory it was refused: that one leaves as
// `std::bad_alloc`, which the verb that asked for the write answers with the statement's resource
// error (the search layer's errors have no kind for it, and a build failure would read as a fault
// of the artifact).
SearchStorageError build_failure(const arrow::Status& status, std::string_view doing) {
  if (refused_memory(status)) throw std::bad_alloc();
  return E::build(std::string(doing) + status.message());
}

}  // namespace

SearchResult<fs::path> write_vector_snapshot(const fs::path& dir, const VectorSnapshotView& rows,
                                             uint64_t dimension, const VectorLimits& limits,
                                             const VectorProgressCheck& check,
                                             Sha256Digest* written) {
  // The row groups' buffers (the gathered values, the encoders' pages, the encoded bytes the
  // hash still reads) are handed from one group to the next; a buffer the background hash still
  // holds when the call ends early keeps its pool.
  const OneCallPool::Handle pool = OneCallPool::make(std::make_unique<LargeBufferPool>(
      12 + 6 * parquet_encoding_threads(), parquet_writer_source()));
  const OneCallPool::Handle encoder_pool =
      OneCallPool::make(std::make_unique<ParquetWriterPool>(pool.get()));
  if (auto c = consult(check); !c) return std::unexpected(c.error());
  if (auto valid = validate_stored_vector_rows(rows, dimension, limits, dir); !valid) {
    return std::unexpected(valid.error());
  }
  auto schema = validate_vector_batch(dimension, limits);
  if (!schema) return std::unexpected(schema.error());
  const int64_t n = static_cast<int64_t>(rows.size());
  const auto list_type = (*schema)->field(1)->type();
  const auto stamp_type = (*schema)->field(2)->type();
  // Rows [begin, end) as a batch: UUIDs and times wrapped where they lie; values too when they
  // are in their stored layout, else gathered here, one row group at a time.
  const ParquetRowGroupMaker make =
      [&](int64_t begin, int64_t end) -> arrow::Result<std::shared_ptr<arrow::RecordBatch>> {
    const int64_t count = end - begin;
    const auto d = static_cast<int64_t>(dimension);
    auto uuid_data = arrow::Buffer::Wrap(
        reinterpret_cast<const uint8_t*>(rows.uuids.data() + begin), count * 16);
    std::shared_ptr<arrow::Buffer> value_data;
    if (rows.rows_in_place.empty()) {
      value_data = arrow::Buffer::Wrap(rows.values.data() + begin * d,
                                       static_cast<size_t>(count * d));
    } else {
      const int64_t bytes = count * d * static_cast<int64_t>(sizeof(float));
      ARROW_ASSIGN_OR_RAISE(value_data, arrow::AllocateBuffer(bytes, pool.get()));
      auto* out = reinterpret_cast<float*>(value_data->mutable_data());
      for (int64_t i = 0; i < count; ++i) {
        std::memcpy(out + i * d, rows.rows_in_place[static_cast<size_t>(begin + i)],
                    static_cast<size_t>(d) * sizeof(float));
      }
    }
    auto stamp_data = arrow::Buffer::Wrap(rows.updated_at.data() + begin,
                                          static_cast<size_t>(count));
    auto uuids = std::make_shared<arrow::FixedSizeBinaryArray>(arrow::fixed_size_binary(16), count,
                                                               uuid_data);
    auto values = std::make_shared<arrow::FloatArray>(count * d, value_data);
    auto lists = std::make_shared<arrow::FixedSizeListArray>(list_type, count, values);
    auto stamps = std::make_shared<arrow::TimestampArray>(stamp_type, count, stamp_data);
    auto batch = arrow::RecordBatch::Make(*schema, count, {uuids, lists, stamps});
    ARROW_RETURN_NOT_OK(batch->Validate());
    return batch;
  };
  if (check) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (auto c = check(); !c) return std::unexpected(c.error());
    }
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
  const ParquetPartWriterOpener open = [schema = *schema, group_rows, encoders = encoder_pool.get()](
                                           std::shared_ptr<arrow::io::OutputStream> sink) {
    return open_vector_writer(std::move(sink), schema, group_rows, encoders);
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
      start_writeback(raw_fd, path, static_cast<uint64_t>(at), bytes.size());
      at += static_cast<int64_t>(bytes.size());
    };
    Result<bool> apart = false;
    try {
      apart = write_parquet_made_row_groups_apart(raw_fd, path, *schema, n, group_rows, make, open,
                                                  observe, parquet_encoding_threads(), pool.get());
    } catch (const std::exception& e) {
      if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) throw;
      return search_fail(build_failure(parquet_exception_status(e), "write vector Parquet batch: "));
    }
    if (!apart) {
      if (apart.error().code() == "KW_RESOURCE_LIMIT") throw std::bad_alloc();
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
        return search_fail(build_failure(writer.status(), "create vector Parquet writer: "));
      }
      if (n > 0) {
        auto batch = make(0, n);
        if (!batch.ok()) {
          return search_fail(build_failure(batch.status(), "construct vector record batch: "));
        }
        // As a table, the row group's pages stream to the file instead of being gathered in
        // memory first.
        auto table = arrow::Table::FromRecordBatches(*schema, {*batch});
        if (!table.ok()) {
          return search_fail(build_failure(table.status(), "write vector Parquet batch: "));
        }
        if (auto s = (*writer)->WriteTable(**table, group_rows); !s.ok()) {
          return search_fail(build_failure(s, "write vector Parquet batch: "));
        }
      }
      if (auto c = consult(check); !c) return std::unexpected(c.error());
      if (auto s = (*writer)->Close(); !s.ok()) {
        return search_fail(build_failure(s, "close vector Parquet writer: "));
      }
      if (auto s = sink->Close(); !s.ok()) {
        return search_fail(E::build("close vector Parquet writer: " + s.message()));
      }
    } catch (const std::exception& e) {
      if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) throw;
      return search_fail(build_failure(parquet_exception_status(e), "write vector Parquet batch: "));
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
