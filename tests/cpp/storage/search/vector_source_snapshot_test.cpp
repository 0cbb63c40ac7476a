/*
 * Checks that the fingerprint of the vector source follows the bytes of the node table. One
 * directory is taken through a missing table, a ten-byte table, a rewritten one, a directory and a
 * symlink at the same path. Each stage builds on the state the previous one left, so their order
 * matters.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "storage/catalog/decoded_file_cache.h"
#include "storage/search/source_fingerprint.h"
#include "storage/temp_dir.h"

namespace kw::storage::vector_source_snapshot_test {
namespace {

namespace fs = std::filesystem;

// Gives "" for a success, so a comparison with an expected message fails cleanly when no error
// came back.
std::string failure(const SearchResult<SearchSourceIdentity>& r) {
  return r ? "" : r.error().to_string();
}

TEST(VectorSourceSnapshotTest, TellsTheNodeTableApart) {
  testing::TempDir dir;
  const fs::path nodes = dir.path() / "topology" / "nodes.parquet";
  // No node table is an empty source, the same every time.
  const auto empty = read_vector_source_snapshot(dir.path(), 10);
  ASSERT_TRUE(empty) << failure(empty);
  EXPECT_EQ(*read_vector_source_snapshot(dir.path(), 10), *empty);
  EXPECT_TRUE(empty->fingerprint.starts_with("kw-fnv1a256:"));

  testing::write_file(nodes, "0123456789");
  DecodedFileCache cache(uint64_t{1} << 20);
  // The byte bound is inclusive: ten bytes pass with a bound of 10 and fail with 9.
  const auto at_bound = read_vector_source_snapshot(dir.path(), 10);
  ASSERT_TRUE(at_bound) << failure(at_bound);
  EXPECT_NE(*at_bound, *empty);
  // The cache starts empty, so the repeated call covers reading with an entry possibly in place.
  // Both results must equal the uncached one.
  EXPECT_EQ(*read_vector_source_snapshot(dir.path(), 10, &cache), *at_bound);
  EXPECT_EQ(*read_vector_source_snapshot(dir.path(), 10, &cache), *at_bound);
  EXPECT_EQ(failure(read_vector_source_snapshot(dir.path(), 9)),
            "search resource limit exceeded for vector_source_bytes: limit 9");
  // A rewritten table is another source, cache or not.
  const fs::path temp = dir.path() / "topology" / "next";
  // The new table has the same length and differs only in its last byte, so size alone cannot tell
  // the two apart.
  testing::write_file(temp, "0123456780");
  fs::rename(temp, nodes);
  const auto changed = read_vector_source_snapshot(dir.path(), 10, &cache);
  ASSERT_TRUE(changed);
  EXPECT_NE(*changed, *at_bound);

  fs::remove(nodes);
  fs::create_directory(nodes);
  EXPECT_EQ(failure(read_vector_source_snapshot(dir.path(), 10)),
            "search source snapshot failed: search source " + nodes.string() +
                " is not a regular file");
  fs::remove(nodes);
  // Nothing exists at the link's target. Following the link would look like a missing table and
  // pass as an empty source, so the link itself must be refused.
  fs::create_symlink(dir.path() / "elsewhere", nodes);
  EXPECT_EQ(failure(read_vector_source_snapshot(dir.path(), 10)),
            "search source snapshot failed: search source " + nodes.string() +
                " is not a regular file");
}

}  // namespace
}  // namespace kw::storage::vector_source_snapshot_test
