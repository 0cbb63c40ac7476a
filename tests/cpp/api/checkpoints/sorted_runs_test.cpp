/*
 * Compares sorts that may spill to disk with an in-memory stable sort of the same input, and
 * checks a threaded sort and a repeat search over 128-bit keys. Entries enter through
 * RunSorter::add, leave finish as a run, and are read back by RunMerge in read_all. Tags rise with
 * insertion order, so a wrong order among equal keys shows up as a mismatch. Larger inputs come
 * from generators with fixed seeds, so a failure repeats exactly. Sorters and their runs share a
 * SpillArea, whose directory stays until its last holder goes.
 */
#include "api/checkpoints/sorted_runs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace kw::api::sorted_runs_test {
namespace {

// A key that sorts and a tag that tells equal keys apart, so the order of equals is visible.
struct Entry {
  uint32_t key = 0;
  uint32_t tag = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Ignores the tag, so entries with one key are equivalent to a sort, while operator== still tells
// them apart when results are compared.
struct KeyLess {
  bool operator()(const Entry& a, const Entry& b) const { return a.key < b.key; }
};

// The cursor starts before the first entry, so next() must report true before current() is read.
// An error is recorded without aborting, since ASSERT cannot be used in a function that returns a
// value, and the entries read so far are returned.
std::vector<Entry> read_all(const SortedRun<Entry>& run) {
  std::vector<Entry> out;
  RunMerge<Entry, KeyLess> cursor(run, KeyLess{});
  while (true) {
    auto more = cursor.next();
    EXPECT_TRUE(more) << more.error().message();
    if (!more || !*more) break;
    out.push_back(cursor.current());
  }
  return out;
}

// What an in-memory stable sort gives, with equal keys kept, reduced to their last, or refused.
std::optional<std::vector<Entry>> expected(std::vector<Entry> entries, EqualEntries equal) {
  std::stable_sort(entries.begin(), entries.end(), KeyLess{});
  if (equal == EqualEntries::kKeepAll) return entries;
  std::vector<Entry> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Sorting has made equal keys adjacent with the latest added last. For (1,1), (3,0), (3,2),
    // entry (3,0) sees another 3 behind it: kKeepLast skips it and keeps (3,2), kRefuse gives up
    // there. The bound on i + 1 keeps the final entry from looking past the end.
    if (i + 1 < entries.size() && entries[i].key == entries[i + 1].key) {
      if (equal == EqualEntries::kRefuse) return std::nullopt;
      continue;
    }
    out.push_back(entries[i]);
  }
  return out;
}

// Keys fall in 0 to distinct - 1, so distinct must not be zero, and the tag is the insertion
// index. Unsigned overflow wraps by definition, which makes the sequence the same on every
// platform.
std::vector<Entry> shuffled(uint32_t count, uint32_t distinct) {
  std::vector<Entry> out;
  uint32_t x = 12345;
  for (uint32_t i = 0; i < count; ++i) {
    x = x * 1103515245u + 12345u;
    out.push_back({(x >> 8) % distinct, i});
  }
  return out;
}

TEST(SortedRunsTest, SpilledSortsMatchTheInMemorySort) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    size_t run_bytes;
    bool may_stay_resident;
    EqualEntries equal;
  };
  const size_t one = sizeof(Entry);
  const Case cases[] = {
      {"empty", {}, one * 4, true, EqualEntries::kRefuse},
      {"fits one run", shuffled(50, 1000), one * 64, true, EqualEntries::kKeepAll},
      {"fits but told to spill", shuffled(50, 1000), one * 64, false, EqualEntries::kKeepAll},
      {"many runs with repeats kept", shuffled(1000, 40), one * 7, true, EqualEntries::kKeepAll},
      {"one entry a run", shuffled(200, 30), one, true, EqualEntries::kKeepAll},
      {"repeats reduced to the last, in memory", shuffled(300, 20), one * 1000, true,
       EqualEntries::kKeepLast},
      {"repeats reduced to the last, across runs", shuffled(300, 20), one * 9, true,
       EqualEntries::kKeepLast},
      {"distinct keys across runs", [] {
         // 7919 shares no factor with 500, so the products modulo 500 visit each key from 0 to 499
         // once, out of order: 0, 419, 338 and so on. kRefuse must therefore accept them.
         std::vector<Entry> v;
         for (uint32_t i = 0; i < 500; ++i) v.push_back({(i * 7919u) % 500u, i});
         return v;
       }(), one * 16, true, EqualEntries::kRefuse},
      {"a repeat refused in memory", {{3, 0}, {1, 1}, {3, 2}}, one * 100, true,
       EqualEntries::kRefuse},
      {"a repeat refused across runs", shuffled(100, 90), one * 5, true, EqualEntries::kRefuse},
      {"a repeat refused in the one run written out", {{3, 0}, {1, 1}, {3, 2}}, one * 100, false,
       EqualEntries::kRefuse},
      {"distinct keys in the one run written out", {{3, 0}, {1, 1}, {2, 2}}, one * 100, false,
       EqualEntries::kRefuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto area = std::make_shared<SpillArea>();
    RunSorter<Entry, KeyLess> sorter(area, c.run_bytes, KeyLess{});
    for (const auto& e : c.entries) ASSERT_TRUE(sorter.add(e));
    const KwError refused = KwError::validation("repeated key");
    auto run = sorter.finish(c.equal, c.may_stay_resident, refused);
    const auto want = expected(c.entries, c.equal);
    // The reference decides whether a refusal is due, so the cases need no field for it. With 100
    // entries over 90 possible keys, for instance, some key must repeat. The error has to be the
    // one handed to finish.
    if (!want) {
      ASSERT_FALSE(run);
      EXPECT_EQ(run.error().message(), "repeated key");
      continue;
    }
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->count, want->size());
    EXPECT_EQ(read_all(*run), *want);
    // The budget is exceeded only by strictly more bytes: 50 entries under a budget of 64 stay in
    // memory unless residency is denied, while 200 entries under a budget of one spill. An empty
    // input has nothing to write and never counts as spilled.
    const bool spills = !c.may_stay_resident || c.entries.size() * one > c.run_bytes;
    EXPECT_EQ(run->spilled(), spills && !c.entries.empty());
  }
}

// Pieces sorted on several threads and merged give the order of one stable sort, equal keys
// included, for piece counts that do and do not pair up evenly.
TEST(SortedRunsTest, ParallelSortIsTheStableSort) {
  // The larger sizes are 65536 and 163847; the latter divides evenly by none of 2, 3 and 8, so the
  // threads cannot get equal shares. Sizes 0 and 1 cover ranges with nothing to reorder.
  const size_t sizes[] = {0, 1, 100, (size_t{1} << 15) * 2, (size_t{1} << 15) * 5 + 7};
  const size_t thread_counts[] = {1, 2, 3, 8};
  for (const size_t n : sizes) {
    std::vector<Entry> entries(n);
    uint32_t state = 12345;
    for (size_t i = 0; i < n; ++i) {
      state = state * 1103515245u + 12345u;
      // Few distinct keys, so most entries have equals in other pieces.
      entries[i] = {(state >> 16) % 97, static_cast<uint32_t>(i)};
    }
    const auto want = expected(entries, EqualEntries::kKeepAll);
    for (const size_t threads : thread_counts) {
      SCOPED_TRACE(std::to_string(n) + " entries, " + std::to_string(threads) + " threads");
      auto sorted = entries;
      parallel_stable_sort<Entry>(sorted.begin(), sorted.end(), KeyLess{}, threads);
      EXPECT_TRUE(sorted == *want);
      // Unstable, the keys alone come in the same order.
      auto keys = entries;
      // The last argument gives up stability, so tags of equal keys may come in another order and
      // only the keys are compared. Passing both end iterators makes a difference in length fail
      // too.
      parallel_stable_sort<Entry>(keys.begin(), keys.end(), KeyLess{}, threads, false);
      EXPECT_TRUE(std::equal(keys.begin(), keys.end(), want->begin(), want->end(),
                             [](const Entry& a, const Entry& b) { return a.key == b.key; }));
    }
  }
}

TEST(SortedRunsTest, ASeededRunKeepsItsEntriesBeforeLaterEqualOnes) {
  struct Case {
    const char* name;
    size_t run_bytes;
    bool first_resident;
  };
  const Case cases[] = {
      {"both in memory", sizeof(Entry) * 1000, true},
      {"first spilled", sizeof(Entry) * 1000, false},
      {"both spilled", sizeof(Entry) * 3, true},
  };
  const std::vector<Entry> first = shuffled(40, 25);
  std::vector<Entry> second = shuffled(40, 25);
  // Both vectors come from the same generator call and hold the same keys, so each key of the
  // second also occurs in the first. The offset keeps tags apart: 5 in the first becomes 1005 in
  // the second, and under kKeepLast the survivors all carry tags of 1000 or more.
  for (auto& e : second) e.tag += 1000;
  for (const auto& c : cases) {
    // Kept whole, the parts of both stay apart and are merged where they are read.
    for (const EqualEntries equal : {EqualEntries::kKeepLast, EqualEntries::kKeepAll}) {
      SCOPED_TRACE(std::string(c.name) + (equal == EqualEntries::kKeepAll ? ", all" : ", last"));
      auto area = std::make_shared<SpillArea>();
      RunSorter<Entry, KeyLess> a(area, c.run_bytes, KeyLess{});
      for (const auto& e : first) ASSERT_TRUE(a.add(e));
      auto run = a.finish(EqualEntries::kKeepAll, c.first_resident, KwError::validation(""));
      ASSERT_TRUE(run);
      RunSorter<Entry, KeyLess> b(area, c.run_bytes, KeyLess{});
      // Seeding comes before any add, so the first run's entries count as the earlier ones. The
      // reference mirrors this by appending second to first before its stable sort.
      b.seed(std::move(*run));
      for (const auto& e : second) ASSERT_TRUE(b.add(e));
      auto both = b.finish(equal, true, KwError::validation(""));
      ASSERT_TRUE(both) << both.error().message();
      std::vector<Entry> all = first;
      all.insert(all.end(), second.begin(), second.end());
      EXPECT_EQ(read_all(*both), *expected(all, equal));
      EXPECT_EQ(both->count, expected(all, equal)->size());
    }
  }
}

TEST(SortedRunsTest, SpillFilesLiveInAPrivateDirectoryThatGoesWithItsHolders) {
  for (const EqualEntries equal : {EqualEntries::kKeepLast, EqualEntries::kKeepAll}) {
    SCOPED_TRACE(equal == EqualEntries::kKeepAll ? "parts kept" : "merged");
    auto area = std::make_shared<SpillArea>();
    // Declared outside the block so the path can still be checked once the sorter, the run and its
    // parts are destroyed.
    std::filesystem::path dir;
    {
      RunSorter<Entry, KeyLess> sorter(area, sizeof(Entry) * 2, KeyLess{});
      for (const auto& e : shuffled(20, 100)) ASSERT_TRUE(sorter.add(e));
      auto run = sorter.finish(equal, true, KwError::validation(""));
      ASSERT_TRUE(run);
      const auto parts = run_parts(*run);
      ASSERT_NE(parts.front()->file, nullptr);
      dir = parts.front()->file->path().parent_path();
      // lstat does not follow a symbolic link, so the mode is that of the entry itself. The mask
      // leaves the permission bits, which must grant access to the owner alone.
      struct stat info {};
      ASSERT_EQ(::lstat(dir.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0700u);
      // Only the run's own files are left: a merged run is one file, the runs it was merged
      // from are gone.
      size_t files = 0;
      for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++files;
      EXPECT_EQ(files, equal == EqualEntries::kKeepAll ? parts.size() : 1u);
      area.reset();
      EXPECT_TRUE(std::filesystem::exists(dir));  // the run still holds it
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
  }
}

// UUIDs made in one load share their leading (time) bytes; a repeat is found wherever it lies,
// on the small and the spread course, at any thread count.
TEST(UuidsRepeatTest, FindsARepeatWhereverItLies) {
  using Key = std::array<uint64_t, 2>;
  const auto make = [](size_t n) {
    std::vector<Key> keys(n);
    // A non-zero xorshift state never reaches zero and does not recur within these counts, so the
    // generated keys are distinct until a case copies one over another. The state must not start
    // at zero, or it would stay there.
    uint64_t state = 88172645463325252ull;
    for (auto& key : keys) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      key = {0x0190'0000'0000'7000ull, state};
    }
    return keys;
  };
  struct Case {
    std::string name;
    size_t n;
    std::optional<std::pair<size_t, size_t>> copy;  // keys[to] = keys[from]
  };
  const std::vector<Case> cases = {
      {"small, distinct", 1000, std::nullopt},
      {"small, first and last", 1000, std::pair<size_t, size_t>{0, 999}},
      {"large, distinct", 300'000, std::nullopt},
      {"large, first and last", 300'000, std::pair<size_t, size_t>{0, 299'999}},
      {"large, neighbours", 300'000, std::pair<size_t, size_t>{150'000, 150'001}},
      {"large, far apart in the middle", 300'000, std::pair<size_t, size_t>{123'456, 200'001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = make(c.n);
    if (c.copy) keys[c.copy->second] = keys[c.copy->first];
    for (const size_t threads : {size_t{1}, size_t{2}, size_t{8}}) {
      SCOPED_TRACE(threads);
      EXPECT_EQ(uuids_repeat(keys, threads), c.copy.has_value());
      // The same keys in uneven pieces, some empty, so a repeat may lie across two of them.
      std::vector<std::vector<std::array<uint64_t, 2>>> pieces(1);
      for (size_t i = 0; i < keys.size(); ++i) {
        // At i = 0 both conditions hold, which leaves the first two pieces empty. Later the two
        // strides cut at different places: one piece covers 63352 to 65536, the next 65537 to
        // 71270. Keys 0 and 299999 thus land in different pieces, while 150000 and 150001 share
        // one.
        if (i % 7919 == 0) pieces.emplace_back();
        if (i % 65537 == 0) pieces.emplace_back();
        pieces.back().push_back(keys[i]);
      }
      EXPECT_EQ(uuids_repeat(pieces, threads), c.copy.has_value());
    }
  }
}

}  // namespace
}  // namespace kw::api::sorted_runs_test
