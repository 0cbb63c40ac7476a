/*
 * Checks the sign that the storage comparators return and how storage errors turn into API errors.
 * The first test compares build paths, path depths, names and adjacency entries, with pairs chosen
 * so that a plainer comparison would give another answer. The second maps storage errors to an API
 * code with the text unchanged, then checks how the wrapping helpers nest one error in another.
 */
#include "storage/search/storage_orderings.h"

#include <gtest/gtest.h>

#include "storage/records/search_storage_error.h"

namespace kw::storage::storage_orderings_test {
namespace {

TEST(StorageOrderingsTest, PathsDepthsAndBytes) {
  struct Less {
    std::string a, b;
  };
  // Paths compare by component, not by byte: "a/b" precedes "a-b" because "a" is a prefix of
  // "a-b", although '-' is a smaller byte than '/'.
  for (const auto& c : {Less{"a/b", "a-b"}, Less{"a", "a/b"}, Less{"a/b", "a/c"}, Less{"A", "a"},
                        Less{"/x", "x"}, Less{"..", "a"}}) {
    EXPECT_TRUE(compare_build_paths(c.a, c.b) < 0) << c.a << " " << c.b;
    EXPECT_TRUE(compare_build_paths(c.b, c.a) > 0) << c.a << " " << c.b;
  }
  // Doubled separators and inner "." components do not count, so different spellings of one path
  // tie.
  EXPECT_TRUE(compare_build_paths("a//b", "a/./b") == 0);
  // The deeper path comes first, which puts children ahead of their parent. Names do not break a
  // tie: "a/b" and "c/d" are equal.
  EXPECT_TRUE(compare_build_depth("x/y/z", "x/y") < 0);
  EXPECT_TRUE(compare_build_depth("x/y", "x") < 0);
  EXPECT_TRUE(compare_build_depth("a/b", "c/d") == 0);
  // Plain byte order: "10" precedes "9" since '1' is below '9', and "z" (0x7a) precedes 0xc3 only
  // if bytes compare as unsigned.
  for (const auto& c : {Less{"B", "a"}, Less{"a", "ab"}, Less{"ab", "b"}, Less{"10", "9"},
                        Less{"z", "\xc3\xa9"}}) {
    EXPECT_TRUE(compare_source_part_names(c.a, c.b) < 0) << c.a << " " << c.b;
    EXPECT_TRUE(compare_identity_member_keys(c.a, c.b) < 0) << c.a << " " << c.b;
  }
  // The first number decides, then the second. The third is ignored, so 9 and 2 there still
  // compare equal.
  EXPECT_TRUE(compare_adjacency_entries({1, 7, 9}, {1, 8, 2}) < 0);
  EXPECT_TRUE(compare_adjacency_entries({1, 7, 9}, {0, 9, 1}) > 0);
  EXPECT_TRUE(compare_adjacency_entries({1, 7, 9}, {1, 7, 2}) == 0);
}

TEST(StorageOrderingsTest, ErrorMappingTable) {
  using E = SearchStorageError;
  struct Case {
    E error;
    std::string code;
  };
  const Case cases[] = {
      {E::invalid_selector("label", "r"), "KW_VALIDATION"},
      {E::missing("/p"), "KW_IO"},
      {E::corrupt_manifest("/p", "r"), "KW_IO"},
      {E::corrupt_derived_index("/p", "r"), "KW_IO"},
      {E::incompatible_manifest("/p", 2, 1), "KW_IO"},
      {E::stale("r"), "KW_IO"},
      {E::corrupt_primary_vectors("/p", "r"), "KW_IO"},
      {E::concurrent_mutation(), "KW_LIFECYCLE"},
      {E::lock("/p", "r"), "KW_IO"},
      {E::cancelled(), "KW_EXECUTION"},
      {E::resource_exhausted("current_pointer_bytes", 4096), "KW_EXECUTION"},
      {E::build("b"), "KW_EXECUTION"},
      {E::source_snapshot("r"), "KW_IO"},
      {E::io("read", "/p", "boom"), "KW_IO"},
  };
  for (const auto& c : cases) {
    const KwError api = search_storage_error_to_api(c.error);
    EXPECT_EQ(api.code(), c.code) << c.error.to_string();
    EXPECT_EQ(api.message(), c.error.to_string());
  }
  EXPECT_EQ(search_storage_error_to_api(E::concurrent_mutation()).message(),
            "graph changed during both search publication attempts");
  // An error that is already about corrupt primary vectors keeps its own path. Another kind is
  // wrapped under the outer path, with its text as the reason.
  const auto inner = E::corrupt_primary_vectors("/inner", "bad rows");
  EXPECT_EQ(wrap_primary_vector_error("/outer", inner).path(), "/inner");
  EXPECT_EQ(wrap_primary_vector_error("/outer", E::missing("/old")).to_string(),
            "corrupt primary vector data at /outer: search artifact is missing at /old");
  // The manifest wrapper nests even an error of its own kind, so both paths stay in the text.
  EXPECT_EQ(wrap_corrupt_manifest_error("/j", corrupt_manifest_error("/i", "r")).to_string(),
            "corrupt search manifest at /j: corrupt search manifest at /i: r");
  EXPECT_EQ(search_io_error("create build directory", "/a", "denied").to_string(),
            "search storage create build directory failed at /a: denied");
  EXPECT_EQ(search_json_error("w").to_string(), "search artifact build failed: w");
}

}  // namespace
}  // namespace kw::storage::storage_orderings_test
