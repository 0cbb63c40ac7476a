// A large file's columns decode side by side on Arrow's CPU pool, and its column chunks are read
// ahead on the I/O pool: memory refused inside those pool tasks, as `operator new` refuses it
// (thrown), ends the read with the resource error, never the process.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <algorithm>
#include <new>

#include "parquet_test_files.h"
#include "runtime/cpu_pool_threads.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/refused_memory.h"
#include "storage/temp_dir.h"

namespace kw::storage::pool_decode_refusal_test {
namespace {

using testing::Refusal;
using testing::RefusingPool;

TEST(PoolDecodeRefusalTest, MemoryRefusedOnThePoolsThreadsEndsTheReadNotTheProcess) {
  runtime::start_cpu_pool_threads();
  testing::TempDir dir;
  const auto path = dir.path() / "wide.parquet";
  const auto batch = testing::rows_of_every_kind(kParallelColumnsFromRows + 4000);
  {
    auto table = arrow::Table::FromRecordBatches({batch});
    ASSERT_TRUE(table.ok());
    parquet_test_files::write_table_file(path, **table, 16384);
  }
  const auto read = [&](arrow::MemoryPool* pool) -> Result<std::shared_ptr<arrow::RecordBatch>> {
    KW_ASSIGN_OR_RETURN(auto opened, open_parquet_if_exists(path, false, false, pool));
    return read_opened_parquet_leaves(*opened, path, nullptr, pool);
  };
  int64_t allocations = 0;
  {
    RefusingPool counting(-1, false);
    auto whole = read(&counting);
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_TRUE((*whole)->Equals(*batch));
    allocations = counting.asked();
  }
  ASSERT_GT(allocations, 0);
  const int64_t stride = std::max<int64_t>(1, allocations / 60);
  for (const bool every_later : {false, true}) {
    for (int64_t first = 0; first < allocations; first += stride) {
      SCOPED_TRACE(std::to_string(first) + (every_later ? " and later" : ""));
      RefusingPool refusing(first, every_later, Refusal::kThrown);
      Result<std::shared_ptr<arrow::RecordBatch>> got;
      try {
        got = read(&refusing);
      } catch (const std::bad_alloc&) {
        continue;  // thrown on the caller's thread: the engine's edge answers it
      }
      if (got) {
        EXPECT_TRUE((*got)->Equals(*batch));
      } else {
        EXPECT_EQ(got.error().code(), "KW_RESOURCE_LIMIT") << got.error();
      }
    }
  }
}

}  // namespace
}  // namespace kw::storage::pool_decode_refusal_test
