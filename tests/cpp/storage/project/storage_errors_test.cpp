#include <gtest/gtest.h>

#include <arrow/status.h>

#include "storage/project/storage_errors.h"
#include "storage/project/project_test_util.h"

namespace kw::storage::storage_errors_test {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Offers nothing but to_string(), so the engine conversion can require no more of an error type
// than that.
struct FakeEngineError {
  std::string to_string() const { return "Execution error: boom"; }
};

TEST(StorageErrorsTest, ConversionsKeepTheLowerText) {
  const KwError io = storage_error_from_io(std::error_code(5, std::generic_category()));
  EXPECT_EQ(io.code(), "KW_IO");
  EXPECT_EQ(io.message(), "Input/output error (os error 5)");
  EXPECT_EQ(storage_error_from_io(IoError::from_errno(5)).message(), io.message());
  EXPECT_EQ(storage_error_from_arrow(arrow::Status::Invalid("bad cast")).message(),
            "Invalid: bad cast");
  // Compares to_string(), which carries the "storage error: " prefix; the checks above use
  // message(), which does not.
  EXPECT_EQ(storage_error_from_relational_engine(FakeEngineError{}).to_string(),
            "storage error: Execution error: boom");
}

// A refused allocation keeps its words and becomes the resource-limit error, through every
// conversion the storage code uses; any other failure stays a storage error.
TEST(StorageErrorsTest, RefusedAllocationsAreResourceLimits) {
  struct Case {
    const char* what;
    KwError error;
    std::string_view code;
    std::string message;
  };
  const std::string no_memory = "Cannot allocate memory (os error 12)";
  // The errno alone picks the code: ENOMEM gives KW_RESOURCE_LIMIT, while EIO and ENOSPC give
  // KW_IO. The Arrow row expects a fixed sentence, not the status text with its malloc size.
  const Case cases[] = {
      {"errno", KwError::system(ENOMEM, "graph snapshot capture: " + no_memory),
       "KW_RESOURCE_LIMIT", "graph snapshot capture: " + no_memory},
      {"io error", storage_error_from_io(IoError::from_errno(ENOMEM)), "KW_RESOURCE_LIMIT",
       no_memory},
      {"error code", storage_error_from_io(std::error_code(ENOMEM, std::generic_category())),
       "KW_RESOURCE_LIMIT", no_memory},
      {"arrow", storage_error_from_arrow(arrow::Status::OutOfMemory("malloc of size 64 failed")),
       "KW_RESOURCE_LIMIT", "out of memory: the statement needs more memory than is available"},
      {"other errno", KwError::system(EIO, "graph snapshot capture: x"), "KW_IO",
       "graph snapshot capture: x"},
      {"other io error", storage_error_from_io(IoError::from_errno(ENOSPC)), "KW_IO",
       "No space left on device (os error 28)"},
      {"no errno", storage_error_from_io(IoError::other("short read")), "KW_IO", "short read"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code(), c.code) << c.what;
    EXPECT_EQ(c.error.message(), c.message) << c.what;
  }
}

TEST(StorageErrorsTest, PersistTempFile) {
  TempDir dir;
  const fs::path target = dir.path() / "adjacency.csr";
  write_file(target, "old contents");
  {
    auto temp = TempFile::create_beside(target);
    ASSERT_TRUE(temp);
    ASSERT_TRUE(write_all(temp->fd(), "new", temp->path()));
    // Copied before the move below hands the temp file over, so its old name can still be checked.
    const fs::path temp_path = temp->path();
    ASSERT_TRUE(persist_temp_file(std::move(*temp), target));
    EXPECT_FALSE(fs::exists(temp_path));
  }
  EXPECT_EQ(read_file(target), "new");

  // Nothing is written here, so persisting must replace "new" with a zero-length file.
  auto empty = TempFile::create_beside(target);
  ASSERT_TRUE(empty);
  ASSERT_TRUE(persist_temp_file(std::move(*empty), target));
  EXPECT_EQ(read_file(target), "");

  auto orphan = TempFile::create_beside(target);
  ASSERT_TRUE(orphan);
  const fs::path orphan_path = orphan->path();
  // The target's parent directory is missing, so persisting fails; it must remove the temp file
  // and not create the directory.
  auto failed = persist_temp_file(std::move(*orphan), dir.path() / "absent" / "x.csr");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "KW_IO");
  EXPECT_FALSE(fs::exists(orphan_path));
  EXPECT_FALSE(fs::exists(dir.path() / "absent"));
}

}  // namespace
}  // namespace kw::storage::storage_errors_test
