#include "storage/embeddings/large_buffer_pool.h"

#include <algorithm>
#include <cstring>

#include <sys/mman.h>

namespace kw::storage {

namespace {

// Blocks are aligned for any alignment Arrow asks for.
constexpr int64_t kBlockAlignment = 4096;

}  // namespace

LargeBufferPool::LargeBufferPool(size_t kept_blocks, arrow::MemoryPool* base, Blocks blocks)
    : base_(base), kept_blocks_(kept_blocks), source_(blocks) {}

LargeBufferPool::~LargeBufferPool() {
  for (uint8_t* block : free_blocks_) free_block(block);
}

arrow::Status LargeBufferPool::allocate_block(uint8_t** out) {
  if (source_ == Blocks::kFromBase) return base_->Allocate(kBlockBytes, kBlockAlignment, out);
  void* p = ::mmap(nullptr, static_cast<size_t>(kBlockBytes), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return arrow::Status::OutOfMemory("buffer block of ", kBlockBytes, " bytes");
  mapped_bytes_ += kBlockBytes;
  *out = static_cast<uint8_t*>(p);
  return arrow::Status::OK();
}

void LargeBufferPool::free_block(uint8_t* block) {
  if (source_ == Blocks::kFromBase) {
    base_->Free(block, kBlockBytes, kBlockAlignment);
    return;
  }
  ::munmap(block, static_cast<size_t>(kBlockBytes));
  mapped_bytes_ -= kBlockBytes;
}

bool LargeBufferPool::is_block(uint8_t* p) {
  std::lock_guard lock(mu_);
  return blocks_.contains(p);
}

void LargeBufferPool::count_allocation(int64_t size) {
  std::lock_guard lock(mu_);
  ++allocations_;
  total_ += size;
}

arrow::Status LargeBufferPool::take_block(uint8_t** out) {
  {
    std::lock_guard lock(mu_);
    if (!free_blocks_.empty()) {
      *out = free_blocks_.back();
      free_blocks_.pop_back();
      blocks_.insert(*out);
      peak_ = std::max(peak_, base_->bytes_allocated() + mapped_bytes_.load());
      return arrow::Status::OK();
    }
  }
  ARROW_RETURN_NOT_OK(allocate_block(out));
  std::lock_guard lock(mu_);
  blocks_.insert(*out);
  peak_ = std::max(peak_, base_->bytes_allocated() + mapped_bytes_.load());
  return arrow::Status::OK();
}

void LargeBufferPool::give_back_block(uint8_t* block) {
  {
    std::lock_guard lock(mu_);
    blocks_.erase(block);
    if (free_blocks_.size() < kept_blocks_) {
      free_blocks_.push_back(block);
      return;
    }
  }
  free_block(block);
}

arrow::Status LargeBufferPool::Allocate(int64_t size, int64_t alignment, uint8_t** out) {
  count_allocation(size);
  if (size >= kLargeFrom && size <= kBlockBytes && alignment <= kBlockAlignment) {
    return take_block(out);
  }
  return base_->Allocate(size, alignment, out);
}

arrow::Status LargeBufferPool::Reallocate(int64_t old_size, int64_t new_size, int64_t alignment,
                                          uint8_t** ptr) {
  count_allocation(new_size);
  const bool in_block = is_block(*ptr);
  if (in_block && new_size <= kBlockBytes) return arrow::Status::OK();  // grows in place
  const bool to_block =
      new_size >= kLargeFrom && new_size <= kBlockBytes && alignment <= kBlockAlignment;
  if (!in_block && !to_block) return base_->Reallocate(old_size, new_size, alignment, ptr);
  uint8_t* moved = nullptr;
  ARROW_RETURN_NOT_OK(to_block ? take_block(&moved)
                               : base_->Allocate(new_size, alignment, &moved));
  std::memcpy(moved, *ptr, static_cast<size_t>(std::min(old_size, new_size)));
  if (in_block) {
    give_back_block(*ptr);
  } else {
    base_->Free(*ptr, old_size, alignment);
  }
  *ptr = moved;
  return arrow::Status::OK();
}

void LargeBufferPool::Free(uint8_t* buffer, int64_t size, int64_t alignment) {
  if (buffer != nullptr && is_block(buffer)) {
    give_back_block(buffer);
    return;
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
  return total_;
}

int64_t LargeBufferPool::num_allocations() const {
  std::lock_guard lock(mu_);
  return allocations_;
}

}  // namespace kw::storage
