#include "storage/embeddings/one_call_pool.h"

#include <arrow/buffer.h>
#include <gtest/gtest.h>

namespace kw::storage::one_call_pool_test {
namespace {

// Arrow's system pool, refusing what is larger than a GiB and telling when it goes.
class WatchedPool final : public arrow::MemoryPool {
 public:
  explicit WatchedPool(bool* gone) : gone_(gone) {}
  ~WatchedPool() override { *gone_ = true; }
  arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override {
    if (size > (int64_t{1} << 30)) return arrow::Status::OutOfMemory("refused");
    return base_->Allocate(size, alignment, out);
  }
  arrow::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment,
                           uint8_t** ptr) override {
    return base_->Reallocate(old_size, new_size, alignment, ptr);
  }
  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override {
    EXPECT_FALSE(*gone_);
    base_->Free(buffer, size, alignment);
  }
  int64_t bytes_allocated() const override { return base_->bytes_allocated(); }
  int64_t max_memory() const override { return base_->max_memory(); }
  int64_t total_bytes_allocated() const override { return base_->total_bytes_allocated(); }
  int64_t num_allocations() const override { return base_->num_allocations(); }
  std::string backend_name() const override { return "watched"; }

 private:
  bool* gone_;
  arrow::MemoryPool* base_ = arrow::system_memory_pool();
};

// A buffer still held when the call that made the pool returns (a read-ahead, a hash running
// beside the write) is freed into the pool, which goes only then.
TEST(OneCallPoolTest, ThePoolOutlivesEveryBufferItLent) {
  struct Case {
    const char* name;
    int buffers;
    bool refused_first;  // an allocation the pool refused lends nothing
  };
  const Case cases[] = {{"no buffer", 0, false}, {"one", 1, false}, {"three", 3, false},
                        {"after a refusal", 2, true}};
  for (const Case& c : cases) {
    bool gone = false;
    std::vector<std::shared_ptr<arrow::Buffer>> held;
    {
      OneCallPool::Handle pool = OneCallPool::make(std::make_unique<WatchedPool>(&gone));
      if (c.refused_first) {
        EXPECT_FALSE(arrow::AllocateBuffer(int64_t{1} << 31, pool.get()).ok()) << c.name;
      }
      for (int i = 0; i < c.buffers; ++i) {
        auto buffer = arrow::AllocateBuffer(4096, pool.get());
        ASSERT_TRUE(buffer.ok()) << c.name;
        held.push_back(std::move(*buffer));
      }
    }
    EXPECT_EQ(gone, c.buffers == 0) << c.name;
    while (!held.empty()) {
      EXPECT_FALSE(gone) << c.name;
      held.pop_back();
    }
    EXPECT_TRUE(gone) << c.name;
  }
}

}  // namespace
}  // namespace kw::storage::one_call_pool_test
