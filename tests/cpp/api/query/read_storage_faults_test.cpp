#include <gtest/gtest.h>

#include <cerrno>

#include "api/engine/engine_test_util.h"
#include "api/query/statement_entry.h"
#include "storage/project/file_io.h"

namespace kw::api::read_storage_faults_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A read that meets an unreadable property directory fails with that failure's own class: memory
// refused to the listing is the statement's resource error and a failing disk a storage error,
// never a statement the engine cannot lower.
TEST(ReadStorageFaultsTest, AListingFailureKeepsItsClassWhereverTheReadMeetsIt) {
  TempDir dir;
  auto opened = KnotWright::open(dir.path().string(), {});
  ASSERT_TRUE(opened) << opened.error();
  KnotWright engine = std::move(*opened);
  ASSERT_TRUE(execute(engine, "CREATE (:P {x: 1})-[:R {w: 2}]->(:P {x: 3})-[:R {w: 4}]->(:Q)"));

  struct Case {
    const char* query;
    const char* listed;  // the directory whose listing fails
  };
  const Case cases[] = {
      {"MATCH (n:P) RETURN n.x", "properties"},
      {"MATCH (a)-[r]->(b) RETURN r.w", "edge_properties"},
      {"MATCH (a:P)-[:R]->(b) RETURN b.x", "properties"},
      {"MATCH (a)-[*1..2]->(b) RETURN b.x", "properties"},
      {"MATCH p = (a)-[*1..2]->(b) RETURN nodes(p)", "properties"},
  };
  struct Fault {
    int error_number;
    std::string_view code;
  };
  const Fault faults[] = {{ENOMEM, "KW_RESOURCE_LIMIT"}, {EIO, "KW_IO"}};
  for (const Case& c : cases) {
    for (const Fault& f : faults) {
      int met = 0;
      Result<QueryResult> result = fail(KwError::validation("not run"));
      {
        storage::ScopedIoFaultHook hook(
            [&](std::string_view kind, const fs::path& path) -> std::optional<storage::IoError> {
              if (kind != "read entry" || path.filename() != c.listed) return std::nullopt;
              ++met;
              return storage::IoError::from_errno(f.error_number);
            });
        result = execute(engine, c.query);
      }
      EXPECT_GT(met, 0) << c.query << " never listed " << c.listed;
      if (met == 0) continue;
      ASSERT_FALSE(result) << c.query;
      EXPECT_EQ(result.error().code(), f.code) << c.query << ": " << result.error();
      EXPECT_EQ(result.error().message().find("unsupported expression"), std::string::npos)
          << c.query << ": " << result.error();
    }
  }
}

}  // namespace
}  // namespace kw::api::read_storage_faults_test
