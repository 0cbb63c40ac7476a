/*
 * Checks sort_uuid_keyed against std::ranges::sort on the same input. keyed_set turns a key rule
 * into a shuffled list of keys with distinct items, and the test sorts one copy each way and
 * expects identical lists. Equal keys must therefore come out ordered by item.
 */
#include "algorithms/projection/uuid_key_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace kw::algorithms::uuid_key_sort_test {
namespace {

// Key sets whose shape decides which digits the sort works on: shared prefixes move the first
// digit down, runs of one key leave only the items to order, sizes cross the digit widths.
std::vector<UuidKeyed> keyed_set(size_t n, uint64_t seed,
                                 const std::function<std::pair<uint64_t, uint64_t>(
                                     std::mt19937_64&, size_t)>& key) {
  std::mt19937_64 random(seed);
  std::vector<UuidKeyed> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = {key(random, i), static_cast<uint32_t>(i)};
  std::shuffle(out.begin(), out.end(), random);
  // Items stay distinct but no longer follow the keys.
  for (size_t i = 0; i < n; ++i) out[i].second = static_cast<uint32_t>(random() % (n * 4 + 7));
  std::sort(out.begin(), out.end(), [](const UuidKeyed& a, const UuidKeyed& b) {
    return a.second < b.second;
  });
  const auto same_item = [](const UuidKeyed& a, const UuidKeyed& b) {
    return a.second == b.second;
  };
  out.erase(std::unique(out.begin(), out.end(), same_item), out.end());
  // The list was just sorted by item; without this shuffle, runs of equal keys would reach the
  // sort already in their final order.
  std::shuffle(out.begin(), out.end(), random);
  return out;
}

TEST(UuidKeySortTest, AgreesWithComparisonSort) {
  using Key = std::pair<uint64_t, uint64_t>;
  struct Case {
    std::string what;
    size_t n;
    std::function<Key(std::mt19937_64&, size_t)> key;
  };
  // The low four bits are zero, so OR-ing in r() % 16 gives sixteen high halves that agree in
  // their first 60 bits.
  const uint64_t stamp = 0x0190'1234'5678'7000ull;
  const std::vector<Case> cases = {
      {"empty", 0, [](auto& r, size_t) { return Key{r(), r()}; }},
      {"one", 1, [](auto& r, size_t) { return Key{r(), r()}; }},
      {"below the comparison bound", 40, [](auto& r, size_t) { return Key{r(), r()}; }},
      {"random, one narrow level", 3000, [](auto& r, size_t) { return Key{r(), r()}; }},
      {"random, wide levels", 300000, [](auto& r, size_t) { return Key{r(), r()}; }},
      {"one key throughout", 5000, [](auto&, size_t) { return Key{7, 9}; }},
      {"few keys, long runs", 200000, [](auto& r, size_t) { return Key{r() % 3, r() % 2}; }},
      {"shared high half (time-ordered)", 150000,
       [&](auto& r, size_t) { return Key{stamp | (r() % 16), r()}; }},
      {"differ only in the low half", 150000, [](auto& r, size_t) { return Key{42, r() % 5000}; }},
      {"differ across the halves' boundary", 100000,
       [](auto& r, size_t) { return Key{r() % 2, (r() % 2) << 63 | (r() % 4)}; }},
      {"already ascending", 100000,
       [](auto&, size_t i) { return Key{i / 1000, i % 1000}; }},
      {"top bit set", 50000, [](auto& r, size_t) { return Key{~uint64_t{0} - r() % 3, r()}; }},
  };
  for (const auto& c : cases) {
    auto keyed = keyed_set(c.n, c.n * 31 + 5, c.key);
    // keyed_set shuffles whatever the key rule gives, so this case is put in order here. It is
    // found by its name, and renaming it in the table alone would turn it into one more shuffled
    // input.
    if (c.what == "already ascending") std::sort(keyed.begin(), keyed.end());
    auto expected = keyed;
    std::ranges::sort(expected);
    sort_uuid_keyed(keyed);
    EXPECT_TRUE(keyed == expected) << c.what;
  }
}

}  // namespace
}  // namespace kw::algorithms::uuid_key_sort_test
