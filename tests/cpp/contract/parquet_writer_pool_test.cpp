#include "contract/parquet_writer_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace kw {
namespace {

constexpr int64_t kAlignment = 64;

void fill(uint8_t* data, int64_t size, uint8_t seed) {
  for (int64_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed + i * 7);
}

bool holds(const uint8_t* data, int64_t size, uint8_t seed) {
  for (int64_t i = 0; i < size; ++i) {
    if (data[i] != static_cast<uint8_t>(seed + i * 7)) return false;
  }
  return true;
}

// A block keeps its bytes through every kind of resize: below the kept sizes, into them, within
// one rounded size, across two and out of them again; a block freed and asked for again in its
// size holds whatever the next writer puts there.
TEST(ParquetWriterPoolTest, ResizesKeepTheBytesAndFreedBlocksServeAgain) {
  struct Case {
    const char* name;
    int64_t from;
    int64_t to;
  };
  const std::vector<Case> cases = {
      {"small to small", 100, 4000},
      {"small into kept", 4000, 70'000},
      {"within one kept size", 70'000, 75'000},
      {"across kept sizes", 70'000, 300'000},
      {"shrinking across kept sizes", 300'000, 65'536},
      {"out of the kept sizes", 1 << 20, 20 << 20},
      {"back into the kept sizes", 20 << 20, 1 << 20},
      {"kept down to small", 200'000, 1000},
  };
  arrow::MemoryPool* pool = parquet_writer_pool();
  const KeptParquetBlocks kept;
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      uint8_t* data = nullptr;
      ASSERT_TRUE(pool->Allocate(c.from, kAlignment, &data).ok()) << c.name;
      fill(data, c.from, static_cast<uint8_t>(round));
      ASSERT_TRUE(pool->Reallocate(c.from, c.to, kAlignment, &data).ok()) << c.name;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % kAlignment, 0u) << c.name;
      EXPECT_TRUE(holds(data, std::min(c.from, c.to), static_cast<uint8_t>(round))) << c.name;
      // The whole new size is writable.
      fill(data, c.to, 3);
      EXPECT_TRUE(holds(data, c.to, 3)) << c.name;
      pool->Free(data, c.to, kAlignment);
    }
  }
}

}  // namespace
}  // namespace kw
