#include "contract/parquet_writer_pool.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

#include <parquet/exception.h>
#include <parquet/properties.h>

#include "runtime/fork_safe_mutex.h"

namespace kw {

namespace {

std::atomic<arrow::MemoryPool*> default_source{nullptr};

void thrown_if_refused(arrow::Status status) {
  if (!status.ok()) throw parquet::ParquetStatusException(std::move(status));
}

// An encoder's pages and hash tables live for one column chunk, and fresh memory costs the
// kernel a zeroed page each time: while a write keeps them, the blocks writers free are kept, up
// to a bound, for the next chunk of any writer to take. Only blocks of the sizes encoders ask, rounded up to one of four
// sizes per power of two so that a freed block fits the next ask of about its size.
constexpr int64_t kSmallestKept = int64_t{64} << 10;
constexpr int64_t kLargestKept = int64_t{16} << 20;
constexpr int64_t kKeptBytes = int64_t{64} << 20;
constexpr size_t kMostKeptBlocks = static_cast<size_t>(kKeptBytes / kSmallestKept);

bool kept_size(int64_t size) { return size >= kSmallestKept && size <= kLargestKept; }

int64_t size_class(int64_t size) {
  const int64_t step = int64_t{1} << (61 - __builtin_clzll(static_cast<uint64_t>(size)));
  return (size + step - 1) & ~(step - 1);
}

struct KeptBlock {
  uint8_t* data = nullptr;
  int64_t size = 0;
  int64_t alignment = 0;
};

struct KeptBlocks {
  KeptBlocks() { kept.reserve(kMostKeptBlocks); }
  runtime::ForkSafeMutex lock;  // "kept writer blocks lock"
  // Blocks handed out from the source in a kept size, by address: their size as allocated.
  std::unordered_map<uint8_t*, KeptBlock> handed;
  // The size of `handed`, read without the lock: while no block is handed, a free or a resize
  // takes neither the lock nor a look-up.
  std::atomic<size_t> handed_count{0};
  std::vector<KeptBlock> kept;
  int64_t kept_bytes = 0;
  // The `KeptParquetBlocks` scopes alive.
  std::atomic<int> scopes{0};
};
// Made as the library loads and never destroyed: a writer still running at process exit may
// still free its blocks.
KeptBlocks& g_blocks = *std::make_unique<KeptBlocks>().release();

}  // namespace

bool ParquetWriterPool::keeps_blocks() const {
  return source_ == nullptr && default_source.load(std::memory_order_acquire) == nullptr &&
         g_blocks.scopes.load(std::memory_order_acquire) > 0;
}

KeptParquetBlocks::KeptParquetBlocks() { g_blocks.scopes.fetch_add(1, std::memory_order_acq_rel); }

KeptParquetBlocks::~KeptParquetBlocks() {
  if (g_blocks.scopes.fetch_sub(1, std::memory_order_acq_rel) == 1) release_kept_parquet_blocks();
}

arrow::MemoryPool* ParquetWriterPool::source() const {
  return source_ != nullptr ? source_ : parquet_writer_source();
}

arrow::MemoryPool* parquet_writer_source() {
  arrow::MemoryPool* const chosen = default_source.load(std::memory_order_acquire);
  return chosen != nullptr ? chosen : arrow::default_memory_pool();
}

arrow::Status ParquetWriterPool::Allocate(int64_t size, int64_t alignment, uint8_t** out) {
  if (!keeps_blocks() || !kept_size(size)) {
    thrown_if_refused(source()->Allocate(size, alignment, out));
    return arrow::Status::OK();
  }
  const int64_t rounded = size_class(size);
  {
    std::lock_guard guard(g_blocks.lock);
    auto& kept = g_blocks.kept;
    // The block freed last first: its pages are the likeliest to be in the cache still.
    for (size_t i = kept.size(); i-- > 0;) {
      if (kept[i].size != rounded || kept[i].alignment != alignment) continue;
      const KeptBlock block = kept[i];
      kept[i] = kept.back();
      kept.pop_back();
      g_blocks.kept_bytes -= block.size;
      g_blocks.handed[block.data] = block;
      g_blocks.handed_count.store(g_blocks.handed.size(), std::memory_order_release);
      *out = block.data;
      return arrow::Status::OK();
    }
  }
  thrown_if_refused(source()->Allocate(rounded, alignment, out));
  std::lock_guard guard(g_blocks.lock);
  g_blocks.handed[*out] = KeptBlock{*out, rounded, alignment};
  g_blocks.handed_count.store(g_blocks.handed.size(), std::memory_order_release);
  return arrow::Status::OK();
}

std::optional<int64_t> ParquetWriterPool::handed_size(uint8_t* buffer) const {
  if (g_blocks.handed_count.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::lock_guard guard(g_blocks.lock);
  const auto it = g_blocks.handed.find(buffer);
  if (it == g_blocks.handed.end()) return std::nullopt;
  return it->second.size;
}

arrow::Status ParquetWriterPool::Reallocate(int64_t old_size, int64_t new_size,
                                            int64_t alignment, uint8_t** ptr) {
  const std::optional<int64_t> held = handed_size(*ptr);
  const bool keep_new = keeps_blocks() && kept_size(new_size);
  // Growing or shrinking within the block's rounded size moves nothing.
  if (held && keep_new && size_class(new_size) == *held) return arrow::Status::OK();
  if (!held && !keep_new) {
    thrown_if_refused(source()->Reallocate(old_size, new_size, alignment, ptr));
    return arrow::Status::OK();
  }
  uint8_t* moved = nullptr;
  if (auto st = Allocate(new_size, alignment, &moved); !st.ok()) return st;
  std::memcpy(moved, *ptr, static_cast<size_t>(std::min(old_size, new_size)));
  Free(*ptr, old_size, alignment);
  *ptr = moved;
  return arrow::Status::OK();
}

void ParquetWriterPool::Free(uint8_t* buffer, int64_t size, int64_t alignment) {
  std::optional<KeptBlock> unkept;
  if (g_blocks.handed_count.load(std::memory_order_acquire) > 0) {
    std::lock_guard guard(g_blocks.lock);
    const auto it = g_blocks.handed.find(buffer);
    if (it != g_blocks.handed.end()) {
      const KeptBlock block = it->second;
      g_blocks.handed.erase(it);
      g_blocks.handed_count.store(g_blocks.handed.size(), std::memory_order_release);
      if (g_blocks.scopes.load(std::memory_order_acquire) > 0 &&
          g_blocks.kept_bytes + block.size <= kKeptBytes &&
          g_blocks.kept.size() < kMostKeptBlocks) {
        g_blocks.kept.push_back(block);
        g_blocks.kept_bytes += block.size;
        return;
      }
      unkept = block;
    }
  }
  // Freed outside the leaf lock: the allocator takes locks of its own. Handed blocks come from
  // Arrow's default pool, whatever stands in its place since.
  if (unkept) {
    arrow::default_memory_pool()->Free(buffer, unkept->size, alignment);
    return;
  }
  source()->Free(buffer, size, alignment);
}

void ParquetWriterPool::ReleaseUnused() {
  release_kept_parquet_blocks();
  source()->ReleaseUnused();
}
int64_t ParquetWriterPool::bytes_allocated() const { return source()->bytes_allocated(); }
int64_t ParquetWriterPool::max_memory() const { return source()->max_memory(); }
int64_t ParquetWriterPool::total_bytes_allocated() const {
  return source()->total_bytes_allocated();
}
int64_t ParquetWriterPool::num_allocations() const { return source()->num_allocations(); }
std::string ParquetWriterPool::backend_name() const { return source()->backend_name(); }

void release_kept_parquet_blocks() {
  std::vector<KeptBlock> kept;
  kept.reserve(kMostKeptBlocks);
  {
    std::lock_guard guard(g_blocks.lock);
    std::swap(kept, g_blocks.kept);
    g_blocks.kept_bytes = 0;
  }
  for (const KeptBlock& block : kept) {
    arrow::default_memory_pool()->Free(block.data, block.size, block.alignment);
  }
}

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
