// Refusing the memory of Parquet writes, one allocation or every one from a chosen one on, as
// an address-space cap refuses them.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <new>
#include <utility>
#include <string>

#include <arrow/api.h>
#include <arrow/memory_pool.h>
#include <arrow/status.h>
#include <gtest/gtest.h>

#include "contract/error.h"
#include "contract/parquet_writer_pool.h"

namespace kw::storage::testing {

// How an allocation is refused: as a pool refuses it, or as `operator new` does.
enum class Refusal { kReturned, kThrown };

// Counts the allocations asked of it and refuses the one numbered `first` (from 0), and with
// `every_later` also each one after it.
class RefusingPool final : public arrow::MemoryPool {
 public:
  RefusingPool(int64_t first, bool every_later, Refusal how = Refusal::kReturned)
      : first_(first), every_later_(every_later), how_(how) {}

  arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override {
    if (refuse()) return refused(size);
    return base()->Allocate(size, alignment, out);
  }
  arrow::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment,
                           uint8_t** ptr) override {
    if (refuse()) return refused(new_size);
    return base()->Reallocate(old_size, new_size, alignment, ptr);
  }
  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override {
    base()->Free(buffer, size, alignment);
  }
  int64_t bytes_allocated() const override { return base()->bytes_allocated(); }
  int64_t total_bytes_allocated() const override { return base()->total_bytes_allocated(); }
  int64_t num_allocations() const override { return base()->num_allocations(); }
  std::string backend_name() const override { return "refusing"; }

  int64_t asked() const { return asked_.load(); }

 private:
  static arrow::MemoryPool* base() { return arrow::default_memory_pool(); }
  bool refuse() {
    const int64_t n = asked_.fetch_add(1);
    return n == first_ || (every_later_ && n > first_);
  }
  arrow::Status refused(int64_t size) const {
    if (how_ == Refusal::kThrown) throw std::bad_alloc();
    return arrow::Status::OutOfMemory("refused allocation of ", size);
  }

  const int64_t first_;
  const bool every_later_;
  const Refusal how_;
  std::atomic<int64_t> asked_{0};
};

// The Parquet writers' memory comes from `pool` while this lives.
class WriterPoolInPlace final {
 public:
  explicit WriterPoolInPlace(arrow::MemoryPool* pool)
      : previous_(exchange_parquet_writer_source(pool)) {}
  ~WriterPoolInPlace() { exchange_parquet_writer_source(previous_); }
  WriterPoolInPlace(const WriterPoolInPlace&) = delete;
  WriterPoolInPlace& operator=(const WriterPoolInPlace&) = delete;

 private:
  arrow::MemoryPool* previous_;
};

// Rows of every physical kind a table column takes: each column with a dictionary has its own
// hash table, and text, lists and fixed-size values each have their own encoder.
inline std::shared_ptr<arrow::RecordBatch> rows_of_every_kind(int64_t n) {
  const auto schema = arrow::schema({
      arrow::field("id", arrow::fixed_size_binary(16), false),
      arrow::field("dense", arrow::uint64(), false),
      arrow::field("count", arrow::int64()),
      arrow::field("small", arrow::int32()),
      arrow::field("score", arrow::float64()),
      arrow::field("name", arrow::utf8()),
      arrow::field("labels", arrow::list(arrow::utf8())),
      arrow::field("at", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC")),
      arrow::field("flag", arrow::boolean()),
  });
  arrow::FixedSizeBinaryBuilder ids(arrow::fixed_size_binary(16));
  arrow::UInt64Builder dense;
  arrow::Int64Builder counts;
  arrow::Int32Builder smalls;
  arrow::DoubleBuilder scores;
  arrow::StringBuilder names;
  arrow::ListBuilder labels(arrow::default_memory_pool(), std::make_shared<arrow::StringBuilder>());
  auto& label = static_cast<arrow::StringBuilder&>(*labels.value_builder());
  arrow::TimestampBuilder at(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"),
                             arrow::default_memory_pool());
  arrow::BooleanBuilder flags;
  for (int64_t i = 0; i < n; ++i) {
    std::string id(16, '\0');
    for (int b = 0; b < 8; ++b) id[b] = static_cast<char>(i >> (8 * b));
    EXPECT_TRUE(ids.Append(id).ok());
    EXPECT_TRUE(dense.Append(static_cast<uint64_t>(i)).ok());
    EXPECT_TRUE((i % 4 == 3 ? counts.AppendNull() : counts.Append(i % 7)).ok());
    EXPECT_TRUE(smalls.Append(static_cast<int32_t>(i % 3)).ok());
    EXPECT_TRUE(scores.Append(0.5 * static_cast<double>(i % 5)).ok());
    EXPECT_TRUE(names.Append("name-" + std::to_string(i % 6)).ok());
    EXPECT_TRUE(labels.Append().ok());
    EXPECT_TRUE(label.Append(i % 2 == 0 ? "P" : "Q").ok());
    EXPECT_TRUE(at.Append(1700000000000000 + i % 9).ok());
    EXPECT_TRUE(flags.Append(i % 2 == 0).ok());
  }
  std::vector<std::shared_ptr<arrow::Array>> columns(9);
  EXPECT_TRUE(ids.Finish(&columns[0]).ok());
  EXPECT_TRUE(dense.Finish(&columns[1]).ok());
  EXPECT_TRUE(counts.Finish(&columns[2]).ok());
  EXPECT_TRUE(smalls.Finish(&columns[3]).ok());
  EXPECT_TRUE(scores.Finish(&columns[4]).ok());
  EXPECT_TRUE(names.Finish(&columns[5]).ok());
  EXPECT_TRUE(labels.Finish(&columns[6]).ok());
  EXPECT_TRUE(at.Finish(&columns[7]).ok());
  EXPECT_TRUE(flags.Finish(&columns[8]).ok());
  return arrow::RecordBatch::Make(schema, n, columns);
}

// Runs `write` (which gives the bytes it wrote) unhindered, then with each allocation it made
// refused, alone and with every one after it: each run ends in the resource error or gives the
// unhindered bytes, and a last unhindered run gives them again. The refusals are returned as a
// pool returns them and thrown as `operator new` throws them; a thrown one may leave the write
// as it is (the engine answers it with the resource error at its edge) but must not end as
// another error. Large writes are swept at a stride, since their allocations repeat page after
// page.
inline void expect_refusals_end_cleanly(const std::function<Result<std::string>()>& write) {
  std::string expected;
  int64_t allocations = 0;
  {
    RefusingPool counting(-1, false);
    WriterPoolInPlace in_place(&counting);
    auto written = write();
    ASSERT_TRUE(written) << written.error();
    expected = *std::move(written);
    allocations = counting.asked();
  }
  ASSERT_GT(allocations, 0) << "the write takes no memory from the writers' pool";
  const int64_t stride = std::max<int64_t>(1, allocations / 200);
  const std::pair<Refusal, bool> sweeps[] = {{Refusal::kReturned, false},
                                              {Refusal::kReturned, true},
                                              {Refusal::kThrown, false},
                                              {Refusal::kThrown, true}};
  for (const auto& [how, every_later] : sweeps) {
    for (int64_t first = 0; first <= allocations; first += stride) {
      SCOPED_TRACE(std::to_string(first) + (every_later ? " and later" : "") +
                   (how == Refusal::kThrown ? " thrown" : " refused"));
      Result<std::string> written;
      {
        RefusingPool refusing(first, every_later, how);
        WriterPoolInPlace in_place(&refusing);
        try {
          written = write();
        } catch (const std::bad_alloc&) {
          continue;
        }
      }
      if (written) {
        EXPECT_EQ(*written, expected);
      } else {
        EXPECT_EQ(written.error().code(), "KW_RESOURCE_LIMIT") << written.error();
      }
    }
  }
  auto again = write();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, expected);
}

}  // namespace kw::storage::testing
