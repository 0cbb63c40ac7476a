#include "storage/embeddings/large_buffer_pool.h"

#include <arrow/memory_pool.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kw::storage::large_buffer_pool_test {
namespace {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;

uint8_t pattern(int64_t i) { return static_cast<uint8_t>((i * 131 + 7) & 0xff); }

// One buffer grown and shrunk through `sizes` keeps its bytes at every step, whichever kind of
// block it moves between; a mapped pool hands the base allocator only the buffers under
// `kSmallFrom`, and everything taken from the base goes back once freed.
TEST(LargeBufferPoolTest, BuffersMoveBetweenBlocksWithTheirBytes) {
  using Blocks = LargeBufferPool::Blocks;
  struct Case {
    std::string name;
    Blocks blocks;
    std::vector<int64_t> sizes;
  };
  const Case cases[] = {
      {"mapped, growing through every kind", Blocks::kMapped,
       {KiB, 100 * KiB, 900 * KiB, 2 * MiB, 20 * MiB, 21 * MiB}},
      {"mapped, shrinking", Blocks::kMapped, {20 * MiB, 200 * KiB, 3 * KiB}},
      {"mapped, small then shrinking", Blocks::kMapped, {3 * KiB, 60 * KiB, 70 * KiB, KiB}},
      {"mapped, a small block grown to a large one", Blocks::kMapped, {64 * KiB, MiB, 16 * MiB}},
      {"from the base", Blocks::kFromBase, {KiB, 100 * KiB, 2 * MiB, 20 * MiB, KiB}},
  };
  for (const auto& c : cases) {
    arrow::ProxyMemoryPool base(arrow::system_memory_pool());
    {
      LargeBufferPool pool(1, &base, c.blocks);
      uint8_t* p = nullptr;
      int64_t size = c.sizes.front();
      bool in_block = size >= LargeBufferPool::kSmallFrom;
      ASSERT_TRUE(pool.Allocate(size, 64, &p).ok()) << c.name;
      for (int64_t i = 0; i < size; ++i) p[i] = pattern(i);
      for (size_t s = 1; s < c.sizes.size(); ++s) {
        const int64_t next = c.sizes[s];
        ASSERT_TRUE(pool.Reallocate(size, next, 64, &p).ok()) << c.name << " to " << next;
        for (int64_t i = 0; i < std::min(size, next); ++i) {
          ASSERT_EQ(p[i], pattern(i)) << c.name << " byte " << i << " at " << next;
        }
        for (int64_t i = size; i < next; ++i) p[i] = pattern(i);
        // A buffer shrinks where it lies, so once in a block it stays out of the base.
        in_block = in_block || next >= LargeBufferPool::kSmallFrom;
        if (c.blocks == Blocks::kMapped) {
          EXPECT_EQ(base.bytes_allocated(), in_block ? 0 : next) << c.name << " at " << next;
        }
        size = next;
      }
      pool.Free(p, size, 64);
      // Kept blocks of a pool that takes them from its base are the base's until the pool goes.
      if (c.blocks == Blocks::kMapped) {
        EXPECT_EQ(base.bytes_allocated(), 0) << c.name;
      }
    }
    EXPECT_EQ(base.bytes_allocated(), 0) << c.name;
  }
}

}  // namespace
}  // namespace kw::storage::large_buffer_pool_test
