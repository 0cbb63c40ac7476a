/*
 * Checks two things a query needs from a project: a page size taken from a SKIP or LIMIT
 * parameter, and the label catalog read back from disk. The first test runs a table of parameters
 * through one resolver and compares either the number or the error code and full message. The
 * second loads a catalog from a directory with no file, from one just written, and from ones
 * holding unusable bytes, so that absence and damage stay apart.
 */
#include "storage/paging/committed_catalog.h"

#include <gtest/gtest.h>

#include "ir/runtime_catalog_file.h"
#include "storage/project/project_test_util.h"

namespace kw::storage::committed_catalog_test {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(CommittedCatalogTest, PageParameters) {
  ir::ParameterMap params;
  params["zero"] = ir::LiteralValue(ir::LiteralValue::Int{0});
  params["seven"] = ir::LiteralValue(ir::LiteralValue::Int{7});
  params["negative"] = ir::LiteralValue(ir::LiteralValue::Int{-1});
  params["float"] = ir::LiteralValue(ir::LiteralValue::Float{2.5});
  // The digit is held as a string, so the refusal below shows that text is not converted to a
  // number.
  params["text"] = ir::LiteralValue(ir::LiteralValue::Str{"1"});
  struct Case {
    std::string clause;
    std::string name;
    std::optional<uint64_t> count;
    std::string message;
  };
  const Case cases[] = {
      {"LIMIT", "zero", 0, ""},
      {"SKIP", "seven", 7, ""},
      {"LIMIT", "negative", std::nullopt, "LIMIT parameter `$negative` must be a non-negative integer"},
      {"SKIP", "float", std::nullopt, "SKIP parameter `$float` must be an integer"},
      {"LIMIT", "text", std::nullopt, "LIMIT parameter `$text` must be an integer"},
      {"SKIP", "absent", std::nullopt, "missing query parameter `$absent` for SKIP"},
  };
  for (const auto& c : cases) {
    auto count = resolve_page_parameter(c.clause, c.name, params);
    // This asks whether a count is expected, not whether it is nonzero: the "zero" case holds 0
    // and still takes the success branch.
    if (c.count) {
      ASSERT_TRUE(count) << c.name;
      EXPECT_EQ(*count, *c.count);
    } else {
      ASSERT_FALSE(count) << c.name;
      EXPECT_EQ(count.error().code(), "KW_EXECUTION");
      EXPECT_EQ(count.error().message(), c.message);
    }
  }
}

TEST(CommittedCatalogTest, OnlyAnAbsentFileReadsAsEmpty) {
  TempDir absent;
  auto empty = load_runtime_catalog_participant(absent.path());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  TempDir stored;
  ir::RuntimeCatalog catalog;
  ASSERT_TRUE(catalog.intern_label("Person"));
  ASSERT_TRUE(ir::write_runtime_catalog(stored.path(), catalog));
  auto loaded = load_runtime_catalog_participant(stored.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->find_label("Person"), catalog.find_label("Person"));

  // A damaged catalog would hand out ids the stored topology already uses.
  for (const std::string& bytes : {std::string(), std::string("PAR1 not parquet")}) {
    TempDir broken;
    // The path has to be the one the loader reads; anywhere else the file would count as absent
    // and the load would succeed as empty.
    write_file(broken.path() / "topology" / "runtime_catalog.parquet", bytes);
    auto read = load_runtime_catalog_participant(broken.path());
    ASSERT_FALSE(read) << bytes.size();
    EXPECT_EQ(read.error().code(), "KW_IO");
  }
}

}  // namespace
}  // namespace kw::storage::committed_catalog_test
