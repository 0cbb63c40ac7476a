#include <gtest/gtest.h>

#include <arrow/api.h>

#include <algorithm>
#include <map>
#include <optional>

#include "storage/topology/columnar_input.h"

namespace kw::storage::node_id_index_test {
namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;

// A version-7 shaped identity whose last bytes count `n`; `high` moves it far from the others.
EntityUuid key(uint64_t n, uint8_t high = 0x01) {
  EntityUuid u{};
  u[0] = high;
  u[6] = 0x70;
  u[8] = 0x80;
  for (int b = 0; b < 7; ++b) u[9 + b] = static_cast<uint8_t>(n >> (48 - 8 * b));
  return u;
}

struct Row {
  std::optional<EntityUuid> uuid;
  std::optional<uint64_t> id;
};

ArrayPtr uuid_chunk(std::span<const Row> rows) {
  arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(16));
  for (const Row& r : rows) EXPECT_TRUE((r.uuid ? b.Append(r.uuid->data()) : b.AppendNull()).ok());
  return b.Finish().ValueOrDie();
}

ArrayPtr id_chunk(std::span<const Row> rows) {
  arrow::UInt64Builder b;
  for (const Row& r : rows) EXPECT_TRUE((r.id ? b.Append(*r.id) : b.AppendNull()).ok());
  return b.Finish().ValueOrDie();
}

// Both routes must answer exactly what inserting every row in order answers: the ordered route
// where the identities ascend without gaps in the data, the hash table anywhere else.
TEST(NodeIdIndexTest, OrderedAndHashedRoutesAnswerAsInsertionInOrder) {
  std::vector<Row> ascending;
  for (uint64_t i = 0; i < 3000; ++i) ascending.push_back({key(3 * i + 1), i + 1});
  std::vector<Row> swapped = ascending;
  std::swap(swapped[10], swapped[2000]);
  std::vector<Row> repeated = ascending;
  repeated[501].uuid = repeated[500].uuid;  // the later id wins
  std::vector<Row> null_uuid = ascending;
  null_uuid[7].uuid.reset();
  std::vector<Row> null_id = ascending;
  null_id[8].id.reset();
  std::vector<Row> zero_id = ascending;
  zero_id[9].id = 0;  // 0 is no id: absent either way
  // All but one identity in the first guide entry: a lookup would search a long run.
  std::vector<Row> clustered = ascending;
  clustered.push_back({key(5, 0xF0), 99999});
  std::vector<Row> single = {{key(4), 7}};
  // Ids read from the position where they count up by one; here they do not, or end at the
  // largest id.
  std::vector<Row> gaps = ascending;
  for (uint64_t i = 0; i < gaps.size(); ++i) gaps[i].id = 3 * i + 5;
  std::vector<Row> highest = ascending;
  for (uint64_t i = 0; i < highest.size(); ++i) highest[i].id = UINT64_MAX - 2999 + i;

  struct Case {
    std::string name;
    std::vector<Row> rows;
    std::vector<size_t> splits;  // chunk boundaries
    bool with_ids;
    bool ordered;
  };
  const std::vector<Case> cases = {
      {"ascending, one chunk", ascending, {}, true, true},
      {"ascending, chunks with an empty one", ascending, {1000, 1000, 2999}, true, true},
      {"ascending, membership only", ascending, {1500}, false, true},
      {"one row", single, {}, true, true},
      {"ids with gaps", gaps, {1200}, true, true},
      {"ids up to the largest", highest, {}, true, true},
      {"two rows out of order", swapped, {}, true, false},
      {"an identity twice", repeated, {}, true, false},
      {"a null identity", null_uuid, {}, true, false},
      {"a null id", null_id, {}, true, false},
      {"an id of 0", zero_id, {}, true, true},
      {"clustered identities", clustered, {}, true, false},
  };
  for (const auto& c : cases) {
    std::vector<ArrayPtr> uuids;
    std::vector<ArrayPtr> ids;
    size_t from = 0;
    std::vector<size_t> ends = c.splits;
    ends.push_back(c.rows.size());
    for (const size_t to : ends) {
      const std::span<const Row> part(c.rows.data() + from, to - from);
      uuids.push_back(uuid_chunk(part));
      if (c.with_ids) ids.push_back(id_chunk(part));
      from = to;
    }
    const NodeIdIndex index = NodeIdIndex::of_columns(uuids, ids);
    EXPECT_EQ(index.ordered(), c.ordered) << c.name;

    std::map<EntityUuid, uint64_t> want;
    for (const Row& r : c.rows) {
      const uint64_t id = c.with_ids ? r.id.value_or(0) : 1;
      if (r.uuid && id != 0) want[*r.uuid] = id;
    }
    EXPECT_EQ(index.size(), want.size()) << c.name;

    // Every stored identity, its neighbours (absent), identities before the first and after
    // the last, and one that shares no leading bits with them.
    std::vector<EntityUuid> probes = {key(0), key(1u << 20), key(1, 0x00), key(1, 0xFF)};
    for (uint64_t i = 0; i < 9100; ++i) probes.push_back(key(i));
    for (const Row& r : c.rows) {
      if (r.uuid) probes.push_back(*r.uuid);
    }
    std::vector<uint8_t> packed;
    for (const auto& p : probes) packed.insert(packed.end(), p.begin(), p.end());
    std::vector<uint64_t> many(probes.size(), 12345);
    index.find_many(packed.data(), probes.size(), 16, many.data());
    for (size_t i = 0; i < probes.size(); ++i) {
      const auto it = want.find(probes[i]);
      const uint64_t expected = it == want.end() ? 0 : it->second;
      ASSERT_EQ(index.find(probes[i].data()), expected) << c.name << " probe " << i;
      ASSERT_EQ(many[i], expected) << c.name << " probe " << i;
    }
    // Lengths around the prefetch distances of the batched lookup.
    for (const size_t n : {size_t{0}, size_t{1}, size_t{16}, size_t{17}, size_t{32}, size_t{33}}) {
      std::vector<uint64_t> part(n, 12345);
      index.find_many(packed.data(), n, 16, part.data());
      EXPECT_TRUE(std::equal(part.begin(), part.end(), many.begin())) << c.name << " n=" << n;
    }
  }
}

// An insertion into an index built from columns behaves as on the hash table: the new entry is
// found, a later id replaces an earlier one, and every stored entry stays, including entries
// below and above every identity the columns held.
TEST(NodeIdIndexTest, InsertingAfterAnOrderedBuildKeepsEveryEntry) {
  std::vector<Row> rows;
  for (uint64_t i = 0; i < 100; ++i) rows.push_back({key(2 * i), i + 1});
  const std::vector<ArrayPtr> uuids = {uuid_chunk(rows)};
  const std::vector<ArrayPtr> ids = {id_chunk(rows)};
  NodeIdIndex index = NodeIdIndex::of_columns(uuids, ids);
  ASSERT_TRUE(index.ordered());
  index.insert(key(1), 500);
  index.insert(key(4), 600);
  index.insert(key(7, 0x00), 700);
  index.insert(key(9, 0xFF), 800);
  EXPECT_EQ(index.size(), 103u);
  EXPECT_EQ(index.find(key(7, 0x00).data()), 700u);
  EXPECT_EQ(index.find(key(9, 0xFF).data()), 800u);
  const EntityUuid outside[] = {key(7, 0x00), key(8, 0x00), key(9, 0xFF), key(10, 0xFF)};
  uint64_t found[4] = {1, 1, 1, 1};
  index.find_many(outside[0].data(), 4, 16, found);
  EXPECT_EQ(std::vector<uint64_t>(found, found + 4), (std::vector<uint64_t>{700, 0, 800, 0}));
  EXPECT_EQ(index.find(key(1).data()), 500u);
  EXPECT_EQ(index.find(key(4).data()), 600u);
  EXPECT_EQ(index.find(key(6).data()), 4u);
  EXPECT_EQ(index.find(key(3).data()), 0u);
}

}  // namespace
}  // namespace kw::storage::node_id_index_test
