// A memory pool made for one call whose buffers may outlive the call: a read-ahead that still
// holds one when an interrupted call returns early, a result handed on to the caller. The call's
// handle counts as one user and every buffer lent as another; the pool goes with the last of
// them, so no buffer is ever freed into a pool that is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <arrow/memory_pool.h>
#include <arrow/status.h>

namespace kw::storage {

class OneCallPool final : public arrow::MemoryPool {
  struct Retire {
    void operator()(OneCallPool* pool) const { pool->release(); }
  };

 public:
  using Handle = std::unique_ptr<OneCallPool, Retire>;

  static Handle make(std::unique_ptr<arrow::MemoryPool> inner) {
    return Handle(new OneCallPool(std::move(inner)));
  }

  arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override {
    users_.fetch_add(1, std::memory_order_relaxed);
    arrow::Status status = inner_->Allocate(size, alignment, out);
    if (!status.ok()) release();
    return status;
  }
  arrow::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment,
                           uint8_t** ptr) override {
    return inner_->Reallocate(old_size, new_size, alignment, ptr);
  }
  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override {
    inner_->Free(buffer, size, alignment);
    release();
  }
  void ReleaseUnused() override { inner_->ReleaseUnused(); }
  int64_t bytes_allocated() const override { return inner_->bytes_allocated(); }
  int64_t max_memory() const override { return inner_->max_memory(); }
  int64_t total_bytes_allocated() const override { return inner_->total_bytes_allocated(); }
  int64_t num_allocations() const override { return inner_->num_allocations(); }
  std::string backend_name() const override { return inner_->backend_name(); }

 private:
  explicit OneCallPool(std::unique_ptr<arrow::MemoryPool> inner) : inner_(std::move(inner)) {}
  ~OneCallPool() override = default;

  void release() {
    if (users_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  std::unique_ptr<arrow::MemoryPool> inner_;
  std::atomic<int64_t> users_{1};
};

}  // namespace kw::storage
