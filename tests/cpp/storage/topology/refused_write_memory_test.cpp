// A table file written while its memory is refused, at any one allocation or at every one from
// there on, ends with the resource error or holds the bytes an unhindered write gives; it never
// crashes, and the next write is whole again.
#include <fcntl.h>

#include <string>
#include <vector>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "storage/catalog/parquet_file_write.h"
#include "storage/catalog/parquet_io.h"
#include "storage/refused_memory.h"
#include "storage/temp_dir.h"

namespace kw::storage::refused_write_memory_test {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Batch = std::shared_ptr<arrow::RecordBatch>;

// The write is an argument, so it has finished before the file is read; a failed write passes its
// error on and the file is not read.
Result<std::string> file_bytes(const Status& written, const fs::path& path) {
  if (!written) return fail(written.error());
  return read_file(path);
}

TEST(RefusedWriteMemory, EveryRefusalEndsInTheResourceErrorOrTheSameBytes) {
  TempDir dir;
  const fs::path path = dir.path() / "table.parquet";
  const fs::path stored = dir.path() / "stored.parquet";
  const Batch three = rows_of_every_kind(3);
  const Batch many = rows_of_every_kind(1 << 16);
  // The batch and row group size are captured by value because they are parameters gone once this
  // returns; `path` outlives the closures in the test body.
  const auto topology = [&](const Batch& batch, int64_t row_group_rows) {
    return [&, batch, row_group_rows]() {
      return file_bytes(write_parquet_file(path, batch->schema(), {&batch, 1}, row_group_rows),
                        path);
    };
  };
  // Written before any memory is refused, so the append case has a whole file to start from.
  ASSERT_TRUE(write_parquet_file(stored, three->schema(), {&three, 1}, kTopologyRowGroupRows));
  struct Case {
    const char* name;
    std::function<Result<std::string>()> write;
  };
  // Each closure can be run again and again: it writes `path` anew and returns the bytes, which
  // makes runs comparable. Three rows at one row per group give three row groups, while the
  // 65536-row batch is there for the parallel path.
  const std::vector<Case> cases = {
      {"one writer", topology(three, kTopologyRowGroupRows)},
      {"row groups encoded apart", topology(three, 1)},
      {"columns encoded in parallel", topology(many, kTopologyRowGroupRows)},
      {"catalog layout",
       [&] {
         return file_bytes(write_parquet_layout(path, three->schema(), {three}, 1024, true, 0),
                           path);
       }},
      {"rows appended to a stored file",
       [&]() -> Result<std::string> {
         // O_TRUNC empties the target on each run, so bytes of an earlier attempt cannot reach the
         // comparison.
         const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
         KW_ASSIGN_OR_RETURN(const bool appended,
                             append_parquet_row_groups(stored, fd, path, three->schema(),
                                                       {&three, 1}, 64));
         EXPECT_TRUE(appended);
         return read_file(path);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refusals_end_cleanly(c.write);
  }
}

}  // namespace
}  // namespace kw::storage::refused_write_memory_test
