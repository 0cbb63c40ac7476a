// The memory every Parquet writer's encoders and pages are made from.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <arrow/memory_pool.h>
#include <arrow/status.h>

namespace parquet {
class WriterProperties;
}  // namespace parquet

namespace kw {

// A pool over `source` (over Arrow's default pool, or what a test put in its place, when
// null), except that a refused allocation is thrown as the Parquet library's status exception
// rather than returned. Some of the library's constructors drop a returned failure (a
// dictionary encoder's hash table among them) and the next insert then writes through a buffer
// that was never made; thrown, the refusal ends the call instead, and the writer's own catch
// turns it back into the out-of-memory status. Only writer properties take this pool: every
// allocation through it is made inside a call of the Parquet library, which catches it.
//
// Over Arrow's default pool (no source of its own and none put in its place) and while some
// `KeptParquetBlocks` lives, the blocks of the sizes encoders ask that writers free are kept, up
// to a bound shared by every such pool, and handed to the next ask of their size instead of
// fresh memory.
class ParquetWriterPool final : public arrow::MemoryPool {
 public:
  explicit ParquetWriterPool(arrow::MemoryPool* source = nullptr) : source_(source) {}

  arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override;
  arrow::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment,
                           uint8_t** ptr) override;
  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override;
  void ReleaseUnused() override;
  int64_t bytes_allocated() const override;
  int64_t max_memory() const override;
  int64_t total_bytes_allocated() const override;
  int64_t num_allocations() const override;
  std::string backend_name() const override;

 private:
  arrow::MemoryPool* source() const;
  bool keeps_blocks() const;
  // The size a kept-size block was allocated with, when this kind of pool handed it out.
  std::optional<int64_t> handed_size(uint8_t* buffer) const;

  arrow::MemoryPool* const source_;
};

// Arrow's default pool, or what a test put in its place: the source of writers whose buffers
// come from a pool of their own over it.
arrow::MemoryPool* parquet_writer_source();

// The pool over Arrow's default pool that writer properties take.
arrow::MemoryPool* parquet_writer_pool();

// While one lives, the writer pools keep the blocks writers free for the next ask of their size;
// when the last one ends, the kept blocks go back to Arrow's default pool, so nothing is held
// past the write that made them.
class KeptParquetBlocks final {
 public:
  KeptParquetBlocks();
  ~KeptParquetBlocks();
  KeptParquetBlocks(const KeptParquetBlocks&) = delete;
  KeptParquetBlocks& operator=(const KeptParquetBlocks&) = delete;
};

// Gives the blocks the writer pools keep back to Arrow's default pool; `ReleaseUnused` of a
// writer pool does it too.
void release_kept_parquet_blocks();

// The library's default writer properties, their memory from `parquet_writer_pool()`.
std::shared_ptr<parquet::WriterProperties> default_parquet_writer_properties();

// Puts `source` in the place of Arrow's default pool behind every writer pool made without a
// source of its own (null puts the default back) and returns what was there: a test refuses
// chosen allocations this way.
arrow::MemoryPool* exchange_parquet_writer_source(arrow::MemoryPool* source);

// The status an exception that left a Parquet call stands for: the status a refused allocation
// was thrown with, out of memory for `std::bad_alloc`, any other failure an I/O error with its
// text.
arrow::Status parquet_exception_status(const std::exception& e);

}  // namespace kw
