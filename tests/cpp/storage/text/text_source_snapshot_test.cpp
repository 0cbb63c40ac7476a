/*
 * Checks which changes to a graph directory alter the snapshot taken by snapshot_search_source,
 * and which directories it refuses with what message. The first test takes a snapshot, applies one
 * change and takes another, with and without a DecodedFileCache, on directories both just written
 * and left alone for a while. The second compares the exact error text. The tables hold a few
 * plain bytes instead of real Parquet, so the results rest on names, file kinds and bytes. Each
 * case works in its own temporary directory, which keeps one change from reaching the next case.
 */
#include "storage/text/text_source_snapshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "storage/catalog/decoded_file_cache.h"
#include "storage/temp_dir.h"

namespace kw::storage::text_source_snapshot_test {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The topology generation stays 1, so two calls differ in the search counter alone, and a repeated
// call with the same number rewrites identical bytes.
void write_counters(const fs::path& g, int search) {
  write_file(g / "topology" / "generation.json",
             "{\"search_generation\":" + std::to_string(search) + ",\"topology_generation\":1}");
}

// nodes: 5 bytes; a, b: 2 bytes each.
void write_sources(const fs::path& g) {
  // The counter file does not count towards the byte bound: the tables give 5 + 2 + 2 = 9, and
  // Refusals passes at a bound of 9.
  write_counters(g, 1);
  write_file(g / "topology" / "nodes.parquet", "nodes");
  write_file(g / "properties" / "b.parquet", "bb");
  write_file(g / "properties" / "a.parquet", "aa");
}

TEST(TextSourceSnapshotTest, Parts) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;  // applied after the first snapshot
    // Whether the snapshot after the change must be unequal to the one before it.
    bool differs;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, false},
      {"ignored names",
       [](const fs::path& g) {
         // A table name needs a stem and a lower-case .parquet ending, so none of these files is
         // part of the source, and neither is a subdirectory without that ending.
         write_file(g / "properties" / "notes.txt", "x");
         write_file(g / "properties" / "A.PARQUET", "x");
         write_file(g / "properties" / ".parquet", "x");
         fs::create_directories(g / "properties" / "sub");
       },
       false},
      {"same bytes rewritten", [](const fs::path& g) { write_file(g / "properties" / "a.parquet", "aa"); },
       false},
      {"one byte", [](const fs::path& g) { write_file(g / "properties" / "a.parquet", "ab"); }, true},
      {"a node byte", [](const fs::path& g) { write_file(g / "topology" / "nodes.parquet", "nodeS"); }, true},
      {"a rename",
       [](const fs::path& g) { fs::rename(g / "properties" / "b.parquet", g / "properties" / "c.parquet"); },
       true},
      {"a new part", [](const fs::path& g) { write_file(g / "properties" / "c.parquet", "cc"); }, true},
      {"a part removed", [](const fs::path& g) { fs::remove(g / "properties" / "a.parquet"); }, true},
      {"the search counter", [](const fs::path& g) { write_counters(g, 2); }, true},
      {"the counter rewritten alike", [](const fs::path& g) { write_counters(g, 1); }, false},
  };
  // With a cache, what was kept for unchanged files must never hide a change; nor must the names
  // kept for a directory listed once it had settled (its last change well before the listing),
  // which a later snapshot takes while the directory looks unchanged.
  for (const bool settled : {false, true}) {
    // Ten cases, each uncached and cached, take 20 roots. All are written before the one sleep, so
    // the wait is paid once instead of per case.
    std::vector<std::unique_ptr<testing::TempDir>> roots;
    for (size_t i = 0; i < 2 * std::size(cases); ++i) {
      roots.push_back(std::make_unique<testing::TempDir>());
      write_sources(roots.back()->path());
    }
    if (settled) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    size_t next = 0;
    for (const bool cached : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name + (cached ? " cached" : "") + (settled ? " settled" : ""));
        const testing::TempDir& root = *roots[next++];
        // A new cache per case means that whatever is kept comes from this root's own earlier
        // snapshots.
        DecodedFileCache cache(1 << 20);
        DecodedFileCache* with = cached ? &cache : nullptr;
        const auto before = snapshot_search_source(root.path(), 1000, with).value();
      EXPECT_TRUE(before.fingerprint.starts_with("kw-fnv1a256:")) << c.name;
      // The second snapshot of an untouched graph may use what the first one kept and must still
      // equal it.
      EXPECT_EQ(snapshot_search_source(root.path(), 1000, with).value(), before) << c.name;
      c.change(root.path());
      // The same cache is passed again, so an entry kept from before the change would show up here
      // as a stale result.
      const auto after = snapshot_search_source(root.path(), 1000, with);
      ASSERT_TRUE(after) << c.name << ": " << after.error().to_string();
      EXPECT_EQ(*after != before, c.differs) << c.name << " " << cached;
      // The uncached snapshot is the reference: a cached one that differs from before, yet is
      // wrong, passes the previous check and fails this one.
      EXPECT_EQ(*after, snapshot_search_source(root.path(), 1000).value()) << c.name << " " << cached;
      }
    }
  }
}

TEST(TextSourceSnapshotTest, Refusals) {
  const std::string prefix = "search source snapshot failed: ";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    // The most source bytes the snapshot may cover, itself still allowed.
    uint64_t bound;
    std::string error;  // "@" stands for the graph directory; empty: passes
  };
  // The bound is inclusive, so 9 bytes pass at 9 and fail at 8. An empty graph passes even at 0,
  // which shows that missing tables and a missing counter file are no error. The bound's message
  // comes without the prefix that the other refusals carry.
  const Case cases[] = {
      {"empty graph", [](const fs::path&) {}, 0, ""},
      {"exactly the bound", write_sources, 9, ""},
      {"a byte over", write_sources, 8, "search resource limit exceeded for text_source_bytes: limit 8"},
      {"a directory named like a table",
       [](const fs::path& g) { fs::create_directories(g / "properties" / "x.parquet"); }, 100,
       prefix + "search source @/properties/x.parquet is not a regular file"},
      {"a linked node table",
       [](const fs::path& g) {
         // The link leads to a readable regular file, so the refusal is due to the link itself and
         // not to a missing target.
         write_file(g / "real", "nodes");
         fs::create_directories(g / "topology");
         fs::create_symlink(g / "real", g / "topology" / "nodes.parquet");
       },
       100, prefix + "search source @/topology/nodes.parquet is not a regular file"},
      {"properties is a file", [](const fs::path& g) { write_file(g / "properties", "x"); }, 100,
       prefix + "read property source directory @/properties: Not a directory"},
      {"a non-UTF-8 table name",
       [](const fs::path& g) { write_file(g / "properties" / "\xff.parquet", "x"); }, 100,
       prefix + "property source contains a non-UTF-8 Parquet name"},
  };
  for (const auto& c : cases) {
    const testing::TempDir root;
    c.make(root.path());
    const auto r = snapshot_search_source(root.path(), c.bound);
    std::string expected = c.error;
    // The temporary path is known only at run time, hence the placeholder. One replacement is
    // enough, as no message holds more than one.
    if (auto at = expected.find('@'); at != std::string::npos) {
      expected.replace(at, 1, root.path().string());
    }
    // Success is rendered as an empty string, so this one comparison covers passing and failing
    // cases.
    EXPECT_EQ(r ? "" : r.error().to_string(), expected) << c.name;
  }
}

}  // namespace
}  // namespace kw::storage::text_source_snapshot_test
