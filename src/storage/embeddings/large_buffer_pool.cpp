/*
 * Requests are sorted by size and alignment into whole blocks or passed straight to the base pool.
 * A map from start address to block size records which buffers are blocks, so growing and freeing
 * go by the address and not by the size the caller passes. Freed blocks of the two kept sizes wait
 * in free lists for the next request. One lock guards map, lists and counters, but is released
 * while memory is obtained or returned.
 */
#include "storage/embeddings/large_buffer_pool.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <sys/mman.h>

namespace kw::storage {

namespace {

// Blocks are aligned for any alignment Arrow asks for.
constexpr int64_t kBlockAlignment = 4096;

}  // namespace

LargeBufferPool::LargeBufferPool(size_t kept_blocks, arrow::MemoryPool* base, Blocks blocks,
                                 Holder holder)
    : base_(base), kept_blocks_(kept_blocks), source_(blocks), mu_(holder) {}

LargeBufferPool::~LargeBufferPool() {
  // Only the kept blocks are returned here; a block still handed out is in neither list.
  for (uint8_t* block : free_blocks_) free_block(block, kBlockBytes);
  for (uint8_t* block : free_small_blocks_) free_block(block, kSmallBlockBytes);
}

int64_t LargeBufferPool::block_bytes_for(int64_t size, int64_t alignment) const {
  // Blocks promise no more than this alignment, so stricter requests go to the base pool.
  if (alignment > kBlockAlignment) return 0;
  if (size > kBlockBytes) {
    // A mapping of its own, never kept.
    if (source_ != Blocks::kMapped ||
        size > std::numeric_limits<int64_t>::max() - kBlockAlignment) {
      return 0;
    }
    // Rounded up to whole 4096-byte units: 20 MiB and one byte becomes 20975616 bytes, 5121 units.
    // The check above keeps the addition from overflowing.
    return (size + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment;
  }
  if (size >= kLargeFrom) return kBlockBytes;
  if (source_ == Blocks::kMapped && size >= kSmallFrom) return kSmallBlockBytes;
  return 0;
}

bool LargeBufferPool::kept_size(int64_t bytes) {
  // Mappings made for larger buffers always exceed `kBlockBytes`, so they can't be mistaken for a
  // kept size.
  return bytes == kBlockBytes || bytes == kSmallBlockBytes;
}

arrow::Status LargeBufferPool::allocate_block(int64_t bytes, uint8_t** out) {
  if (source_ == Blocks::kFromBase) return base_->Allocate(bytes, kBlockAlignment, out);
  void* p = ::mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return arrow::Status::OutOfMemory("buffer block of ", bytes, " bytes");
  // Atomic because it changes without the lock held.
  mapped_bytes_ += bytes;
  *out = static_cast<uint8_t*>(p);
  return arrow::Status::OK();
}

void LargeBufferPool::free_block(uint8_t* block, int64_t bytes) {
  if (source_ == Blocks::kFromBase) {
    base_->Free(block, bytes, kBlockAlignment);
    return;
  }
  ::munmap(block, static_cast<size_t>(bytes));
  mapped_bytes_ -= bytes;
}

int64_t LargeBufferPool::block_of(uint8_t* p) {
  std::lock_guard lock(mu_);
  const auto it = blocks_.find(p);
  return it == blocks_.end() ? 0 : it->second;
}

void LargeBufferPool::count_allocation(int64_t size) {
  std::lock_guard lock(mu_);
  ++allocations_;
  total_ += size;
}

arrow::Status LargeBufferPool::take_block(int64_t bytes, uint8_t** out) {
  if (kept_size(bytes)) {
    std::lock_guard lock(mu_);
    auto& free = free_blocks(bytes);
    if (!free.empty()) {
      *out = free.back();
      free.pop_back();
      blocks_.emplace(*out, bytes);
      peak_ = std::max(peak_, base_->bytes_allocated() + mapped_bytes_.load());
      return arrow::Status::OK();
    }
  }
  ARROW_RETURN_NOT_OK(allocate_block(bytes, out));
  std::lock_guard lock(mu_);
  blocks_.emplace(*out, bytes);
  peak_ = std::max(peak_, base_->bytes_allocated() + mapped_bytes_.load());
  return arrow::Status::OK();
}

void LargeBufferPool::give_back_block(uint8_t* block, int64_t bytes) {
  {
    std::lock_guard lock(mu_);
    // The entry must go before the memory does: once unmapped, the address may come back to
    // another thread, whose `emplace` would leave a stale size in place.
    blocks_.erase(block);
    auto& free = free_blocks(bytes);
    // The limit holds for each list separately.
    if (kept_size(bytes) && free.size() < kept_blocks_) {
      free.push_back(block);
      return;
    }
  }
  free_block(block, bytes);
}

arrow::Status LargeBufferPool::Allocate(int64_t size, int64_t alignment, uint8_t** out) {
  count_allocation(size);
  if (const int64_t bytes = block_bytes_for(size, alignment); bytes != 0) {
    return take_block(bytes, out);
  }
  return base_->Allocate(size, alignment, out);
}

arrow::Status LargeBufferPool::Reallocate(int64_t old_size, int64_t new_size, int64_t alignment,
                                          uint8_t** ptr) {
  count_allocation(new_size);
  const int64_t from = block_of(*ptr);
  // Shrinking stays in the block too: 12 MiB cut to 100 bytes keeps its 16 MiB block.
  if (from != 0 && new_size <= from) return arrow::Status::OK();  // grows in place
  const int64_t to = block_bytes_for(new_size, alignment);
  if (from == 0 && to == 0) return base_->Reallocate(old_size, new_size, alignment, ptr);
  uint8_t* moved = nullptr;
  // On failure `*ptr` is untouched and the old buffer stays valid.
  ARROW_RETURN_NOT_OK(to != 0 ? take_block(to, &moved)
                              : base_->Allocate(new_size, alignment, &moved));
  std::memcpy(moved, *ptr, static_cast<size_t>(std::min(old_size, new_size)));
  if (from != 0) {
    give_back_block(*ptr, from);
  } else {
    base_->Free(*ptr, old_size, alignment);
  }
  *ptr = moved;
  return arrow::Status::OK();
}

void LargeBufferPool::Free(uint8_t* buffer, int64_t size, int64_t alignment) {
  if (buffer != nullptr) {
    // `size` may be far below the block's, so the recorded size decides.
    if (const int64_t bytes = block_of(buffer); bytes != 0) {
      give_back_block(buffer, bytes);
      return;
    }
  }
  base_->Free(buffer, size, alignment);
}

int64_t LargeBufferPool::bytes_allocated() const {
  std::lock_guard lock(mu_);
  // Blocks, kept ones too, come from the base pool or are mapped.
  return base_->bytes_allocated() + mapped_bytes_.load();
}

int64_t LargeBufferPool::max_memory() const {
  std::lock_guard lock(mu_);
  return peak_;
}

int64_t LargeBufferPool::total_bytes_allocated() const {
  std::lock_guard lock(mu_);
  // Sums requested sizes: allocating 2 MiB and growing it to 3 MiB adds 5 MiB.
  return total_;
}

int64_t LargeBufferPool::num_allocations() const {
  std::lock_guard lock(mu_);
  return allocations_;
}

}  // namespace kw::storage
