#include "contract/parquet_writer_pool.h"

#include <atomic>
#include <new>

#include <parquet/exception.h>
#include <parquet/properties.h>

namespace kw {

namespace {

std::atomic<arrow::MemoryPool*> default_source{nullptr};

void thrown_if_refused(arrow::Status status) {
  if (!status.ok()) throw parquet::ParquetStatusException(std::move(status));
}

}  // namespace

arrow::MemoryPool* ParquetWriterPool::source() const {
  return source_ != nullptr ? source_ : parquet_writer_source();
}

arrow::MemoryPool* parquet_writer_source() {
  arrow::MemoryPool* const chosen = default_source.load(std::memory_order_acquire);
  return chosen != nullptr ? chosen : arrow::default_memory_pool();
}

arrow::Status ParquetWriterPool::Allocate(int64_t size, int64_t alignment, uint8_t** out) {
  thrown_if_refused(source()->Allocate(size, alignment, out));
  return arrow::Status::OK();
}

arrow::Status ParquetWriterPool::Reallocate(int64_t old_size, int64_t new_size,
                                            int64_t alignment, uint8_t** ptr) {
  thrown_if_refused(source()->Reallocate(old_size, new_size, alignment, ptr));
  return arrow::Status::OK();
}

void ParquetWriterPool::Free(uint8_t* buffer, int64_t size, int64_t alignment) {
  source()->Free(buffer, size, alignment);
}

void ParquetWriterPool::ReleaseUnused() { source()->ReleaseUnused(); }
int64_t ParquetWriterPool::bytes_allocated() const { return source()->bytes_allocated(); }
int64_t ParquetWriterPool::max_memory() const { return source()->max_memory(); }
int64_t ParquetWriterPool::total_bytes_allocated() const {
  return source()->total_bytes_allocated();
}
int64_t ParquetWriterPool::num_allocations() const { return source()->num_allocations(); }
std::string ParquetWriterPool::backend_name() const { return source()->backend_name(); }

arrow::MemoryPool* parquet_writer_pool() {
  // Never destroyed: a writer still running at process exit may still allocate.
  static ParquetWriterPool* const pool = std::make_unique<ParquetWriterPool>().release();
  return pool;
}

std::shared_ptr<parquet::WriterProperties> default_parquet_writer_properties() {
  static const std::shared_ptr<parquet::WriterProperties> properties =
      parquet::WriterProperties::Builder().memory_pool(parquet_writer_pool())->build();
  return properties;
}

arrow::MemoryPool* exchange_parquet_writer_source(arrow::MemoryPool* source) {
  return default_source.exchange(source, std::memory_order_acq_rel);
}

arrow::Status parquet_exception_status(const std::exception& e) {
  if (const auto* thrown = dynamic_cast<const parquet::ParquetStatusException*>(&e)) {
    return thrown->status();
  }
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
    return arrow::Status::OutOfMemory(e.what());
  }
  return arrow::Status::IOError(e.what());
}

}  // namespace kw
