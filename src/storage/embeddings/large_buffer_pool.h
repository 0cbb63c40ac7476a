// An Arrow memory pool for one large write: buffers of a MiB and more are taken in blocks that
// grow in place and are handed out again once freed, so the row groups of a large file neither
// copy their buffers as they grow nor make the kernel clear fresh pages for each group.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <arrow/memory_pool.h>

#include "runtime/fork_safe_mutex.h"

namespace kw::storage {

class LargeBufferPool final : public arrow::MemoryPool {
 public:
  // Buffers from `kLargeFrom` bytes up to `kBlockBytes` live in blocks of `kBlockBytes`; at most
  // `kept_blocks` free blocks are kept for reuse, the rest go back at once.
  static constexpr int64_t kLargeFrom = int64_t{1} << 20;
  static constexpr int64_t kBlockBytes = int64_t{16} << 20;

  // Mapped pools also keep buffers from `kSmallFrom` bytes below `kLargeFrom` in blocks of
  // `kSmallBlockBytes`, and give each buffer above `kBlockBytes` a mapping of its own: the
  // system allocator would keep those in its arenas once freed.
  static constexpr int64_t kSmallFrom = int64_t{64} << 10;
  static constexpr int64_t kSmallBlockBytes = kLargeFrom;

  // Where the blocks come from: the base pool, or mappings of their own that go back to the
  // system the moment a block is freed beyond the kept ones and when the pool goes, so that a
  // large read leaves nothing behind in the base pool's caches.
  enum class Blocks { kFromBase, kMapped };

  // A pool of one call, or one the whole process shares for good (whose lock a forked child may
  // then meet, so it is fork-safe; one call's pool is never met by a child).
  enum class Holder { kOneCall, kProcess };

  explicit LargeBufferPool(size_t kept_blocks,
                           arrow::MemoryPool* base = arrow::default_memory_pool(),
                           Blocks blocks = Blocks::kFromBase, Holder holder = Holder::kOneCall);
  // Every buffer taken from the pool must have been freed by then.
  ~LargeBufferPool() override;
  LargeBufferPool(const LargeBufferPool&) = delete;
  LargeBufferPool& operator=(const LargeBufferPool&) = delete;

  arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override;
  arrow::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment,
                           uint8_t** ptr) override;
  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override;
  int64_t bytes_allocated() const override;
  int64_t max_memory() const override;
  int64_t total_bytes_allocated() const override;
  int64_t num_allocations() const override;
  std::string backend_name() const override { return "large-buffer"; }

 private:
  // The block size a buffer of `size` bytes lives in; 0 when it comes from the base pool.
  int64_t block_bytes_for(int64_t size, int64_t alignment) const;
  // The size of the block `p` starts, 0 when it is none.
  int64_t block_of(uint8_t* p);
  static bool kept_size(int64_t bytes);
  arrow::Status take_block(int64_t bytes, uint8_t** out);
  void give_back_block(uint8_t* block, int64_t bytes);
  void count_allocation(int64_t size);
  arrow::Status allocate_block(int64_t bytes, uint8_t** out);
  void free_block(uint8_t* block, int64_t bytes);
  std::vector<uint8_t*>& free_blocks(int64_t bytes) {
    return bytes == kBlockBytes ? free_blocks_ : free_small_blocks_;
  }

  arrow::MemoryPool* base_;
  size_t kept_blocks_;
  Blocks source_;
  std::atomic<int64_t> mapped_bytes_ = 0;
  // Fork-safe only in a process pool: each fork-safe lock made is kept until the process ends.
  class Lock final {
   public:
    explicit Lock(Holder holder)
        : process_(holder == Holder::kProcess ? std::make_unique<runtime::ForkSafeMutex>()
                                              : nullptr) {}
    void lock() { process_ ? process_->lock() : own_.lock(); }
    void unlock() { process_ ? process_->unlock() : own_.unlock(); }

   private:
    std::unique_ptr<runtime::ForkSafeMutex> process_;
    std::mutex own_;
  };

  mutable Lock mu_;
  // Every block handed out and not yet freed, with its size.
  std::unordered_map<uint8_t*, int64_t> blocks_;
  std::vector<uint8_t*> free_blocks_;
  std::vector<uint8_t*> free_small_blocks_;
  int64_t peak_ = 0;
  int64_t total_ = 0;
  int64_t allocations_ = 0;
};

}  // namespace kw::storage
