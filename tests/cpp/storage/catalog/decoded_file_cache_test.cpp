#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <latch>
#include <thread>

#include "storage/catalog/decoded_file_cache.h"
#include "storage/catalog/keyed_reads.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/workspace_fixture.h"

namespace kw::storage::decoded_file_cache_test {
namespace {

namespace fs = std::filesystem;
using testing::EdgeRow;
using testing::TempDir;
using testing::write_edges;

std::vector<uint64_t> edge_ids(const BatchList& batches) {
  std::vector<uint64_t> out;
  for (const auto& batch : batches) {
    const auto& column = static_cast<const arrow::UInt64Array&>(*batch->GetColumnByName("edge_id"));
    for (int64_t i = 0; i < column.length(); ++i) out.push_back(column.Value(i));
  }
  return out;
}

std::vector<uint64_t> read_ids(const fs::path& file) {
  auto read = read_parquet_batches(file, nullptr);
  EXPECT_TRUE(read.has_value()) << read.error();
  return read ? edge_ids(*read) : std::vector<uint64_t>{};
}

// A read after the file changed must see the new rows however the change was made.
TEST(DecodedFileCacheTest, ReadsFollowEveryReplacementOfTheFile) {
  TempDir dir;
  const auto file = dir.path() / "edges" / "KNOWS.parquet";
  write_edges(file, {{1, 1, 2}, {2, 2, 3}});
  EXPECT_EQ(read_ids(file), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(read_ids(file), (std::vector<uint64_t>{1, 2}));

  // Replaced by rename with the same number of rows: a new inode.
  const auto staged = dir.path() / "staged.parquet";
  write_edges(staged, {{7, 1, 2}, {8, 2, 3}});
  fs::rename(staged, file);
  EXPECT_EQ(read_ids(file), (std::vector<uint64_t>{7, 8}));

  // Rewritten in place with other contents.
  write_edges(file, {{9, 1, 2}});
  EXPECT_EQ(read_ids(file), (std::vector<uint64_t>{9}));

  // Removed: a missing file reads as the empty table again.
  fs::remove(file);
  auto schema = arrow::schema({arrow::field("edge_id", arrow::uint64(), false)});
  auto missing = read_parquet_batches(file, schema);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(edge_ids(*missing).empty());
}

// Reads of some columns and keyed reads served from what was decoded before follow every
// replacement of the file just as whole reads do, and give only what was asked.
TEST(DecodedFileCacheTest, ColumnAndKeyedReadsFollowReplacements) {
  TempDir dir;
  const auto file = dir.path() / "edges" / "KNOWS.parquet";
  const auto columns = [&]() -> std::vector<uint64_t> {
    auto read = read_parquet_columns(file, nullptr, {"edge_id", "dst_id"});
    EXPECT_TRUE(read.has_value());
    if (!read || !*read) return {};
    EXPECT_EQ((**read)[0]->num_columns(), 2);
    return edge_ids(**read);
  };
  const auto keyed = [&](std::vector<uint64_t> keys) -> std::vector<uint64_t> {
    auto set = std::make_shared<const KeySet>(keys.begin(), keys.end());
    auto read = read_rows_by_keys(file, nullptr, "edge_id", set, KeyKind::kEdge);
    EXPECT_TRUE(read.has_value());
    return read ? edge_ids(*read) : std::vector<uint64_t>{};
  };
  write_edges(file, {{1, 1, 2}, {2, 2, 3}, {3, 3, 1}});
  EXPECT_EQ(columns(), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(columns(), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(read_ids(file), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(keyed({3, 1}), (std::vector<uint64_t>{1, 3}));

  const auto staged = dir.path() / "staged.parquet";
  write_edges(staged, {{7, 1, 2}, {8, 2, 3}, {9, 3, 1}});
  fs::rename(staged, file);
  EXPECT_EQ(keyed({9, 1}), (std::vector<uint64_t>{9}));
  EXPECT_EQ(columns(), (std::vector<uint64_t>{7, 8, 9}));

  // A column the file does not hold is told apart from an empty table.
  auto absent = read_parquet_columns(file, nullptr, {"edge_id", "weight"});
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

// Column sets read under one footer give what each single read gives, share cache entries with
// the single reads both ways, and follow a replacement of the file.
TEST(DecodedFileCacheTest, ColumnSetsReadTogetherAgreeWithSingleReads) {
  TempDir dir;
  const auto file = dir.path() / "edges" / "KNOWS.parquet";
  const std::vector<std::vector<std::string>> sets = {
      {"edge_id"}, {"dst_id", "edge_id"}, {"edge_id", "weight"}};
  const auto together = [&]() {
    std::vector<std::optional<std::vector<uint64_t>>> out;
    auto read = read_parquet_column_sets(file, nullptr, sets);
    EXPECT_TRUE(read.has_value());
    if (!read) return out;
    for (size_t i = 0; i < sets.size(); ++i) {
      const auto& set = (*read)[i];
      if (!set) {
        out.emplace_back();
        continue;
      }
      EXPECT_EQ(set->front()->num_columns(), static_cast<int>(sets[i].size()));
      out.emplace_back(edge_ids(*set));
    }
    return out;
  };
  const auto single = [&](const std::vector<std::string>& names) {
    auto read = read_parquet_columns(file, nullptr, names);
    EXPECT_TRUE(read.has_value());
    return read && *read ? std::optional(edge_ids(**read)) : std::nullopt;
  };
  using Ids = std::optional<std::vector<uint64_t>>;
  write_edges(file, {{1, 1, 2}, {2, 2, 3}});
  const std::vector<Ids> first = {Ids{{1, 2}}, Ids{{1, 2}}, std::nullopt};
  EXPECT_EQ(together(), first);
  EXPECT_EQ(together(), first);
  EXPECT_EQ(single({"dst_id", "edge_id"}), (Ids{{1, 2}}));

  const auto staged = dir.path() / "staged.parquet";
  write_edges(staged, {{7, 1, 2}, {8, 2, 3}, {9, 3, 1}});
  fs::rename(staged, file);
  EXPECT_EQ(single({"edge_id"}), (Ids{{7, 8, 9}}));
  const std::vector<Ids> replaced = {Ids{{7, 8, 9}}, Ids{{7, 8, 9}}, std::nullopt};
  EXPECT_EQ(together(), replaced);

  // A missing file reads each set from the fallback schema, which may lack a column.
  fs::remove(file);
  auto schema = arrow::schema({arrow::field("edge_id", arrow::uint64(), false),
                               arrow::field("dst_id", arrow::uint64(), false)});
  auto missing = read_parquet_column_sets(file, schema, sets);
  ASSERT_TRUE(missing.has_value());
  ASSERT_EQ(missing->size(), 3u);
  EXPECT_TRUE((*missing)[0] && edge_ids(*(*missing)[0]).empty());
  EXPECT_TRUE((*missing)[1] && (*(*missing)[1])[0]->num_columns() == 2);
  EXPECT_FALSE((*missing)[2].has_value());
}

TEST(DecodedFileCacheTest, KeepsTheLatestWithinItsBudget) {
  TempDir dir;
  const auto file = dir.path() / "a.parquet";
  write_edges(file, {{1, 1, 2}, {2, 2, 3}, {3, 3, 4}});
  auto batches = read_parquet_batches(file, nullptr);
  ASSERT_TRUE(batches.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const auto identity = [&](const std::string& name) {
    auto id = file_identity(file, st);
    id.path = name;
    return id;
  };
  uint64_t one = 0;
  {
    DecodedFileCache probe(uint64_t{1} << 30);
    probe.keep(identity("x"), *batches);
    one = probe.bytes();
  }
  ASSERT_GT(one, 0u);

  // Room for four entries; a fifth pushes out the least recently used.
  DecodedFileCache cache(4 * one);
  for (const char* name : {"a", "b", "c", "d"}) cache.keep(identity(name), *batches);
  ASSERT_TRUE(cache.find(identity("a")).has_value());  // now the most recent
  cache.keep(identity("e"), *batches);
  EXPECT_FALSE(cache.find(identity("b")).has_value());
  for (const char* name : {"a", "c", "d", "e"}) {
    EXPECT_TRUE(cache.find(identity(name)).has_value()) << name;
  }

  // Another identity under a kept path drops the kept entry.
  auto changed = identity("c");
  changed.size += 1;
  EXPECT_FALSE(cache.find(changed).has_value());
  EXPECT_FALSE(cache.find(identity("c")).has_value());

  // An entry above a quarter of the budget is never kept.
  DecodedFileCache small(3 * one);
  small.keep(identity("big"), *batches);
  EXPECT_FALSE(small.find(identity("big")).has_value());
  EXPECT_EQ(small.bytes(), 0u);
}

// What a reader built from a file is found again only under the same identity, never stands
// in for the file's batches, and a later identity of the path drops it.
TEST(DecodedFileCacheTest, DerivedEntriesFollowTheFileIdentity) {
  const FileIdentity kept{"nodes index", 1, 10, 100, 5, 5};
  struct Case {
    const char* name;
    FileIdentity asked;
    bool found;
  };
  const auto changed = [&](auto edit) {
    FileIdentity out = kept;
    edit(out);
    return out;
  };
  const std::vector<Case> cases = {
      {"same identity", kept, true},
      {"new inode", changed([](FileIdentity& f) { f.inode = 11; }), false},
      {"new size", changed([](FileIdentity& f) { f.size = 101; }), false},
      {"new change time", changed([](FileIdentity& f) { f.changed_ns = 6; }), false},
  };
  for (const auto& c : cases) {
    DecodedFileCache cache(1 << 20);
    cache.keep_derived(kept, std::make_shared<const int>(42), 64);
    EXPECT_FALSE(cache.find(kept).has_value()) << c.name;
    const auto found = cache.find_derived(c.asked);
    EXPECT_EQ(found != nullptr, c.found) << c.name;
    if (found) {
      EXPECT_EQ(*static_cast<const int*>(found.get()), 42) << c.name;
    }
    // A replaced file's entry is gone for good, even when asked for by its old identity.
    if (!c.found) {
      EXPECT_EQ(cache.find_derived(kept), nullptr) << c.name;
    }
  }
  DecodedFileCache small(1000);
  small.keep_derived(kept, std::make_shared<const int>(1), 251);
  EXPECT_EQ(small.find_derived(kept), nullptr);
  EXPECT_EQ(small.bytes(), 0u);
  // A value too large to keep replaces what was kept under the path: a reader must not find
  // the small placeholder it kept before building it and build it again on every read.
  small.keep_derived(kept, std::make_shared<const int>(2), 8);
  ASSERT_NE(small.find_derived(kept), nullptr);
  small.keep_derived(kept, std::make_shared<const int>(3), 251);
  EXPECT_EQ(small.find_derived(kept), nullptr);
  EXPECT_EQ(small.bytes(), 0u);
}

// Whole reads of one file side by side share a decode only while the file is the one each of
// them found: a reader that comes after a replacement gets the new rows, never the decode of the
// file it replaced that is still underway, and every reader gets one whole version.
TEST(DecodedFileCacheTest, ReadsSideBySideEachGetTheFileTheyFound) {
  TempDir dir;
  const auto file = dir.path() / "edges" / "KNOWS.parquet";
  const auto version = [](uint64_t round) {
    std::vector<EdgeRow> rows;
    for (uint64_t i = 0; i < 200'000; ++i) rows.push_back({round * 1'000'000 + i, i, i + 1});
    return rows;
  };
  const auto ids = [](const std::vector<EdgeRow>& rows) {
    std::vector<uint64_t> out;
    for (const auto& row : rows) out.push_back(row.edge_id);
    return out;
  };
  write_edges(file, version(0));
  for (uint64_t round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const auto before = ids(version(round));
    const auto after = ids(version(round + 1));
    const auto staged = dir.path() / "staged.parquet";
    write_edges(staged, version(round + 1));
    constexpr int kReaders = 4;
    std::latch start(kReaders + 1);
    std::vector<std::vector<uint64_t>> seen(kReaders);
    std::vector<std::jthread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        start.arrive_and_wait();
        seen[static_cast<size_t>(r)] = read_ids(file);
      });
    }
    start.arrive_and_wait();
    // Most rounds replace the file while the readers decode it; some before they find it.
    std::this_thread::sleep_for(std::chrono::microseconds(250 * round));
    fs::rename(staged, file);
    const auto late = read_ids(file);
    readers.clear();
    EXPECT_EQ(late, after);
    for (const auto& rows : seen) EXPECT_TRUE(rows == before || rows == after);
  }
}

}  // namespace
}  // namespace kw::storage::decoded_file_cache_test
